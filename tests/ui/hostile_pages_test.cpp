// What a hostile page can make the program do, tried with the real engine
// against loopback pages: open local files, save them, start any number of
// downloads without a click, write through names planted in a shared
// download folder, or stream a file without end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "downloads/inflight_folder.h"
#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using downloads::DownloadState;

std::size_t CountIn(const downloads::DownloadList& list, DownloadState state) {
  std::size_t count = 0;
  for (const auto& item : list.Items()) count += item->State() == state ? 1 : 0;
  return count;
}

bool IsEmptyOrMissing(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return true;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_directory()) return false;
  }
  return true;
}

struct HostileFixture {
  test::LoopbackServer site;    // the page's own origin
  test::LoopbackServer framer;  // another origin, shown in a frame
  std::string image = test::RandomBytes(256 * 1024, 3);
  test::EngineWindow engine;

  HostileFixture() {
    site.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>first</body></html>", "text/html");
    });
    site.Http().Get(R"(/files/(\d+)\.iso)", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(image, "application/octet-stream");
    });
    site.Http().Get("/endless", [this](const httplib::Request&, httplib::Response& response) {
      // No Content-Length: chunks until the client hangs up.
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        return sink.write(image.data(), image.size());
      });
    });
    site.Http().Get("/after", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>after</body></html>", "text/html");
    });
    site.Start();
    framer.Start();
    engine.origins.linuxmint = site.Origin();
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }

  downloads::DownloadList& Downloads() { return engine.Window().Downloads(); }
};

TEST(HostilePages, AScriptThatNavigatesToALocalFileGoesNowhere) {
  HostileFixture f;
  // Once the page's last step arrives, every earlier one has been decided.
  const std::string page =
      "<html><body><script>"
      "try { location.href = 'file:///usr/bin/false'; } catch (e) {}"
      "setTimeout(() => { location.href = '" +
      f.site.Origin() +
      "/after'; }, 300);"
      "</script></body></html>";
  f.site.Http().Get("/hostile", [page](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html");
  });
  f.engine.Window().Browser().Navigate(f.site.Origin() + "/hostile");
  ASSERT_TRUE(test::SpinUntil([&] { return f.site.WaitForRequest("/after", 0ms).has_value(); }, 20s));
  test::SpinFor(1s);
  EXPECT_TRUE(f.Downloads().Items().empty());
  EXPECT_TRUE(IsEmptyOrMissing(f.engine.DownloadFolder()));
}

TEST(HostilePages, TheProgramItselfOpensOnlyWebAddresses) {
  HostileFixture f;
  auto& browser = f.engine.Window().Browser();
  for (const char* address :
       {"file:///usr/bin/false", "data:text/html,<p>x</p>", "javascript:alert(1)", "about:blank", "ftp://127.0.0.1/"}) {
    const auto before = f.engine.StatusHistory().size();
    browser.Navigate(address);
    test::SpinFor(300ms);
    EXPECT_EQ(f.engine.StatusHistory().size(), before) << address << " started a navigation";
  }
  // The page request of a new window goes through the same rule.
  browser::NewWindowRequest request{"file:///etc/hostname"};
  browser.signal_new_window_requested().emit(request);
  EXPECT_TRUE(request.handled);
  test::SpinFor(300ms);
  EXPECT_TRUE(f.Downloads().Items().empty());
}

