// The program's own transfers behind the real engine: what a vendor's flow
// looks like to the servers (cookies, Referer, user agent, a redirect to a
// mirror), which downloads stay with the engine, and a download that
// outlives the program.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using downloads::DownloadState;

struct VendorFixture {
  test::LoopbackServer vendor;  // the vendor's pages: 127.0.0.1
  test::LoopbackServer mirror;  // where its links lead: another host, "localhost"
  // The file is 2 MiB plus 5 bytes, which is 2097157 bytes. It is not a multiple of the 32 KiB
  // chunks the slow and held routes write, so their last write is a 5-byte tail.
  std::string image = test::RandomBytes(2 * 1024 * 1024 + 5, 21);
  // Counts every ask for /refuse-once.iso, from the engine and from the program alike. Only the
  // second ask is refused.
  std::atomic<int> refuse_asked{0};
  // Once set, the slow and held content providers return false, which abandons their responses
  // instead of leaving them streaming or stalled.
  std::atomic<bool> stop_serving{false};
  // The held route sends past its first quarter only after this is set.
  std::atomic<bool> release_held{false};

  VendorFixture() {
    vendor.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
      // With Path=/ the cookie belongs to every path on the vendor host. The direct.iso check
      // relies on it being sent there.
      response.set_header("Set-Cookie", "session=vendor-secret; Path=/");
      response.set_content("<html><body>vendor page</body></html>", "text/html");
    });
    vendor.Http().Get("/get/image.iso", [this](const httplib::Request&, httplib::Response& response) {
      // The redirect names the mirror under its localhost origin, so the download's final address
      // is on another site than the page that led to it.
      response.set_redirect(MirrorOrigin() + "/files/image.iso");
    });
    // The first ask is the engine's, the second the program's own: it is
    // refused, and the engine takes the download over.
    vendor.Http().Get("/refuse-once.iso", [this](const httplib::Request&, httplib::Response& response) {
      // The pre-increment numbers each ask: 1 is served, 2 gets a 403, and 3 onward are served
      // again. The test expects exactly 3 asks.
      if (++refuse_asked == 2) {
        response.status = 403;
        return;
      }
      response.set_content(image, "application/octet-stream");
    });
    // The route is registered for POST only, so a GET of the same path does not reach this
    // handler.
    vendor.Http().Post("/form.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(image, "application/octet-stream");
    });
    // The page submits its form as soon as it loads, so the download starts from a POST that no
    // click made.
    vendor.Http().Get("/form", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<html><body><form id='f' method='post' action='/form.iso'><input name='a' value='1'>"
          "</form><script>document.getElementById('f').submit();</script></body></html>",
          "text/html");
    });
    vendor.Http().Get("/direct.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(image, "application/octet-stream");
    });
    mirror.Http().Get("/files/image.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("ETag", "\"m1\"");
      response.set_content(image, "application/octet-stream");
    });
    // A page that leads to the file `to` by itself: it clicks a link to it
    // (how=link) or shows it in a frame (how=frame). Both hosts serve it.
    for (auto* server : {&vendor, &mirror}) {
      server->Http().Get("/lead", [](const httplib::Request& request, httplib::Response& response) {
        const std::string to = request.get_param_value("to");
        // how=frame embeds the address in an iframe. Any other value, including an empty one,
        // makes a link that a script clicks. The to value is inserted as given.
        const std::string body = request.get_param_value("how") == "frame"
                                     ? "<iframe src='" + to + "'></iframe>"
                                     : "<a id='l' href='" + to + "'>file</a><script>l.click();</script>";
        response.set_content("<html><body>" + body + "</body></html>", "text/html");
      });
      // The regex matches /case/<word>.iso, so each parameterised case asks for its own path. Its
      // requests can then be counted apart from those of the other cases.
      server->Http().Get(R"(/case/(\w+)\.iso)", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(image, "application/octet-stream");
      });
    }
    // The mirror's cookies, one of each SameSite kind.
    mirror.Http().Get("/cookies", [](const httplib::Request&, httplib::Response& response) {
      // The four cookies differ only in their SameSite attribute. Each is emplaced as its own
      // Set-Cookie header.
      for (const char* cookie : {"strict=1; Path=/; SameSite=Strict", "lax=1; Path=/; SameSite=Lax",
                                 "none=1; Path=/; SameSite=None", "unset=1; Path=/"}) {
        response.headers.emplace("Set-Cookie", cookie);
      }
      response.set_content("<html><body>cookies</body></html>", "text/html");
    });
    // Slow enough to be paused half-way.
    mirror.Http().Get("/files/slow.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("ETag", "\"s1\"");
      // The length is fixed up front. Each call sleeps 10 ms and then writes at most 32 KiB. For
      // 2097157 bytes that is 65 calls (64 full chunks and a 5-byte tail), so at least 650 ms of
      // sleeping. That is long enough to pause after 256 KiB, which takes 8 chunks.
      response.set_content_provider(image.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      // Returning false ends the response.
                                      if (stop_serving) return false;
                                      std::this_thread::sleep_for(10ms);
                                      return sink.write(image.data() + offset,
                                                        std::min<std::size_t>(length, 32 * 1024));
                                    });
    });
    // Sends a quarter, then holds the rest back until the test releases it.
    mirror.Http().Get("/files/held.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("ETag", "\"h1\"");
      response.set_content_provider(image.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      if (stop_serving) return false;
                                      // The limit is 2097157 / 4 = 524289. Chunks start at
                                      // multiples of 32768, so the chunk at 524288 is still
                                      // written. From offset 557056 on, the provider returns true
                                      // without writing, and the response stays open and stalls
                                      // until release_held is set.
                                      if (offset >= image.size() / 4 && !release_held) {
                                        std::this_thread::sleep_for(10ms);
                                        return true;
                                      }
                                      return sink.write(image.data() + offset,
                                                        std::min<std::size_t>(length, 32 * 1024));
                                    });
    });
    // The servers start only after every route is registered.
    vendor.Start();
    mirror.Start();
  }
  // Cookies do not tell ports apart: the mirror is reached under another
  // name for the same loopback address.
  std::string MirrorOrigin() const { return "http://localhost:" + std::to_string(mirror.Port()); }

  // stop_serving is set first, so any stalled provider returns false and the servers can stop.
  ~VendorFixture() {
    stop_serving = true;
    vendor.Stop();
    mirror.Stop();
  }

  // A window whose first page is the vendor's.
  void Open(test::EngineWindow& engine) {
    // The window's start-page origin is replaced by the vendor server, so the opening load comes
    // to this fixture. The 200 status line confirms that the load finished.
    engine.origins.linuxmint = vendor.Origin();
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }
};

