// A machine without the web engine: the real loader's presence check with
// the real message box, read on screen and dismissed, and the runtime page
// handed to a desktop that accepts or refuses it.

#include <gtest/gtest.h>

#include <glibmm/main.h>
#include <gtkmm/messagedialog.h>

#include <optional>

#include "app/gtk/runtime_missing_dialog.h"
#include "browser/gtk/engine_loader.h"
#include "core/origins.h"
#include "support/gtk/gtk_test_support.h"

namespace korvela::app {
namespace {

using namespace std::chrono_literals;

// What the message box showed, read while it was on screen.
struct SeenMessage {
  std::string title;
  std::string text;
  std::string secondary;
  bool modal = false;
  bool only_ok = false;
};

// Shows the real message, then records the runtime page instead of opening it.
class RecordingPrompt final : public browser::RuntimeMissingPrompt {
 public:
  explicit RecordingPrompt(bool accept) : accept_(accept) {}

  void ShowRuntimeMissingMessage() override {
    steps.push_back("message");
    // The message box runs a loop of its own until it is dismissed; it is
    // read and answered from inside that loop.
    auto watch = Glib::signal_timeout().connect(
        [this] {
          for (auto* window : Gtk::Window::list_toplevels()) {
            auto* box = dynamic_cast<Gtk::MessageDialog*>(window);
            if (!box || !box->get_mapped()) continue;
            SeenMessage m;
            m.title = box->get_title();
            m.text = box->property_text().get_value();
            m.secondary = box->property_secondary_text().get_value();
            m.modal = box->get_modal();
            m.only_ok = box->get_widget_for_response(Gtk::ResponseType::OK) != nullptr &&
                        box->get_widget_for_response(Gtk::ResponseType::CANCEL) == nullptr;
            seen = m;
            box->response(Gtk::ResponseType::OK);
            return false;
          }
          return true;
        },
        20);
    real_.ShowRuntimeMissingMessage();
    watch.disconnect();
  }
  bool OpenRuntimePage(const std::string& uri) override {
    steps.push_back("open " + uri);
    return accept_;
  }

  std::vector<std::string> steps;
  std::optional<SeenMessage> seen;

 private:
  bool accept_;
  RuntimeMissingDialog real_;
};

struct Outcome {
  const char* name;
  bool page_opened;
};
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class RuntimeMissingTest : public ::testing::TestWithParam<Outcome> {};

TEST_P(RuntimeMissingTest, TheCheckRecordsItsLinesShowsTheMessageThenOpensThePage) {
  const core::Origins origins = core::DefaultOrigins();
  browser::EngineLoader loader(
      browser::EngineLoaderConfig{KORVELA_BIN_DIR, "/nonexistent/CustomCache", core::RuntimePageAddress(origins),
                                  core::RuntimeDownloadSectionAddress(origins), [] { return std::string(); }});
  RecordingPrompt prompt(GetParam().page_opened);

  loader.Start(prompt);

  EXPECT_TRUE(loader.Failed());
  EXPECT_EQ(loader.ErrorText(),
            "WebView2 Runtime is not installed correctly.\n"
            "Download and run the Evergreen Standalone Installer from \n"
            "https://developer.microsoft.com/en-us/microsoft-edge/webview2/#download-section\n");
  EXPECT_EQ(prompt.steps,
            (std::vector<std::string>{
                "message", "open https://developer.microsoft.com/en-us/microsoft-edge/webview2/?form=MA13LH"}));
  ASSERT_TRUE(prompt.seen.has_value()) << "the message box never came up";
  EXPECT_EQ(prompt.seen->title, "Korvela_Downloader");
  EXPECT_EQ(prompt.seen->text,
            "Se abrir\xC3\xA1 una web para descargar e instalar primero el \"Evergreen Bootstrapper\" o sino "
            "\"Evergreen Standalone Installer\"");
  EXPECT_EQ(prompt.seen->secondary, "");
  EXPECT_TRUE(prompt.seen->modal);
  EXPECT_TRUE(prompt.seen->only_ok);
  // Only an opened page ends the program; otherwise it goes on without a
  // browser and the main window lists the lines.
  EXPECT_EQ(loader.ExitRequested(), GetParam().page_opened);
  EXPECT_EQ(loader.EngineVersion(), "") << "nothing of the engine was loaded";
}

INSTANTIATE_TEST_SUITE_P(Desktops, RuntimeMissingTest,
                         ::testing::Values(Outcome{"PageOpened", true}, Outcome{"NoHandler", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace korvela::app
