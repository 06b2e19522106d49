// Every text of the windows against what is drawn behind it, in the light and
// the dark look: the windows are rendered as they are on screen, each
// label's colour comes from the style it gets, and its background is the
// colour that fills most of its area in the rendered picture.

#include <gtest/gtest.h>

#include <unistd.h>

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/text.h>
#include <gtkmm/widgetpaintable.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "browser/loader_state.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "ui/about_window.h"
#include "ui/basic_user_auth_form.h"
#include "ui/downloads_dialog.h"
#include "ui/main_window.h"
#include "ui/style_sheet.h"
#include "ui/write_drive_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  double r, g, b;
};

double Linear(double channel) {
  return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double Luminance(const Rgb& c) { return 0.2126 * Linear(c.r) + 0.7152 * Linear(c.g) + 0.0722 * Linear(c.b); }

double ContrastRatio(const Rgb& a, const Rgb& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string Hex(const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<int>(std::lround(c.r * 255)),
                static_cast<int>(std::lround(c.g * 255)), static_cast<int>(std::lround(c.b * 255)));
  return text;
}

// A window drawn the way the display shows it.
struct Picture {
  int width = 0, height = 0;
  std::vector<guint32> pixels;  // 0xAARRGGBB, premultiplied

  // The colour that covers most of the rectangle: the background of a text.
  Rgb MostCommon(const graphene_rect_t& area) const {
    std::map<guint32, int> counts;
    const int x0 = std::max(0, static_cast<int>(area.origin.x)), y0 = std::max(0, static_cast<int>(area.origin.y));
    const int x1 = std::min(width, static_cast<int>(area.origin.x + area.size.width));
    const int y1 = std::min(height, static_cast<int>(area.origin.y + area.size.height));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) ++counts[pixels[static_cast<std::size_t>(y) * width + x]];
    }
    guint32 best = 0;
    int most = -1;
    for (const auto& [pixel, count] : counts) {
      if (count > most) most = count, best = pixel;
    }
    const double alpha = ((best >> 24) & 0xFF) / 255.0;
    auto channel = [&](int shift) { return alpha > 0 ? ((best >> shift) & 0xFF) / 255.0 / alpha : 1.0; };
    return {channel(16), channel(8), channel(0)};
  }
};

Picture Render(Gtk::Window& window) {
  Picture picture;
  picture.width = window.get_width();
  picture.height = window.get_height();
  auto paintable = Gtk::WidgetPaintable::create(window);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), GDK_SNAPSHOT(snapshot), picture.width, picture.height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (!node) return picture;
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
  const graphene_rect_t viewport =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(picture.width), static_cast<float>(picture.height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  gdk_texture_download(texture, reinterpret_cast<guchar*>(picture.pixels.data()),
                       static_cast<gsize>(picture.width) * 4);
  g_object_unref(texture);
  gsk_render_node_unref(node);
  return picture;
}

// A text the user reads, with its colour as the style gives it.
struct Text {
  Gtk::Widget* widget;
  std::string text;
};

void CollectTexts(Gtk::Widget& widget, std::vector<Text>& texts) {
  if (!widget.get_mapped()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && !label->get_text().empty()) {
    texts.push_back({label, label->get_text()});
  } else if (auto* text = dynamic_cast<Gtk::Text*>(&widget)) {
    auto buffer = text->get_buffer();
    if (buffer && buffer->get_length() > 0 && text->get_visibility()) texts.push_back({text, buffer->get_text()});
  }
  for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) CollectTexts(*child, texts);
}

bool IsLargeText(Gtk::Widget& widget) {
  const auto font = widget.get_pango_context()->get_font_description();
  double px = font.get_size() / static_cast<double>(PANGO_SCALE);
  if (!font.get_size_is_absolute()) px *= 96.0 / 72.0;
  const bool bold = font.get_weight() >= Pango::Weight::BOLD;
  return px >= 24 || (bold && px >= 18.66);
}

// Every text of the window below its contrast floor, one line each.
std::vector<std::string> LowContrastTexts(Gtk::Window& window) {
  const Picture picture = Render(window);
  std::vector<Text> texts;
  CollectTexts(window, texts);
  std::vector<std::string> problems;
  EXPECT_FALSE(texts.empty());
  for (const auto& [widget, text] : texts) {
    // Controls that cannot be used are exempt, as they are for every reader.
    if (!widget->is_sensitive()) continue;
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(widget->gobj(), GTK_WIDGET(window.gobj()), &bounds)) continue;
    if (bounds.size.width < 1 || bounds.size.height < 1) continue;
    const Rgb background = picture.MostCommon(bounds);
    const auto color = widget->get_style_context()->get_color();
    const double alpha = color.get_alpha();
    const Rgb foreground{color.get_red() * alpha + background.r * (1 - alpha),
                         color.get_green() * alpha + background.g * (1 - alpha),
                         color.get_blue() * alpha + background.b * (1 - alpha)};
    const double floor = IsLargeText(*widget) ? 3.0 : 4.5;
    const double ratio = ContrastRatio(foreground, background);
    if (ratio < floor) {
      std::ostringstream line;
      line << widget->get_name() << " \"" << text.substr(0, 40) << "\": " << Hex(foreground) << " on "
           << Hex(background) << " is " << std::round(ratio * 100) / 100 << ":1, below " << floor << ":1";
      problems.push_back(line.str());
    }
  }
  return problems;
}

// The windows of the program, built with fakes where they need the engine.
struct Windows {
  browser::LoaderState loader;
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  std::unique_ptr<TMiniBrowserFrm> main;
  std::unique_ptr<TTBasicUserAuthForm> authentication;

