// The program's pictures in a session whose XDG_DATA_DIRS leaves out the
// system's data folder, so that GLib finds no MIME database and gdk-pixbuf
// cannot tell an SVG from any other bytes. CTest starts this program so.

#include <gtest/gtest.h>

#include <string>

#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "ui/about_window.h"
#include "toolkit/artwork.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIcons = "/com/halvorsoft/korvela/icons/";

TEST(Artwork, ThePicturesDrawnAtBuildTimeDecodeWithoutTheMimeDatabase) {
  struct Art {
    const char* name;
    int width, height;
  };
  const Art art[] = {
      // The header's icons, at twice the size they are shown at.
      {"logo.png", 48, 48},
      {"join.png", 32, 32},
      {"download.png", 32, 32},
      {"about/logo.png", 79, 80},
      {"about/copy.png", 16, 16},
      {"about/chat.png", 146, 60},
      {"about/phone_chat.png", 146, 60},
      {"about/mail.png", 146, 60},
      {"about/donation.png", 113, 64},
      {"about/social.png", 48, 48},
      {"about/short_message.png", 48, 48},
      {"about/video.png", 48, 48},
      {"about/group_banner.png", 471, 300},
      {"about/short_video_banner.png", 470, 179},
      {"catalogue/00.png", 24, 24},
      {"catalogue/33.png", 24, 24},
  };
  for (const auto& a : art) {
    const auto texture = toolkit::LoadArtwork(std::string(kIcons) + a.name);
    ASSERT_TRUE(texture) << a.name;
    EXPECT_EQ(texture->get_width(), a.width) << a.name;
    EXPECT_EQ(texture->get_height(), a.height) << a.name;
  }
}

TEST(Artwork, APictureThatCannotBeDecodedIsLeftOutAndNamedOnStandardError) {
  const std::string cases[] = {
      // gdk-pixbuf goes by the MIME database to tell an SVG, and there is none.
      std::string(kIcons) + "logo.svg",
      std::string(kIcons) + "no-such-picture.png",
  };
  for (const auto& path : cases) {
    testing::internal::CaptureStderr();
    const auto texture = toolkit::LoadArtwork(path);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(texture) << path;
    EXPECT_NE(said.find(path), std::string::npos) << path << ": " << said;
  }
}

TEST(Artwork, TheAboutWindowShowsEveryPictureWithoutTheMimeDatabase) {
  test::FakeDesktop desktop;
  TForm_about window(&desktop, DefaultAboutContent(core::DefaultOrigins()));
  window.present();
  ASSERT_TRUE(test::SpinUntil([&] { return window.get_mapped() && window.Layout.get_width() > 0; }, 5s));
  for (auto* picture : {&window.Image1, &window.Image2, &window.Image3, &window.Image4, &window.Image5, &window.Image6,
                        &window.Image7, &window.Image8, &window.Image9, &window.Image10}) {
    EXPECT_TRUE(picture->get_paintable()) << picture->get_name() << " has no picture";
  }
  for (auto* button : {&window.BitBtn1, &window.BitBtn2}) {
    auto* icon = dynamic_cast<Gtk::Image*>(button->get_child());
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->get_paintable()) << button->get_name() << " has no picture";
  }
  window.close();
  test::SpinFor(50ms);
}

}  // namespace
}  // namespace korvela::ui
