// The main window's header as the style sheet draws it: the fonts of its
// texts and the three states of the "  Únete ahora  " button, read from the
// toolkit's computed style and from the pixels it renders.

#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <vector>

#include "browser/loader_state.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

struct HeaderFixture {
  browser::LoaderState loader;
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  std::unique_ptr<TMiniBrowserFrm> window;

  HeaderFixture() {
    // The program draws with libadwaita's style sheet under its own.
    adw_init();
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    window = std::make_unique<TMiniBrowserFrm>(std::move(deps));
    window->present();
    EXPECT_TRUE(test::SpinUntil([&] { return window->get_mapped() && window->BCButton1.get_width() > 0; }, 5s));
  }
};

Pango::FontDescription FontOf(Gtk::Widget& widget) { return widget.get_pango_context()->get_font_description(); }

// The caption label inside the button's box of caption and picture.
Gtk::Label& CaptionOf(Gtk::Button& button) {
  for (auto* child = button.get_child()->get_first_child(); child; child = child->get_next_sibling()) {
    if (auto* label = dynamic_cast<Gtk::Label*>(child)) return *label;
  }
  throw std::logic_error("the button has no caption");
}

// The colour the window's renderer draws the widget with at (x, y) of the
// widget's own area.
Gdk::RGBA DrawnColourAt(Gtk::Widget& widget, int x, int y) {
  const int width = widget.get_width();
  const int height = widget.get_height();
  GdkPaintable* paintable = gtk_widget_paintable_new(widget.gobj());
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  Gdk::RGBA colour;
  if (node) {
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget.gobj()));
    const graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
    gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
    // Cairo's byte order on little-endian machines: blue, green, red, alpha.
    const guchar* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
    colour.set_rgba(p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, p[3] / 255.0);
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return colour;
}

// Colours as 0xRRGGBB, so a failure names the colour seen.
unsigned Rgb(const Gdk::RGBA& c) {
  auto byte = [](double v) { return static_cast<unsigned>(v * 255.0 + 0.5); };
  return byte(c.get_red()) << 16 | byte(c.get_green()) << 8 | byte(c.get_blue());
}

TEST(HeaderLook, TextsHaveTheirFonts) {
  HeaderFixture f;
  auto& w = *f.window;
  struct Look {
    Gtk::Label& label;
    int px;
    Pango::Weight weight;
    Pango::Style style;
  };
  const Look looks[] = {
      {w.Label1, 11, Pango::Weight::BOLD, Pango::Style::NORMAL},
      {w.Label2, 12, Pango::Weight::NORMAL, Pango::Style::NORMAL},
      {w.Label5, 12, Pango::Weight::NORMAL, Pango::Style::NORMAL},
      {w.Label6, 12, Pango::Weight::BOLD, Pango::Style::ITALIC},
  };
  for (const auto& look : looks) {
    const auto font = FontOf(look.label);
    const std::string name = look.label.get_name();
    EXPECT_TRUE(font.get_size_is_absolute()) << name;
    EXPECT_EQ(font.get_size(), look.px * PANGO_SCALE) << name;
    EXPECT_EQ(font.get_weight(), look.weight) << name;
    EXPECT_EQ(font.get_style(), look.style) << name;
  }
  EXPECT_EQ(FontOf(w.Label1).get_family().substr(0, 13), "MS Sans Serif");
  EXPECT_EQ(FontOf(w.Label2).get_family().substr(0, 8), "Segoe UI");
  // The nearest blue to #7777FF that reads at 4.5:1 on the light header.
  EXPECT_EQ(Rgb(w.Label6.get_style_context()->get_color()), 0x5C5CFFu);
}

TEST(HeaderLook, JoinButtonHasItsColoursAndTextSizeInEachState) {
  HeaderFixture f;
  auto& button = f.window->BCButton1;
  auto& caption = CaptionOf(button);
  ASSERT_EQ(caption.get_text(), "  Únete ahora  ");

  struct State {
    const char* name;
    Gtk::StateFlags flags;
    unsigned background;
    unsigned text;
    int px;
  };
  const State states[] = {
      {"normal", Gtk::StateFlags::NORMAL, 0x3B5998, 0xFFFFFF, 12},
      {"mouse over", Gtk::StateFlags::PRELIGHT, 0x4B67A1, 0xFFFFFF, 13},
      {"pressed", Gtk::StateFlags::PRELIGHT | Gtk::StateFlags::ACTIVE, 0x6080C1, 0xEBEBEB, 11},
  };
  for (const auto& state : states) {
    button.unset_state_flags(Gtk::StateFlags::PRELIGHT | Gtk::StateFlags::ACTIVE);
    button.set_state_flags(state.flags, false);
    test::SpinFor(50ms);
    const auto font = FontOf(caption);
    EXPECT_EQ(font.get_size(), state.px * PANGO_SCALE) << state.name;
    EXPECT_EQ(font.get_weight(), Pango::Weight::BOLD) << state.name;
    EXPECT_EQ(Rgb(caption.get_style_context()->get_color()), state.text) << state.name;
    // Inside the 1 px border, left of the centred caption. The theme eases
    // from one state's colours to the next, so the colour is read once it
    // has settled.
    unsigned drawn = 0;
    test::SpinUntil(
        [&] {
          drawn = Rgb(DrawnColourAt(button, 3, button.get_height() / 2));
          return drawn == state.background;
        },
        2s);
    EXPECT_EQ(drawn, state.background) << state.name;
  }
  button.unset_state_flags(Gtk::StateFlags::PRELIGHT | Gtk::StateFlags::ACTIVE);
}

}  // namespace
}  // namespace korvela::ui
