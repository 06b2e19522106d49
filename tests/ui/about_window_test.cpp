// The about window under Xvfb: its layout and looks, the copy buttons with the
// real clipboard, hiding and showing again, and every link through a fake
// desktop that records the addresses.

#include <gtest/gtest.h>

#include <gdkmm/clipboard.h>
#include <gdkmm/paintable.h>
#include <gtkmm/gestureclick.h>

#include <optional>

#include "browser/loader_state.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "korvela/build_settings.h"
#include "ui/about_window.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

// Distinct targets for every role, so a link that opens another role's
// address shows up.
AboutContent TestContent() {
  AboutContent c;
  c.home_page = "https://home.test/";
  c.web_address_text = "www.home.test";
  c.credit_line = "Hecho por Alguien.";
  c.location_and_year = "Ciudad - 2030";
  c.contact_mail_1 = "first@contact.test";
  c.contact_mail_2 = "second@contact.test";
  c.social_page = "https://social.test/page";
  c.social_group = "https://social.test/group";
  c.short_message = "https://short-message.test/account";
  c.video_channel = "https://video.test/channel";
  c.short_video = "https://short-video.test/account";
  c.donation = "https://donation.test/pay";
  c.chat = "https://chat.test/talk";
  c.phone_chat = "https://phone-chat.test/12345";
  return c;
}

struct AboutFixture {
  test::FakeDesktop desktop;
  std::unique_ptr<TForm_about> window = std::make_unique<TForm_about>(&desktop, TestContent());

  void ShowAndWait() {
    window->present();
    ASSERT_TRUE(test::SpinUntil([&] { return window->get_mapped() && window->Layout.get_width() > 0; }, 5s));
  }
};

using test::ReadClipboard;

void PutOnClipboard(Gtk::Widget& widget, const std::string& text) {
  widget.get_clipboard()->set_text(text);
  ASSERT_EQ(ReadClipboard(widget), text);
}

// Sends a primary click through the click gesture the widget carries, as the
// toolkit does when the button is released over it.
void ClickGesture(Gtk::Widget& widget) {
  auto controllers = widget.observe_controllers();
  for (guint i = 0; i < controllers->get_n_items(); ++i) {
    auto* object = static_cast<GObject*>(g_list_model_get_item(controllers->gobj(), i));
    if (GTK_IS_GESTURE_CLICK(object)) {
      g_signal_emit_by_name(object, "released", 1, 1.0, 1.0);
      g_object_unref(object);
      return;
    }
    g_object_unref(object);
  }
  ADD_FAILURE() << widget.get_name() << " has no click gesture";
}

// Emits the button's click as the toolkit does for a finished press.
void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

Pango::FontDescription FontOf(Gtk::Widget& widget) { return widget.get_pango_context()->get_font_description(); }

