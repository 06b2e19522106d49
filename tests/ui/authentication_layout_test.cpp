// The authentication dialog's layout under Xvfb with the look the program
// uses (libadwaita's style sheet under ours): every control at its place and
// size, none cut off by the dialog's edge.

#include <gtest/gtest.h>

#include <adwaita.h>

#include <cmath>

#include "support/gtk/gtk_test_support.h"
#include "ui/basic_user_auth_form.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

class HeldRequest final : public browser::AuthenticationRequest {
 public:
  std::string Uri() const override { return "https://www.debian.org/"; }
  void Authenticate(const std::string&, const std::string&) override { answered_ = true; }
  void Cancel() override { answered_ = true; }
  bool Answered() const override { return answered_; }

 private:
  bool answered_ = false;
};

TEST(AuthenticationLayout, EveryControlKeepsItsPlaceAndSizeInsideTheDialog) {
  adw_init();
  Gtk::Window owner;
  TTBasicUserAuthForm form(owner, std::make_shared<HeldRequest>());
  form.present();
  ASSERT_TRUE(test::SpinUntil([&] { return form.get_mapped() && form.OkBtn.get_width() > 0; }, 5s));
  test::SpinFor(100ms);

  EXPECT_EQ(form.get_title(), "User authentication");
  EXPECT_FALSE(form.get_resizable());
  EXPECT_EQ(form.Layout.get_width(), 537);
  EXPECT_EQ(form.Layout.get_height(), 195);

  // Edits, buttons and the panel get exactly their design size. A text is
  // drawn in whatever font the system has for "Segoe UI" and so may need more
  // room than its place; it is never squeezed below that.
  struct Place {
    Gtk::Widget& widget;
    const char* name;
    int x, y, width, height;
    bool text = false;
  };
  const Place places[] = {
      {form.InfoLbl, "InfoLbl", 40, 16, 457, 17, true},        {form.URILbl, "URILbl", 40, 37, 0, 17, true},
      {form.UsernameLbl, "UsernameLbl", 40, 72, 0, 17, true},  {form.UsernameEdt, "UsernameEdt", 120, 69, 377, 23},
      {form.PasswordLbl, "PasswordLbl", 40, 120, 0, 17, true}, {form.PasswordEdt, "PasswordEdt", 120, 117, 377, 23},
      {form.ButtonPnl, "ButtonPnl", 0, 160, 537, 35},          {form.OkBtn, "OkBtn", 40, 165, 120, 25},
      {form.CancelBtn, "CancelBtn", 377, 165, 120, 25},
  };
  for (const auto& place : places) {
    const auto bounds = test::BoundsIn(place.widget, form.Layout);
    EXPECT_EQ(bounds.x, place.x) << place.name;
    EXPECT_EQ(bounds.y, place.y) << place.name;
    if (place.text) {
      EXPECT_GE(bounds.width, place.width) << place.name;
      EXPECT_GE(bounds.height, place.height) << place.name;
    } else {
      EXPECT_EQ(bounds.width, place.width) << place.name;
      EXPECT_EQ(bounds.height, place.height) << place.name;
    }
    EXPECT_LE(bounds.right(), 537) << place.name << " reaches past the dialog's right edge";
    EXPECT_LE(bounds.bottom(), 195) << place.name << " reaches past the dialog's bottom edge";
  }
  // The labels beside the edits end before the edits begin, and the edits
  // do not run into each other or into the buttons.
  EXPECT_LE(test::BoundsIn(form.UsernameLbl, form.Layout).right(), 120);
  EXPECT_LE(test::BoundsIn(form.PasswordLbl, form.Layout).right(), 120);
  EXPECT_LE(test::BoundsIn(form.URILbl, form.Layout).bottom(), 69);
  form.close();
  test::SpinFor(100ms);
}

// A screen reader, a magnifier and whatever clicks by coordinates take a
// control's place and size from the accessibility bus, which reports the
// content of the control: inside its border and padding. The buttons' content
// is their whole place, so what the bus reports is what the dialog lays out.
TEST(AuthenticationLayout, TheButtonsContentFillsTheirPlaceInTheButtonPanel) {
  adw_init();
  Gtk::Window owner;
  TTBasicUserAuthForm form(owner, std::make_shared<HeldRequest>());
  form.present();
  ASSERT_TRUE(test::SpinUntil([&] { return form.get_mapped() && form.OkBtn.get_width() > 0; }, 5s));
  test::SpinFor(100ms);

  struct Place {
    Gtk::Button& button;
    const char* name;
    int x;
  };
  for (const auto& place : {Place{form.OkBtn, "OkBtn", 40}, Place{form.CancelBtn, "CancelBtn", 377}}) {
    // What the panel gave the button.
    const Gtk::Allocation given = place.button.get_allocation();
    EXPECT_EQ(given.get_x(), place.x) << place.name;
    EXPECT_EQ(given.get_y(), 5) << place.name;
    EXPECT_EQ(given.get_width(), 120) << place.name;
    EXPECT_EQ(given.get_height(), 25) << place.name;
    // What the accessibility bus reports: the content's corner in the panel
    // and its size.
    double x = -1, y = -1;
    ASSERT_TRUE(place.button.translate_coordinates(form.ButtonPnl, 0, 0, x, y)) << place.name;
    EXPECT_EQ(std::lround(x), place.x) << place.name;
    EXPECT_EQ(std::lround(y), 5) << place.name;
    EXPECT_EQ(place.button.get_width(), 120) << place.name;
    EXPECT_EQ(place.button.get_height(), 25) << place.name;
  }
  // The captions still fit.
  for (auto* button : {&form.OkBtn, &form.CancelBtn}) {
    int minimum = 0, natural = 0, ignored = 0;
    button->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
    EXPECT_LE(natural, 120) << button->get_label();
  }
  form.close();
  test::SpinFor(100ms);
}

}  // namespace
}  // namespace korvela::ui