// Waits up to 20 s for any download, takes the newest one, then waits up to 40 s for it to leave
// Running. It returns nullptr only when no download appeared. A download that is still running at
// the timeout is still returned, so callers check its state.
std::shared_ptr<downloads::DownloadItem> WaitForEnd(downloads::DownloadList& list) {
  if (!test::SpinUntil([&] { return !list.Items().empty(); }, 20s)) return nullptr;
  auto item = list.Items().back();
  test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 40s);
  return item;
}

// Copies the server's logged requests for one exact path, in the order they were logged.
std::vector<test::SeenRequest> RequestsFor(const test::LoopbackServer& server, const std::string& path) {
  std::vector<test::SeenRequest> found;
  for (const auto& request : server.Requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

TEST(OwnTransfers, AVendorLinkToAMirrorIsFetchedWithTheBrowsersCookiesRefererAndUserAgent) {
  VendorFixture f;
  test::EngineWindow engine;
  f.Open(engine);
  auto& browser = engine.Window().Browser();

  // The vendor's page links the file, which its server sends on to a mirror.
  browser.Navigate(f.vendor.Origin() + "/lead?to=/get/image.iso");
  // The /lead page clicks a link to /get/image.iso, which the vendor redirects to the mirror.
  auto item = WaitForEnd(engine.Downloads());
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
  // The final address is the mirror's, so the redirect was followed.
  EXPECT_EQ(item->ResponseUri(), f.MirrorOrigin() + "/files/image.iso");

  // The last ask at the mirror is the program's own (the engine asked first
  // and was stopped at the headers).
  ASSERT_TRUE(test::SpinUntil([&] { return RequestsFor(f.mirror, "/files/image.iso").size() >= 2; }, 5s));
  const auto ours = RequestsFor(f.mirror, "/files/image.iso").back();
  EXPECT_EQ(ours.Header("User-Agent"), kUserAgent);
  // The Referer is the vendor's origin with a trailing slash, not the whole /lead address, because
  // the file is on another site.
  EXPECT_EQ(ours.Header("Referer"), f.vendor.Origin() + "/") << "the page's origin alone: the mirror is another";
  EXPECT_EQ(ours.Header("Cookie").find("vendor-secret"), std::string::npos)
      << "the vendor's cookie stays home: " << ours.Header("Cookie");

  // A file from the vendor's own host gets the vendor's cookie.
  browser.Navigate(f.vendor.Origin() + "/direct.iso");
  // A count of exactly two tells the new download apart from the first one.
  ASSERT_TRUE(test::SpinUntil([&] { return engine.Downloads().Items().size() == 2; }, 20s));
  auto direct = engine.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return direct->State() != DownloadState::Running; }, 40s));
  ASSERT_EQ(direct->State(), DownloadState::Completed) << direct->FailureReason();
  ASSERT_TRUE(test::SpinUntil([&] { return RequestsFor(f.vendor, "/direct.iso").size() >= 2; }, 5s));
  const auto ours_direct = RequestsFor(f.vendor, "/direct.iso").back();
  EXPECT_EQ(ours_direct.Header("Accept"), "*/*") << "the program's own request";
  // The file is on the vendor's host, so the session cookie set by the first page goes with it.
  EXPECT_NE(ours_direct.Header("Cookie").find("session=vendor-secret"), std::string::npos)
      << ours_direct.Header("Cookie");
}