TEST(AboutWindow, HasItsCaptionFixedSizeAndEveryControlInPlace) {
  AboutFixture f;
  f.ShowAndWait();
  auto& w = *f.window;
  EXPECT_EQ(w.get_title(), "Information");
  EXPECT_FALSE(w.get_resizable());
  EXPECT_TRUE(w.get_hide_on_close());
  EXPECT_EQ(w.get_width(), 1150);
  EXPECT_EQ(w.get_height(), 762);
  EXPECT_EQ(w.Layout.get_width(), 1150);
  EXPECT_EQ(w.Layout.get_height(), 762);

  // Pictures, boxes and buttons get exactly their design size. A text is
  // drawn in whatever font the system has for "Segoe UI" and so may need more
  // room than the design gave it; it is never squeezed below that room.
  struct Place {
    Gtk::Widget& widget;
    int x, y, width, height;
    bool text = false;
  };
  const Place places[] = {
      {w.Image1, 50, 30, 79, 80},          {w.Label1, 170, 16, 145, 36, true},   {w.Label2, 170, 56, 262, 63, true},
      {w.Label3, 170, 126, 169, 21, true}, {w.Edit1, 40, 184, 250, 21},          {w.BitBtn1, 295, 180, 30, 28},
      {w.Edit2, 40, 219, 250, 21},         {w.BitBtn2, 295, 215, 30, 28},        {w.Label4, 40, 272, 314, 35, true},
      {w.Image5, 40, 336, 146, 60},        {w.Image4, 262, 368, 113, 64},        {w.Image6, 40, 424, 146, 60},
      {w.Image7, 40, 512, 146, 60},        {w.Label5, 40, 624, 345, 35, true},   {w.Image2, 58, 672, 48, 48},
      {w.Image3, 128, 672, 48, 48},        {w.Image8, 198, 672, 48, 48},         {w.Image9, 528, 24, 471, 300},
      {w.Image10, 528, 416, 470, 179},     {w.SpeedButton1, 1008, 680, 110, 40},
  };
  for (const auto& place : places) {
    const auto bounds = test::BoundsIn(place.widget, w.Layout);
    const std::string name = place.widget.get_name();
    EXPECT_EQ(bounds.x, place.x) << name;
    EXPECT_EQ(bounds.y, place.y) << name;
    if (place.text) {
      EXPECT_GE(bounds.width, place.width) << name;
      EXPECT_GE(bounds.height, place.height) << name;
    } else {
      EXPECT_EQ(bounds.width, place.width) << name;
      EXPECT_EQ(bounds.height, place.height) << name;
    }
  }

  EXPECT_EQ(w.Label1.get_text(), "HalvorSoft");
  EXPECT_EQ(w.Label2.get_text(), "Hecho por Alguien.\nDesarrollo de Software Personalizado.\nCiudad - 2030");
  EXPECT_EQ(w.Label3.get_text(), "www.home.test");
  EXPECT_EQ(w.Edit1.get_text(), "first@contact.test");
  EXPECT_EQ(w.Edit2.get_text(), "second@contact.test");
  EXPECT_EQ(w.Label4.get_text(), "Contáctame aquí con un clic");
  EXPECT_EQ(w.Label5.get_text(), "Sígueme en mis Redes Sociales");
  EXPECT_EQ(w.Label6.get_text(), "Copiado...");
  EXPECT_EQ(w.Label7.get_text(), "Copiado...");
  EXPECT_FALSE(w.Label6.get_visible());
  EXPECT_FALSE(w.Label7.get_visible());
  EXPECT_EQ(w.SpeedButton1.get_label(), "Cerrar");
  EXPECT_FALSE(w.SpeedButton1.get_focusable());
  EXPECT_EQ(w.BitBtn1.get_label(), "");
  EXPECT_EQ(w.BitBtn2.get_label(), "");
  for (auto* box : {&w.Edit1, &w.Edit2}) {
    EXPECT_FALSE(box->get_editable());
    EXPECT_FALSE(box->get_has_frame());
  }
}

TEST(AboutWindow, TextsHaveTheirFontsAndColours) {
  AboutFixture f;
  f.ShowAndWait();
  auto& w = *f.window;
  struct Look {
    Gtk::Widget& widget;
    int px;
    Pango::Weight weight;
  };
  const Look looks[] = {
      {w.Label1, 26, Pango::Weight::BOLD},   {w.Label2, 16, Pango::Weight::NORMAL},
      {w.Label3, 16, Pango::Weight::BOLD},   {w.Edit1, 16, Pango::Weight::NORMAL},
      {w.Edit2, 16, Pango::Weight::NORMAL},  {w.Label4, 25, Pango::Weight::NORMAL},
      {w.Label5, 25, Pango::Weight::NORMAL}, {w.SpeedButton1, 19, Pango::Weight::NORMAL},
      {w.Label6, 12, Pango::Weight::BOLD},   {w.Label7, 12, Pango::Weight::BOLD},
  };
  for (const auto& look : looks) {
    const auto font = FontOf(look.widget);
    const std::string name = look.widget.get_name();
    EXPECT_TRUE(font.get_size_is_absolute()) << name;
    EXPECT_EQ(font.get_size(), look.px * PANGO_SCALE) << name;
    EXPECT_EQ(font.get_weight(), look.weight) << name;
  }
  EXPECT_EQ(FontOf(w.Label6).get_style(), Pango::Style::ITALIC);
  EXPECT_EQ(FontOf(w.Label7).get_style(), Pango::Style::ITALIC);

  const auto blue = w.Label3.get_style_context()->get_color();
  EXPECT_FLOAT_EQ(blue.get_red(), 0.0f);
  EXPECT_FLOAT_EQ(blue.get_green(), 0.0f);
  EXPECT_FLOAT_EQ(blue.get_blue(), 1.0f);
  for (auto* label : {&w.Label6, &w.Label7}) {
    const auto green = label->get_style_context()->get_color();
    EXPECT_FLOAT_EQ(green.get_red(), 0.0f);
    EXPECT_NEAR(green.get_green(), 128.0 / 255.0, 0.001);
    EXPECT_FLOAT_EQ(green.get_blue(), 0.0f);
  }
}

