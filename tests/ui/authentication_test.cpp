// Sites that demand a user name and password, with the real engine against a
// loopback server that asks for basic authentication.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUser = "ana";
constexpr const char* kPassword = "Kv7-unlikely-secret-9341";

// Encodes as Base64. Bits from each byte are pushed onto `value`, and `bits` counts how many
// unread bits lie below the next 6-bit group. Three bytes trace as follows: `bits` goes 2 (emit) →
// -4, then 4 (emit) → -2, then 6 (emit) → 0 (emit) → -6, giving four characters with nothing left
// over.
std::string Base64(const std::string& text) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : text) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(table[(value >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Two or four bits may be left over (`bits` is -4 or -2). Shifting left 8 and then right by
  // bits+8 puts them at the top of a 6-bit group, filled with zeros. For a single byte, `bits` is
  // -4, so the result is the byte's low 2 bits followed by four zeros, and the loop below pads the
  // output with "==".
  if (bits > -6) out.push_back(table[((value << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Serves `path` only with the right credentials, asking for them in `realm`.
void Protect(test::LoopbackServer& server, const std::string& path, const std::string& realm,
             const std::string& content, const char* type = "text/html") {
  // Content is served only when the header equals the exact expected Basic value. Any other
  // header, or none, gets a 401 whose WWW-Authenticate names the realm; that 401 is what makes the
  // engine ask for credentials.
  server.Http().Get(path, [realm, content, type](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") == "Basic " + Base64(std::string(kUser) + ":" + kPassword)) {
      response.set_content(content, type);
      return;
    }
    response.status = 401;
    response.set_header("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    response.set_content("<html><body>denied</body></html>", "text/html");
  });
}

// Emits "clicked" directly, so the button's handlers run without any pointer input reaching the
// dialog.
void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

// Registers all routes before Start, points the engine's linuxmint origin at the loopback server,
// then shows the window and waits for its first load to report 200.
struct AuthFixture {
  test::LoopbackServer server;
  test::EngineWindow engine;

  AuthFixture() {
    server.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>first</body></html>", "text/html");
    });
    Protect(server, "/secret", "Members", "<html><body>welcome</body></html>");
    // A page with two protected pictures from two realms.
    server.Http().Get("/gallery", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body><img src='/a/one.svg'><img src='/b/two.svg'></body></html>", "text/html");
    });
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
    Protect(server, "/a/one.svg", "Realm A", svg, "image/svg+xml");
    Protect(server, "/b/two.svg", "Realm B", svg, "image/svg+xml");
    server.Start();
    engine.origins.linuxmint = server.Origin();
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }

  // Waits for an authentication dialog other than `other_than` to be on
  // screen and returns it.
  TTBasicUserAuthForm* WaitForDialog(TTBasicUserAuthForm* other_than = nullptr) {
    // Each spin rescans every toplevel and keeps the last visible form that is not `other_than`.
    // After the 20 s timeout it returns nullptr, which callers check with ASSERT_NE.
    TTBasicUserAuthForm* shown = nullptr;
    test::SpinUntil(
        [&] {
          for (auto* window : Gtk::Window::list_toplevels()) {
            auto* form = dynamic_cast<TTBasicUserAuthForm*>(window);
            if (form && form != other_than && form->get_visible()) shown = form;
          }
          return shown != nullptr;
        },
        20s);
    return shown;
  }

  // Counts requests that carried any Authorization header; the value itself is not checked here.
  int AuthorizedRequests(const std::string& path) {
    int n = 0;
    for (const auto& request : server.Requests()) {
      n += request.path == path && !request.Header("Authorization").empty() ? 1 : 0;
    }
    return n;
  }
};

TEST(Authentication, OkWithBothFieldsLoadsThePageAndThePasswordIsKeptNowhere) {
  // Everything the program writes to its output goes to a file for this test.
  test::TempDir output_folder;
  const fs::path output = output_folder.path() / "output.txt";
  // Flushing before redirecting keeps earlier buffered text out of the file. Afterwards fds 1 and
  // 2 both write to `sink` until they are restored below.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  FILE* sink = std::fopen(output.c_str(), "w");
  dup2(fileno(sink), 1);
  dup2(fileno(sink), 2);

  // Declared outside the block so the folder is still known after the fixture, with its engine,
  // has been destroyed.
  std::string profile;
  {
    AuthFixture f;
    f.engine.Window().Browser().Navigate(f.server.Origin() + "/secret");
    auto* dialog = f.WaitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->get_title(), "User authentication");
    EXPECT_TRUE(dialog->get_modal());
    EXPECT_FALSE(dialog->get_resizable());
    // Only the origin is shown, without the /secret path.
    EXPECT_EQ(std::string(dialog->URILbl.get_text()), f.server.Origin());
    EXPECT_EQ(dialog->PasswordEdt.get_visibility(), false);
    EXPECT_EQ(dialog->PasswordEdt.get_invisible_char(), static_cast<gunichar>('*'));

    // Ok is there exactly when both fields hold something.
    EXPECT_FALSE(dialog->OkBtn.get_sensitive());
    dialog->UsernameEdt.set_text(kUser);
    EXPECT_FALSE(dialog->OkBtn.get_sensitive());
    dialog->PasswordEdt.set_text("K");
    EXPECT_TRUE(dialog->OkBtn.get_sensitive());
    // Emptying the password takes Ok away again, so sensitivity follows the current text in both
    // directions.
    dialog->PasswordEdt.set_text("");
    EXPECT_FALSE(dialog->OkBtn.get_sensitive());
    dialog->PasswordEdt.set_text(kPassword);
    EXPECT_TRUE(dialog->OkBtn.get_sensitive());

    Click(dialog->OkBtn);
    ASSERT_TRUE(f.engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
    // Exactly one request to /secret carried credentials.
    EXPECT_EQ(f.AuthorizedRequests("/secret"), 1);
    EXPECT_TRUE(test::SpinUntil([&] { return f.engine.Window().UserAuthForm == nullptr; }, 5s))
        << "the dialog is gone once answered";
    profile = f.engine.Loader().UserDataFolder();
    test::SpinFor(500ms);
  }
  // Flushes what was printed inside the block into the file before the original descriptors come
  // back.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  std::fclose(sink);

  EXPECT_EQ(test::ReadFile(output).find(kPassword), std::string::npos) << "the password was printed";
  // Nothing the engine stored holds the password, in plain or encoded form.
  const std::string encoded = Base64(std::string(kUser) + ":" + kPassword);
  // Using the error_code overload means a missing or unreadable folder ends the walk instead of
  // throwing.
  std::error_code error;
  // Walks the parent of the user data folder, so files beside the profile are searched too.
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(profile).parent_path(), error)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = test::ReadFile(entry.path());
    EXPECT_EQ(content.find(kPassword), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(encoded), std::string::npos) << entry.path();
  }
}

// User info in the address poses as the host: the dialog names the origin
// that asks, which is the loopback server, and nothing of the address else.
TEST(Authentication, TheDialogNamesTheOriginThatAsksWithoutTheAddressesUserInfo) {
  AuthFixture f;
  f.engine.Window().Browser().Navigate("http://www.microsoft.com@127.0.0.1:" + std::to_string(f.server.Port()) +
                                       "/secret");
  auto* dialog = f.WaitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(std::string(dialog->URILbl.get_text()), f.server.Origin());
  // Answers the pending request before the fixture is torn down.
  Click(dialog->CancelBtn);
}

// The parameter is true for the close box and false for the Cancel button.
class CancelTest : public ::testing::TestWithParam<bool> {};

TEST_P(CancelTest, CancelOrTheCloseBoxCancelsAndTheNextRequestGetsAFreshDialog) {
  const bool close_box = GetParam();
  AuthFixture f;
  f.engine.Window().Browser().Navigate(f.server.Origin() + "/secret");
  auto* first = f.WaitForDialog();
  ASSERT_NE(first, nullptr);
  first->UsernameEdt.set_text("someone");
  if (close_box) {
    // Closes the window the way its close box does.
    first->close();
  } else {
    Click(first->CancelBtn);
  }
  // The engine drops the cancelled load without an answer to show.
  ASSERT_TRUE(f.engine.WaitForStatus("Navigation completed. HTTP Status code: 0"))
      << ::testing::PrintToString(f.engine.StatusHistory());
  // No request to /secret ever carried credentials.
  EXPECT_EQ(f.AuthorizedRequests("/secret"), 0);
  ASSERT_TRUE(test::SpinUntil([&] { return f.engine.Window().UserAuthForm == nullptr; }, 5s));

  f.engine.Window().Browser().Navigate(f.server.Origin() + "/secret");
  auto* second = f.WaitForDialog();
  ASSERT_NE(second, nullptr);
  // Nothing typed into the first dialog ("someone") carries over to the second.
  EXPECT_EQ(std::string(second->UsernameEdt.get_text()), "");
  EXPECT_EQ(std::string(second->PasswordEdt.get_text()), "");
  EXPECT_FALSE(second->OkBtn.get_sensitive());
  Click(second->CancelBtn);
}

INSTANTIATE_TEST_SUITE_P(Ways, CancelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           // Turns the bool into a readable suffix for the test name: CloseBox or
                           // CancelButton.
                           return param_info.param ? "CloseBox" : "CancelButton";
                         });

TEST(Authentication, OverlappingRequestsAreAnsweredInTurn) {
  AuthFixture f;
  f.engine.Window().Browser().Navigate(f.server.Origin() + "/gallery");
  std::vector<TTBasicUserAuthForm*> seen;
  for (int i = 0; i < 2; ++i) {
    // Excludes the dialog just answered, in case it is still listed when the loop looks for the
    // second one.
    auto* dialog = f.WaitForDialog(seen.empty() ? nullptr : seen.back());
    ASSERT_NE(dialog, nullptr) << "dialog " << i;
    // Only one dialog is on screen at a time.
    int visible = 0;
    for (auto* window : Gtk::Window::list_toplevels()) {
      visible += dynamic_cast<TTBasicUserAuthForm*>(window) && window->get_visible() ? 1 : 0;
    }
    EXPECT_EQ(visible, 1);
    seen.push_back(dialog);
    dialog->UsernameEdt.set_text(kUser);
    dialog->PasswordEdt.set_text(kPassword);
    Click(dialog->OkBtn);
    // The result is not asserted. On a timeout, the next WaitForDialog still skips this dialog
    // through `other_than`.
    test::SpinUntil([&] { return !dialog->get_visible(); }, 5s);
  }
  // Both realms' pictures were fetched once with credentials, each answered through its own
  // dialog.
  ASSERT_TRUE(test::SpinUntil(
      [&] { return f.AuthorizedRequests("/a/one.svg") == 1 && f.AuthorizedRequests("/b/two.svg") == 1; }, 20s));
  EXPECT_TRUE(test::SpinUntil([&] { return f.engine.Window().UserAuthForm == nullptr; }, 5s));
}

}  // namespace
}  // namespace korvela::ui