// How a download of the mirror's file was asked for, and which of the
// mirror's cookies (strict, lax, none, unset) a browser sends with it.
struct AskedFor {
  // The case's name. It also names the file path and the test instance.
  const char* label;
  bool page_on_the_mirror;  // the page is the file's own site; else the vendor's
  const char* how;          // "link", "frame", or "" for the program's own navigation
  // The cookie names expected on both requests, sorted and separated by spaces.
  std::string cookies;
  bool whole_page_address;  // the Referer is the page's whole address, not its origin
};
// Makes gtest print a case by its label instead of its bytes.
void PrintTo(const AskedFor& c, std::ostream* out) { *out << c.label; }

class RequestContextTest : public ::testing::TestWithParam<AskedFor> {};

// Splits a Cookie header at each ';', drops leading spaces, keeps the part before '=', sorts the
// names and joins them with spaces. For example, "unset=1; lax=1" gives "lax unset". An empty
// header gives "".
std::string CookieNames(const std::string& header) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < header.size();) {
    // A missing ';' yields npos, which is clamped to the end of the header so that the last pair
    // is taken.
    const auto end = std::min(header.find(';', at), header.size());
    std::string pair = header.substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    names.push_back(pair.substr(0, pair.find('=')));
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

TEST_P(RequestContextTest, TheProgramsRequestSaysWhatTheEnginesOwnSays) {
  const auto& c = GetParam();
  VendorFixture f;
  test::EngineWindow engine;
  f.Open(engine);
  auto& browser = engine.Window().Browser();
  // Loading the mirror's /cookies page first stores all four of its cookies.
  ASSERT_TRUE(engine.OpenPage(f.MirrorOrigin() + "/cookies"));
  const std::string path = std::string("/case/") + c.label + ".iso";
  const std::string file = f.MirrorOrigin() + path;
  const std::string page_origin = c.page_on_the_mirror ? f.MirrorOrigin() : f.vendor.Origin();
  const std::string page = page_origin + "/lead?how=" + c.how + "&to=" + file;
  // A non-empty how opens the leading page. An empty how first loads a vendor page and then
  // navigates straight to the file, with no link or frame involved.
  if (*c.how) {
    ASSERT_TRUE(engine.OpenPage(page));
  } else {
    ASSERT_TRUE(engine.OpenPage(f.vendor.Origin() + "/download.php"));
    browser.Navigate(file);
  }
  auto item = WaitForEnd(engine.Downloads());
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  // The engine's ask and the program's own both have to be logged before they can be compared.
  ASSERT_TRUE(test::SpinUntil([&] { return RequestsFor(f.mirror, path).size() >= 2; }, 5s));
  // The engine asked first and was stopped at the headers; then ours.
  const auto asked = RequestsFor(f.mirror, path);
  const auto& engines = asked.front();
  const auto& ours = asked.back();
  EXPECT_EQ(ours.Header("Accept"), "*/*") << "the program's own request";
  EXPECT_EQ(CookieNames(ours.Header("Cookie")), c.cookies);
  EXPECT_EQ(CookieNames(engines.Header("Cookie")), c.cookies) << "the engine agrees";
  // The Referer is empty for the program's own navigation. It is the whole page address when the
  // page is on the file's own site, and only the page's origin with a slash otherwise.
  const std::string referrer = !*c.how ? "" : c.whole_page_address ? page : page_origin + "/";
  EXPECT_EQ(ours.Header("Referer"), referrer);
  EXPECT_EQ(engines.Header("Referer"), referrer) << "the engine agrees";
}

// Each case names the cookies it expects. A link from another site drops the Strict cookie, and a
// frame from another site also drops the Lax one.
INSTANTIATE_TEST_SUITE_P(
    Downloads, RequestContextTest,
    ::testing::Values(AskedFor{"opened_by_the_program", false, "", "lax none strict unset", false},
                      AskedFor{"a_link_on_its_own_site", true, "link", "lax none strict unset", true},
                      AskedFor{"a_link_on_another_site", false, "link", "lax none unset", false},
                      AskedFor{"a_frame_on_another_site", false, "frame", "none unset", false}),
    [](const ::testing::TestParamInfo<AskedFor>& param_info) { return std::string(param_info.param.label); });

TEST(OwnTransfers, AFormsPostAndAFirstRefusalAreLeftToTheEngine) {
  VendorFixture f;
  test::EngineWindow engine;
  f.Open(engine);
  auto& browser = engine.Window().Browser();

  browser.Navigate(f.vendor.Origin() + "/form");
  auto posted = WaitForEnd(engine.Downloads());
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->State(), DownloadState::Completed) << posted->FailureReason();
  EXPECT_EQ(test::ReadFile(posted->TargetPath()), f.image);
  // The pause gives a late second POST time to arrive and be counted.
  test::SpinFor(300ms);
  // Exactly one request means the form was posted once, by the engine alone.
  EXPECT_EQ(RequestsFor(f.vendor, "/form.iso").size(), 1u) << "the form was sent once, by the engine";

  browser.Navigate(f.vendor.Origin() + "/refuse-once.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return engine.Downloads().Items().size() == 2; }, 20s));
  auto refused = engine.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return refused->State() != DownloadState::Running; }, 40s));
  ASSERT_EQ(refused->State(), DownloadState::Completed) << refused->FailureReason();
  EXPECT_EQ(test::ReadFile(refused->TargetPath()), f.image);
  // The count is 3: the engine's ask, the program's refused ask, and the engine's own download. A
  // fourth would mean the hand-back looped.
  EXPECT_EQ(f.refuse_asked.load(), 3) << "the engine's ask, ours (refused), the engine's download; no loop";
  EXPECT_EQ(engine.Downloads().Items().size(), 2u) << "one row for the handed-back download";
}