TEST(AboutWindow, PicturesAreTheProjectArtworkAtTheirSizes) {
  AboutFixture f;
  f.ShowAndWait();
  auto& w = *f.window;
  struct Art {
    Gtk::Picture& picture;
    int width, height;
  };
  const Art art[] = {
      {w.Image1, 79, 80}, {w.Image5, 146, 60}, {w.Image4, 113, 64}, {w.Image6, 146, 60},  {w.Image7, 146, 60},
      {w.Image2, 48, 48}, {w.Image3, 48, 48},  {w.Image8, 48, 48},  {w.Image9, 471, 300}, {w.Image10, 470, 179},
  };
  for (const auto& a : art) {
    const auto paintable = a.picture.get_paintable();
    ASSERT_TRUE(paintable) << a.picture.get_name() << " has no picture";
    EXPECT_EQ(paintable->get_intrinsic_width(), a.width) << a.picture.get_name();
    EXPECT_EQ(paintable->get_intrinsic_height(), a.height) << a.picture.get_name();
  }
  // The copy buttons carry the copy picture.
  for (auto* button : {&w.BitBtn1, &w.BitBtn2}) {
    auto* icon = dynamic_cast<Gtk::Image*>(button->get_child());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->get_storage_type(), Gtk::Image::Type::PAINTABLE);
    EXPECT_TRUE(icon->get_paintable());
  }
}

TEST(AboutWindow, ContactBoxesKeepTheirTextUnselectedWhenFocused) {
  AboutFixture f;
  f.ShowAndWait();
  test::SpinFor(200ms);
  int start = 0, end = 0;
  EXPECT_FALSE(f.window->Edit1.get_selection_bounds(start, end)) << "selected " << start << ".." << end;
  f.window->Edit2.grab_focus();
  test::SpinFor(200ms);
  EXPECT_FALSE(f.window->Edit2.get_selection_bounds(start, end)) << "selected " << start << ".." << end;
  // A selection the user makes stays.
  f.window->Edit2.select_region(0, 6);
  test::SpinFor(100ms);
  ASSERT_TRUE(f.window->Edit2.get_selection_bounds(start, end));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 6);
}