TEST(HostilePages, TenFramesWithoutAClickGetOneDownloadAndNineWaitForPermission) {
  HostileFixture f;
  std::string frames;
  for (int i = 1; i <= 10; ++i) frames += "<iframe src='/files/" + std::to_string(i) + ".iso'></iframe>";
  f.site.Http().Get("/frames", [frames](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>" + frames + "</body></html>", "text/html");
  });
  f.engine.Window().Browser().Navigate(f.site.Origin() + "/frames");
  ASSERT_TRUE(test::SpinUntil([&] { return f.Downloads().Items().size() == 10; }, 20s))
      << f.Downloads().Items().size() << " downloads";
  ASSERT_TRUE(test::SpinUntil([&] { return CountIn(f.Downloads(), DownloadState::Completed) == 1; }, 20s));
  EXPECT_EQ(CountIn(f.Downloads(), DownloadState::Waiting), 9u);
  test::SpinFor(500ms);
  // Each waiting file was asked for once, by its frame, and not downloaded.
  for (const auto& item : f.Downloads().Items()) {
    if (item->State() != DownloadState::Waiting) continue;
    const std::string path = item->SourceUri().substr(f.site.Origin().size());
    std::size_t asked = 0;
    for (const auto& request : f.site.Requests()) asked += request.path == path;
    EXPECT_EQ(asked, 1u) << path;
  }

  // The row offers the choice; "Allow" downloads the file, "Block" drops it.
  auto* dialog = f.engine.Window().DownloadsWindow();
  ASSERT_NE(dialog, nullptr);
  std::shared_ptr<downloads::DownloadItem> allowed, blocked;
  for (const auto& item : f.Downloads().Items()) {
    if (item->State() != DownloadState::Waiting) continue;
    (allowed ? blocked : allowed) = item;
    if (blocked) break;
  }
  auto* row = dialog->RowFor(allowed->Id());
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->AllowButton.get_visible());
  EXPECT_TRUE(row->BlockButton.get_visible());
  EXPECT_FALSE(row->OpenButton.get_visible());
  g_signal_emit_by_name(row->AllowButton.gobj(), "clicked");
  g_signal_emit_by_name(dialog->RowFor(blocked->Id())->BlockButton.gobj(), "clicked");
  ASSERT_TRUE(test::SpinUntil([&] { return allowed->State() == DownloadState::Completed; }, 20s))
      << allowed->FailureReason();
  EXPECT_EQ(test::ReadFile(allowed->TargetPath()), f.image);
  EXPECT_EQ(blocked->State(), DownloadState::Cancelled);
  EXPECT_EQ(CountIn(f.Downloads(), DownloadState::Completed), 2u);
  EXPECT_EQ(CountIn(f.Downloads(), DownloadState::Waiting), 7u);
  EXPECT_EQ(f.Downloads().Items().size(), 10u) << "the allowed one kept its row";
}

// A page that navigates itself, again and again, to addresses that answer
// with an attachment: each navigation ends as a download and the page stays
// on screen, so none of them is a new page.
struct SelfNavigation {
  const char* label;
  // The page's script; it navigates to /attachment?N.
  const char* script;
  // Whether it goes on to pages of its own, /self/N.
  bool opens_pages;
};
void PrintTo(const SelfNavigation& c, std::ostream* out) { *out << c.label; }

class SelfNavigationTest : public ::testing::TestWithParam<SelfNavigation> {};