TEST(OwnTransfers, APausedDownloadIsListedAfterARestartAndResumesToTheWholeFile) {
  VendorFixture f;
  test::TempDir home;
  const fs::path downloads = home.path() / "Downloads";
  {
    // This first window lives only inside the block. Leaving the block closes it while its
    // download is paused.
    test::EngineWindow first(downloads);
    f.Open(first);
    auto& list = first.Window().Downloads();
    first.Window().Browser().Navigate(f.MirrorOrigin() + "/files/slow.iso");
    ASSERT_TRUE(test::SpinUntil([&] { return !list.Items().empty(); }, 20s));
    auto item = list.Items().back();
    // More than 256 KiB must arrive first, so that the paused download has partial data to keep.
    ASSERT_TRUE(test::SpinUntil([&] { return item->ReceivedBytes() > 256 * 1024; }, 20s));
    auto* row = first.Window().DownloadsWindow()->RowFor(item->Id());
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(test::SpinUntil([&] { return row->PauseButton.get_visible(); }, 5s));
    // The clicked signal is emitted directly, as a press of the row's Pause button would.
    g_signal_emit_by_name(row->PauseButton.gobj(), "clicked");
    ASSERT_TRUE(test::SpinUntil([&] { return item->State() == DownloadState::Paused; }, 10s));
  }
  // The program is started again over the same folder.
  test::EngineWindow second(downloads);
  // The second window opens over the same Downloads folder, so it reads what the first one left
  // there.
  f.Open(second);
  auto& list = second.Window().Downloads();
  ASSERT_TRUE(test::SpinUntil([&] { return !list.Items().empty(); }, 10s)) << "the unfinished download is listed";
  auto item = list.Items().front();
  EXPECT_EQ(item->State(), DownloadState::Paused);
  EXPECT_GT(item->ReceivedBytes(), 256u * 1024);
  // The download must be resumable: the mirror's route sends an ETag and a fixed length.
  ASSERT_TRUE(item->CanResume());
  item->Resume();
  ASSERT_TRUE(test::SpinUntil([&] { return item->State() == DownloadState::Completed; }, 60s))
      << item->FailureReason() << " / " << item->Note();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
  // The finished file has the plain name slow.iso in the same folder.
  EXPECT_EQ(item->TargetPath(), downloads / "slow.iso");
}