struct CopyCase {
  const char* label;
  Gtk::Button TForm_about::*button;
  Gtk::Entry TForm_about::*box;
  Gtk::Label TForm_about::*copied;
  Gtk::Label TForm_about::*other_copied;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class AboutCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(AboutCopyTest, PutsTheBoxTextOnTheClipboardAndShowsCopiedForASecond) {
  const auto& c = GetParam();
  AboutFixture f;
  f.ShowAndWait();
  auto& w = *f.window;
  PutOnClipboard(w, "something else");

  Click(w.*c.button);
  EXPECT_TRUE((w.*c.copied).get_visible()) << "the label shows right after the click";
  EXPECT_FALSE((w.*c.other_copied).get_visible());
  EXPECT_EQ(ReadClipboard(w), std::string((w.*c.box).get_text()));

  // The window goes on handling events while the label is up, and the label
  // goes again by itself.
  ASSERT_TRUE(test::SpinUntil([&] { return !(w.*c.copied).get_visible(); }, 10s)) << "the label never went";
  EXPECT_TRUE(w.get_visible());
  EXPECT_EQ(ReadClipboard(w), std::string((w.*c.box).get_text())) << "hiding the label leaves the clipboard alone";
}

INSTANTIATE_TEST_SUITE_P(Buttons, AboutCopyTest,
                         ::testing::Values(CopyCase{"BitBtn1", &TForm_about::BitBtn1, &TForm_about::Edit1,
                                                    &TForm_about::Label6, &TForm_about::Label7},
                                           CopyCase{"BitBtn2", &TForm_about::BitBtn2, &TForm_about::Edit2,
                                                    &TForm_about::Label7, &TForm_about::Label6}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(AboutWindow, ClicksDuringTheDisplayAreHandledAtOnce) {
  AboutFixture f;
  f.ShowAndWait();
  auto& w = *f.window;
  Click(w.BitBtn1);
  ASSERT_TRUE(w.Label6.get_visible());
  // A click on the other button and on a link while the first label is up.
  Click(w.BitBtn2);
  ClickGesture(w.Image5);
  EXPECT_TRUE(w.Label6.get_visible());
  EXPECT_TRUE(w.Label7.get_visible());
  EXPECT_EQ(ReadClipboard(w), "second@contact.test");
  ASSERT_EQ(f.desktop.opened.size(), 1u);
  EXPECT_EQ(f.desktop.opened[0], "https://chat.test/talk");
  ASSERT_TRUE(test::SpinUntil([&] { return !w.Label6.get_visible() && !w.Label7.get_visible(); }, 10s));
}

TEST(AboutWindow, ASecondClickRestartsTheSecond) {
  AboutFixture f;
  f.ShowAndWait();
  auto& w = *f.window;
  std::optional<std::chrono::steady_clock::time_point> hidden_at;
  w.Label6.signal_hide().connect([&] { hidden_at = std::chrono::steady_clock::now(); });

  Click(w.BitBtn1);
  test::SpinFor(500ms);
  ASSERT_TRUE(w.Label6.get_visible());
  const auto second_click = std::chrono::steady_clock::now();
  Click(w.BitBtn1);
  ASSERT_TRUE(test::SpinUntil([&] { return hidden_at.has_value(); }, 10s));
  // Timers never fire early, so the label cannot go before a whole second
  // after the latest click has passed.
  EXPECT_GE(*hidden_at - second_click, std::chrono::milliseconds(kCopiedDisplayMs));
}

TEST(AboutWindow, ClosingEndsTheDisplayAndTheNextShowingHasHiddenLabels) {
  AboutFixture f;
  f.ShowAndWait();
  auto* const shown = f.window.get();
  Click(f.window->BitBtn1);
  Click(f.window->BitBtn2);
  ASSERT_TRUE(f.window->Label6.get_visible());

  Click(f.window->SpeedButton1);
  EXPECT_FALSE(f.window->get_visible()) << "Cerrar hides the window";
  EXPECT_FALSE(f.window->Label6.get_visible()) << "closing ends the display at once";
  EXPECT_FALSE(f.window->Label7.get_visible());

  f.ShowAndWait();
  EXPECT_EQ(f.window.get(), shown);
  EXPECT_FALSE(f.window->Label6.get_visible());
  EXPECT_FALSE(f.window->Label7.get_visible());
  // The close box hides it the same way, even with a label up.
  Click(f.window->BitBtn1);
  f.window->close();
  test::SpinFor(100ms);
  EXPECT_FALSE(f.window->get_visible());
  EXPECT_FALSE(f.window->Label6.get_visible());
  f.ShowAndWait();
  EXPECT_FALSE(f.window->Label6.get_visible());
  // A display that was ended does not come back or reach into the window later.
  test::SpinFor(1200ms);
  EXPECT_FALSE(f.window->Label6.get_visible());
}

TEST(AboutWindow, DestroyingTheWindowDuringTheDisplayEndsIt) {
  AboutFixture f;
  f.ShowAndWait();
  Click(f.window->BitBtn1);
  Click(f.window->BitBtn2);
  f.window.reset();
  // A pending hide that outlived the window would call into destroyed
  // labels, which the toolkit reports as a critical error: made fatal here.
  const auto fatal = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  test::SpinFor(1300ms);
  g_log_set_always_fatal(fatal);
}

struct LinkCase {
  const char* label;
  Gtk::Widget& (*widget)(TForm_about&);
  const char* expected;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class AboutLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(AboutLinkTest, ClickHandsItsAddressToTheDesktop) {
  const auto& c = GetParam();
  AboutFixture f;
  f.ShowAndWait();
  auto& widget = c.widget(*f.window);
  EXPECT_EQ(widget.get_cursor() ? widget.get_cursor()->get_name() : "", "pointer");
  ClickGesture(widget);
  ASSERT_EQ(f.desktop.opened.size(), 1u);
  EXPECT_EQ(f.desktop.opened[0], c.expected);
  EXPECT_TRUE(f.window->get_visible()) << "the window stays open";
  EXPECT_TRUE(f.desktop.messages.empty());
}

TEST_P(AboutLinkTest, RefusedAddressIsIgnoredAndTheWindowStaysOpen) {
  const auto& c = GetParam();
  AboutFixture f;
  f.desktop.accept_uris = false;
  f.ShowAndWait();
  ClickGesture(c.widget(*f.window));
  test::SpinFor(100ms);
  ASSERT_EQ(f.desktop.opened.size(), 1u);
  EXPECT_EQ(f.desktop.opened[0], c.expected);
  EXPECT_TRUE(f.window->get_visible());
  EXPECT_TRUE(f.desktop.messages.empty()) << "a refused address is not reported";
}

#define LINK(control, expected)                                                   \
  LinkCase {                                                                      \
#control, [](TForm_about & w) -> Gtk::Widget& { return w.control; }, expected \
  }

INSTANTIATE_TEST_SUITE_P(
    Links, AboutLinkTest,
    ::testing::Values(LINK(Label3, "https://home.test/"), LINK(Image5, "https://chat.test/talk"),
                      LINK(Image4, "https://donation.test/pay"), LINK(Image6, "https://phone-chat.test/12345"),
                      LINK(Image7, "mailto:first@contact.test?subject=Halvorsoft%20Software"),
                      LINK(Image2, "https://social.test/page"), LINK(Image3, "https://short-message.test/account"),
                      LINK(Image8, "https://video.test/channel"), LINK(Image9, "https://social.test/group"),
                      LINK(Image10, "https://short-video.test/account")),
    [](const auto& row) { return std::string(row.param.label); });

TEST(AboutWindow, LogoIsNoLink) {
  AboutFixture f;
  EXPECT_FALSE(f.window->Image1.get_cursor());
  for (auto* label : {&f.window->Label1, &f.window->Label2}) EXPECT_FALSE(label->get_cursor());
}

TEST(AboutMailto, EncodesTheSubjectAndAnyAddress) {
  EXPECT_EQ(MailtoAddress("contacto@halvorsoft.com", "Halvorsoft Software"),
            "mailto:contacto@halvorsoft.com?subject=Halvorsoft%20Software");
  // Text that would end the address early or add recipients and headers is
  // encoded, so the message goes to the one address with the one subject.
  EXPECT_EQ(MailtoAddress("a b,c?d&e@x.test", "Hola & adiós=sí?"),
            "mailto:a%20b%2Cc%3Fd%26e@x.test?subject=Hola%20%26%20adi%C3%B3s%3Ds%C3%AD%3F");
  EXPECT_EQ(MailtoAddress("first.last+tag@x.test", "S"), "mailto:first.last+tag@x.test?subject=S");
}

TEST(AboutContentDefaults, ComeFromTheBuildSettingsAndTheMakerOrigin) {
  core::Origins origins = core::DefaultOrigins();
  origins.maker = "https://127.0.0.1:4443";
  const auto c = DefaultAboutContent(origins);
  EXPECT_EQ(c.home_page, "https://127.0.0.1:4443/");
  EXPECT_EQ(c.web_address_text, build::kMakerWebText);
  EXPECT_EQ(c.credit_line, build::kMakerCreditLine);
  EXPECT_EQ(c.location_and_year, build::kMakerLocationYear);
  EXPECT_EQ(c.contact_mail_1, build::kContactMail1);
  EXPECT_EQ(c.contact_mail_2, build::kContactMail2);
  EXPECT_EQ(c.social_page, build::kSocialPage);
  EXPECT_EQ(c.social_group, build::kSocialGroup);
  EXPECT_EQ(c.short_message, build::kTwitterPage);
  EXPECT_EQ(c.video_channel, build::kYoutubePage);
  EXPECT_EQ(c.short_video, build::kTiktokPage);
  EXPECT_EQ(c.donation, build::kDonationPage);
  EXPECT_EQ(c.chat, build::kChatPage);
  EXPECT_EQ(c.phone_chat, build::kPhoneChatPage);
}

// The about window as the main window owns and shows it.
struct MainFixture {
  browser::LoaderState loader;
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  std::unique_ptr<TMiniBrowserFrm> window;

  MainFixture() {
    core::Origins origins = core::DefaultOrigins();
    origins.maker = "https://maker.test";
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    deps.origins = origins;
    window = std::make_unique<TMiniBrowserFrm>(std::move(deps));
  }
};

TEST(MainWindowAbout, TheAboutWindowIsBuiltHiddenWhenFirstAskedFor) {
  MainFixture f;
  EXPECT_FALSE(f.window->Form_about) << "nothing of the about window is built at start-up";
  TForm_about& about = f.window->AboutWindow();
  EXPECT_FALSE(about.get_visible());
  EXPECT_EQ(about.Content().home_page, "https://maker.test/");
  EXPECT_EQ(about.Edit1.get_text(), build::kContactMail1);
  EXPECT_EQ(&f.window->AboutWindow(), &about) << "it is built once";
}

TEST(MainWindowAbout, AboutMenuShowsTheSameWindowModallyEachTime) {
  MainFixture f;
  f.window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->get_mapped(); }, 5s));
  f.window->activate_action("win.about");
  ASSERT_TRUE(f.window->Form_about);
  auto* const about = f.window->Form_about.get();
  ASSERT_TRUE(test::SpinUntil([&] { return about->get_mapped(); }, 5s));
  EXPECT_TRUE(about->get_modal());
  EXPECT_EQ(about->get_transient_for(), f.window.get());

  Click(about->BitBtn1);
  ClickGesture(about->Image2);
  ASSERT_EQ(f.desktop.opened.size(), 1u) << "the about window opens links through the main window's desktop";
  EXPECT_EQ(f.desktop.opened[0], build::kSocialPage);
  Click(about->SpeedButton1);
  EXPECT_FALSE(about->get_visible());

  f.window->MenuItem9Click();
  ASSERT_TRUE(test::SpinUntil([&] { return about->get_mapped(); }, 5s));
  EXPECT_EQ(f.window->Form_about.get(), about);
  EXPECT_FALSE(about->Label6.get_visible());
  EXPECT_FALSE(about->Label7.get_visible());
}

TEST(MainWindowAbout, HeaderLinksOpenTheMakersPages) {
  MainFixture f;
  EXPECT_EQ(f.window->Label6.get_cursor() ? f.window->Label6.get_cursor()->get_name() : "", "pointer");
  ClickGesture(f.window->Label6);
  Click(f.window->BCButton1);
  ASSERT_EQ(f.desktop.opened.size(), 2u);
  EXPECT_EQ(f.desktop.opened[0], "https://maker.test/");
  EXPECT_EQ(f.desktop.opened[1], build::kSocialPage);
  f.desktop.accept_uris = false;
  ClickGesture(f.window->Label6);
  EXPECT_EQ(f.desktop.opened.size(), 3u);
  EXPECT_TRUE(f.desktop.messages.empty()) << "a refused address is not reported";
}

}  // namespace
}  // namespace korvela::ui