TEST_P(SelfNavigationTest, OneDownloadStartsAndTheRestWaitForPermission) {
  HostileFixture f;
  f.site.Http().Get("/attachment", [&f](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Content-Disposition", "attachment; filename=\"f" + request.get_param_value("n") + ".iso\"");
    response.set_content(f.image, "application/octet-stream");
  });
  // Each page of the second script opens the next page after its download:
  // pages the page itself opens are not the user's new pages either.
  f.site.Http().Get(R"(/self/(\d+))", [script = std::string(GetParam().script)](const httplib::Request& request,
                                                                                httplib::Response& response) {
    response.set_content(
        "<html><body><script>let n = " + request.matches[1].str() + ";" + script + "</script></body></html>",
        "text/html");
  });
  f.engine.Window().Browser().Navigate(f.site.Origin() + "/self/1");
  test::SpinFor(5s);
  std::size_t answered = 0;
  for (const auto& request : f.site.Requests()) answered += request.path == "/attachment";
  std::size_t pages = 0;
  for (const auto& request : f.site.Requests()) pages += request.path.rfind("/self/", 0) == 0;
  ASSERT_GE(answered, 5u) << "the script ran";
  if (GetParam().opens_pages) {
    ASSERT_GE(pages, 5u) << "the pages went on";
  }
  const auto waiting = CountIn(f.Downloads(), DownloadState::Waiting);
  EXPECT_LE(f.Downloads().Items().size() - waiting, 1u)
      << f.Downloads().Items().size() << " downloads, " << waiting << " waiting";
  EXPECT_GE(waiting, answered / 2) << "the others wait in the list";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SelfNavigationTest,
    ::testing::Values(SelfNavigation{"a_timer_sets_the_address",
                                     "setInterval(() => location.href = '/attachment?n=' + n++, 300);", false},
                      SelfNavigation{"each_page_opens_the_next_one",
                                     "location.href = '/attachment?n=' + n;"
                                     "setTimeout(() => location.href = '/self/' + (n + 1), 300);",
                                     true},
                      SelfNavigation{"a_refresh_to_the_next_page",
                                     "location.href = '/attachment?n=' + n;"
                                     "setTimeout(() => { const m = document.createElement('meta');"
                                     "  m.httpEquiv = 'refresh'; m.content = '0;url=/self/' + (n + 1);"
                                     "  document.head.appendChild(m); }, 300);",
                                     true}),
    [](const ::testing::TestParamInfo<SelfNavigation>& param_info) { return std::string(param_info.param.label); });

// A page whose script saves files itself, every 300 ms, through links the
// engine downloads without asking anyone: `<a download>`, and addresses that
// hold the page's own bytes (blob:, whose size the page chooses, and data:).
struct EngineSaved {
  const char* label;
  // The address of link n, a JavaScript expression.
  const char* href;
};
void PrintTo(const EngineSaved& c, std::ostream* out) { *out << c.label; }

class EngineSavedTest : public ::testing::TestWithParam<EngineSaved> {};

TEST_P(EngineSavedTest, OneDownloadStartsAndTheRestWaitForPermission) {
  HostileFixture f;
  const std::string script = std::string("let n = 0; setInterval(() => { const a = document.createElement('a');") +
                             " a.href = " + GetParam().href + "; a.download = 'saved' + n + '.iso'; n++;" +
                             " document.body.appendChild(a); a.click(); }, 300);";
  f.site.Http().Get("/saver", [script](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body><script>" + script + "</script></body></html>", "text/html");
  });
  f.engine.Window().Browser().Navigate(f.site.Origin() + "/saver");
  ASSERT_TRUE(test::SpinUntil([&] { return f.Downloads().Items().size() >= 6; }, 20s))
      << f.Downloads().Items().size() << " downloads";
  ASSERT_TRUE(test::SpinUntil([&] { return CountIn(f.Downloads(), DownloadState::Completed) == 1; }, 20s));
  const auto waiting = CountIn(f.Downloads(), DownloadState::Waiting);
  EXPECT_EQ(f.Downloads().Items().size() - waiting, 1u)
      << f.Downloads().Items().size() << " downloads, " << waiting << " waiting";

  // "Allow" fetches a waiting one through the engine after all.
  std::shared_ptr<downloads::DownloadItem> allowed;
  for (const auto& item : f.Downloads().Items()) {
    if (item->State() == DownloadState::Waiting) allowed = item;
  }
  ASSERT_NE(allowed, nullptr);
  allowed->Allow();
  ASSERT_TRUE(test::SpinUntil([&] { return allowed->State() == DownloadState::Completed; }, 20s))
      << allowed->FailureReason();
  EXPECT_TRUE(fs::exists(allowed->TargetPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Links, EngineSavedTest,
    ::testing::Values(EngineSaved{"a_download_link", "'/files/' + n + '.iso'"},
                      EngineSaved{"a_blob_the_page_built", "URL.createObjectURL(new Blob([new Uint8Array(65536)]))"},
                      EngineSaved{"a_data_address", "'data:application/octet-stream;base64,AAAA' + 'QUFB'.repeat(n)"}),
    [](const ::testing::TestParamInfo<EngineSaved>& param_info) { return std::string(param_info.param.label); });

TEST(HostilePages, EachPageTheUserOpensStartsItsOwnDownloadAndWhatTheUserOpensAlwaysStarts) {
  HostileFixture f;
  f.site.Http().Get("/attachment", [&f](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Content-Disposition", "attachment; filename=\"f" + request.get_param_value("n") + ".iso\"");
    response.set_content(f.image, "application/octet-stream");
  });
  f.site.Http().Get(R"(/auto/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(
        "<html><body><script>location.href = '/attachment?n=" + request.matches[1].str() + "';</script></body></html>",
        "text/html");
  });
  auto& browser = f.engine.Window().Browser();
  // Two pages the user chose, each with its download; then a file the user
  // chose, after the page has had its one.
  for (const char* address : {"/auto/1", "/auto/2", "/attachment?n=3"}) {
    const auto before = f.Downloads().Items().size();
    browser.Navigate(f.site.Origin() + address);
    ASSERT_TRUE(test::SpinUntil([&] { return f.Downloads().Items().size() > before; }, 20s)) << address;
    EXPECT_NE(f.Downloads().Items().back()->State(), DownloadState::Waiting) << address;
  }
  ASSERT_TRUE(test::SpinUntil([&] { return CountIn(f.Downloads(), DownloadState::Completed) == 3; }, 20s));
}