TEST(OwnTransfers, ASecondWindowOverTheSameFolderListsARunningDownloadAsInUseWithoutButtons) {
  VendorFixture f;
  test::TempDir home;
  const fs::path downloads = home.path() / "Downloads";
  // This window stays open for the whole test, so its download is still running when the second
  // window appears.
  test::EngineWindow first(downloads);
  f.Open(first);
  auto& first_list = first.Window().Downloads();
  first.Window().Browser().Navigate(f.MirrorOrigin() + "/files/held.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return !first_list.Items().empty(); }, 20s));
  auto running = first_list.Items().back();
  // Once a quarter has arrived, the held route stalls, so the first window's download stays
  // Running.
  ASSERT_TRUE(test::SpinUntil([&] { return running->ReceivedBytes() >= f.image.size() / 4; }, 20s));

  // The theme switch starts the new window before the old one closes.
  test::EngineWindow second(downloads);
  // The second window opens while the first one still owns the unfinished download.
  f.Open(second);
  auto& list = second.Window().Downloads();
  ASSERT_TRUE(test::SpinUntil([&] { return !list.Items().empty(); }, 10s));
  auto item = list.Items().front();
  second.Window().ShowDownloadsDialog();
  auto* row = second.Window().DownloadsWindow()->RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row->State.get_text()), "Paused: In use by another window of the program");
  EXPECT_FALSE(row->ResumeButton.get_visible());
  EXPECT_FALSE(row->PauseButton.get_visible());
  EXPECT_FALSE(row->CancelButton.get_visible()) << "its data is the other window's";
  EXPECT_EQ(running->State(), DownloadState::Running);

  // Once the first window pauses it, the second may go on with it.
  running->Pause();
  ASSERT_TRUE(test::SpinUntil([&] { return running->State() == DownloadState::Paused; }, 10s));
  ASSERT_TRUE(test::SpinUntil([&] { return row->ResumeButton.get_visible(); }, 10s)) << row->State.get_text();
  EXPECT_TRUE(row->CancelButton.get_visible());
}

}  // namespace
}  // namespace korvela::ui