  Windows() {
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    main = std::make_unique<TMiniBrowserFrm>(std::move(deps));
    main->StatusPanel0.set_text("Navigation completed. HTTP Status code: 200");
    authentication = std::make_unique<TTBasicUserAuthForm>(*main, nullptr);
    authentication->URILbl.set_text("https://protected.test/area/");
  }
};

struct LookCase {
  const char* name;
  AdwColorScheme scheme;
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class Contrast : public ::testing::TestWithParam<LookCase> {
 protected:
  static void SetUpTestSuite() {
    // The looks come from the platform style, as in the program.
    adw_init();
    InstallStyleSheet();
  }
  void SetUp() override {
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), GetParam().scheme);
    ASSERT_EQ(adw_style_manager_get_dark(adw_style_manager_get_default()) != FALSE,
              GetParam().scheme == ADW_COLOR_SCHEME_FORCE_DARK);
  }
  static void Show(Gtk::Window& window) {
    window.present();
    ASSERT_TRUE(test::SpinUntil([&] { return window.get_mapped() && window.get_width() > 0; }, 10s));
    test::SpinFor(300ms);
  }
};

TEST_P(Contrast, EveryTextOfTheMainWindowStandsOut) {
  Windows w;
  Show(*w.main);
  EXPECT_EQ(LowContrastTexts(*w.main), std::vector<std::string>{});
}

TEST_P(Contrast, EveryTextOfTheAboutWindowStandsOut) {
  Windows w;
  auto& about = w.main->AboutWindow();
  Show(about);
  // The "Copiado..." labels are shown for a moment after a copy.
  about.Label6.set_visible(true);
  about.Label7.set_visible(true);
  test::SpinFor(200ms);
  EXPECT_EQ(LowContrastTexts(about), std::vector<std::string>{});
}

TEST_P(Contrast, EveryTextOfTheAuthenticationDialogStandsOut) {
  Windows w;
  Show(*w.authentication);
  w.authentication->UsernameEdt.set_text("someone");
  test::SpinFor(200ms);
  EXPECT_EQ(LowContrastTexts(*w.authentication), std::vector<std::string>{});
}

TEST_P(Contrast, EveryTextOfTheDownloadsWindowStandsOut) {
  // One download of each kind of line: running, verified, and a mismatch in
  // the error colour with both values.
  Windows w;
  downloads::DownloadList list;
  DownloadsDialog dialog(*w.main, list, w.desktop);
  const std::string sha(64, 'a');
  auto running = list.Add("https://vendor.test/pub/running.iso");
  running->SetTarget("/tmp/running.iso");
  running->SetTotalBytes(4 << 20);
  running->AddReceived(1 << 20, downloads::DownloadItem::Clock::now());
  const std::pair<downloads::ChecksumVerdict, const char*> finished[] = {
      {downloads::ChecksumVerdict::Verified, "verified.iso"}, {downloads::ChecksumVerdict::Mismatch, "mismatch.iso"}};
  for (const auto& [verdict, name] : finished) {
    auto item = list.Add(std::string("https://vendor.test/pub/") + name);
    item->SetTarget(std::string("/tmp/") + name);
    item->Complete(std::string("/tmp/") + name);
    item->SetSha256(sha);
    downloads::ChecksumCheck check{verdict, "https://vendor.test/pub/SHA256SUMS", std::string(64, 'b'), ""};
    check.published_on = "vendor.test";
    check.from_vendor = true;
    item->SetChecksum(std::move(check));
  }
  dialog.set_default_size(900, 700);
  Show(dialog);
  EXPECT_EQ(LowContrastTexts(dialog), std::vector<std::string>{});
}

// Two drives that never change, for a window that is only looked at.
class StillDrives : public media::DriveMonitor {
 public:
  std::vector<media::Drive> Drives() const override { return drives; }
  std::optional<media::Drive> Find(const std::string&) const override { return std::nullopt; }
  sigc::signal<void()>& signal_changed() override { return changed_; }
  std::string Problem() const override { return {}; }
  void ExcludeDrivesHolding(const std::vector<std::filesystem::path>&) override {}

  std::vector<media::Drive> drives = {
      {"/d/sdb", "/b/sdb", "SanDisk", "Ultra", 4'000'000'000ULL, true, "/dev/sdb", {}},
      {"/d/sdc", "/b/sdc", "Kingston", "DataTraveler", 16'000'000'000ULL, true, "/dev/sdc", {}}};

 private:
  sigc::signal<void()> changed_;
};

TEST_P(Contrast, EveryTextOfTheWriteWindowStandsOut) {
  // A chosen drive, and the refusal of an image too large for it in the
  // error colour.
  Windows w;
  const std::filesystem::path image =
      std::filesystem::temp_directory_path() / ("korvela-contrast-" + std::to_string(getpid()) + ".iso");
  std::ofstream(image).close();
  std::filesystem::resize_file(image, 4'700'000'000ULL);
  DriveServices services;
  services.monitor = std::make_shared<StillDrives>();
  WriteDriveWindow window(w.main.get(), ImageToWrite{image, "SHA-256 verified"}, services, {});
  Show(window);
  ASSERT_TRUE(test::SpinUntil([&] { return window.ImageInfo().has_value(); }, 10s));
  ASSERT_TRUE(window.Drives.Choose("/d/sdb"));
  window.WriteClicked();
  test::SpinFor(200ms);
  ASSERT_TRUE(window.Status.has_css_class("write-failed"));
  EXPECT_EQ(LowContrastTexts(window), std::vector<std::string>{});
  window.hide();
  std::filesystem::remove(image);
}

INSTANTIATE_TEST_SUITE_P(Looks, Contrast,
                         ::testing::Values(LookCase{"Light", ADW_COLOR_SCHEME_FORCE_LIGHT},
                                           LookCase{"Dark", ADW_COLOR_SCHEME_FORCE_DARK}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvela::ui