TEST(HostilePages, NamesPlantedInASharedFolderAreNeverWrittenThrough) {
  HostileFixture f;
  test::TempDir elsewhere;
  const fs::path folder = f.engine.DownloadFolder();
  fs::create_directories(folder);
  const fs::path victim = elsewhere.path() / "victim";
  test::WriteFile(victim, "untouched");
  // Every name the engine or the program has written beside the target.
  for (const char* planted : {"1.iso.part", "1.iso.part.wkdownload"}) fs::create_symlink(victim, folder / planted);

  f.engine.Window().Browser().Navigate(f.site.Origin() + "/files/1.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return CountIn(f.Downloads(), DownloadState::Completed) == 1; }, 20s));
  EXPECT_EQ(test::ReadFile(victim), "untouched");
  EXPECT_EQ(test::ReadFile(folder / "1.iso"), f.image);
  EXPECT_TRUE(fs::is_symlink(folder / "1.iso.part"));
  struct stat info {};
  ASSERT_EQ(lstat((folder / downloads::kInFlightFolderName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A symlink planted in place of the private folder stops the download
  // with a reason; nothing is written where it points.
  fs::remove_all(folder / downloads::kInFlightFolderName);
  fs::create_directory_symlink(elsewhere.path(), folder / downloads::kInFlightFolderName);
  f.engine.Window().Browser().Navigate(f.site.Origin() + "/files/2.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return CountIn(f.Downloads(), DownloadState::Failed) == 1; }, 20s));
  EXPECT_NE(f.Downloads().Items().back()->FailureReason().find("not a folder of the program's own"), std::string::npos)
      << f.Downloads().Items().back()->FailureReason();
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1)
      << "only the victim file is there";
  EXPECT_FALSE(fs::exists(folder / "2.iso"));
}

TEST(HostilePages, AnEndlessAnswerWithoutASizeStopsAtTheLimit) {
  HostileFixture f;
  f.Downloads().SetUnannouncedLimit(4 * 1024 * 1024);
  f.engine.Window().Browser().Navigate(f.site.Origin() + "/endless");
  ASSERT_TRUE(test::SpinUntil([&] { return CountIn(f.Downloads(), DownloadState::Failed) == 1; }, 30s));
  EXPECT_EQ(f.Downloads().Items().back()->FailureReason(),
            "The server did not say how large the file is, and it passed 4.2 MB: the download was stopped.");
  EXPECT_TRUE(test::SpinUntil([&] { return IsEmptyOrMissing(f.engine.DownloadFolder()); }, 5s));
}

}  // namespace
}  // namespace korvela::ui
