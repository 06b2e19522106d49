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
using browser::DownloadState;

struct VendorFixture {
  test::LoopbackServer vendor;  // the vendor's pages: 127.0.0.1
  test::LoopbackServer mirror;  // where its links lead: another host, "localhost"
  std::string image = test::RandomBytes(2 * 1024 * 1024 + 5, 21);
  std::atomic<int> refuse_asked{0};
  std::atomic<bool> stop_serving{false};
  std::atomic<bool> release_held{false};

  VendorFixture() {
    vendor.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Set-Cookie", "session=vendor-secret; Path=/");
      response.set_content("<html><body>vendor page</body></html>", "text/html");
    });
    vendor.Http().Get("/get/image.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(MirrorOrigin() + "/files/image.iso");
    });
    // The first ask is the engine's, the second the program's own: it is
    // refused, and the engine takes the download over.
    vendor.Http().Get("/refuse-once.iso", [this](const httplib::Request&, httplib::Response& response) {
      if (++refuse_asked == 2) {
        response.status = 403;
        return;
      }
      response.set_content(image, "application/octet-stream");
    });
    vendor.Http().Post("/form.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(image, "application/octet-stream");
    });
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
    // Slow enough to be paused half-way.
    mirror.Http().Get("/files/slow.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("ETag", "\"s1\"");
      response.set_content_provider(image.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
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
                                      if (offset >= image.size() / 4 && !release_held) {
                                        std::this_thread::sleep_for(10ms);
                                        return true;
                                      }
                                      return sink.write(image.data() + offset,
                                                        std::min<std::size_t>(length, 32 * 1024));
                                    });
    });
    vendor.Start();
    mirror.Start();
  }
  // Cookies do not tell ports apart: the mirror is reached under another
  // name for the same loopback address.
  std::string MirrorOrigin() const { return "http://localhost:" + std::to_string(mirror.Port()); }

  ~VendorFixture() {
    stop_serving = true;
    vendor.Stop();
    mirror.Stop();
  }

  // A window whose first page is the vendor's.
  void Open(test::EngineWindow& engine) {
    engine.origins.linuxmint = vendor.Origin();
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }
};

std::shared_ptr<browser::DownloadItem> WaitForEnd(browser::DownloadList& list) {
  if (!test::SpinUntil([&] { return !list.Items().empty(); }, 20s)) return nullptr;
  auto item = list.Items().back();
  test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 40s);
  return item;
}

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

  browser.Navigate(f.vendor.Origin() + "/get/image.iso");
  auto item = WaitForEnd(browser.Downloads());
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
  EXPECT_EQ(item->ResponseUri(), f.MirrorOrigin() + "/files/image.iso");

  // The last ask at the mirror is the program's own (the engine asked first
  // and was stopped at the headers).
  ASSERT_TRUE(test::SpinUntil([&] { return RequestsFor(f.mirror, "/files/image.iso").size() >= 2; }, 5s));
  const auto ours = RequestsFor(f.mirror, "/files/image.iso").back();
  EXPECT_EQ(ours.Header("User-Agent"), kUserAgent);
  EXPECT_EQ(ours.Header("Referer"), f.vendor.Origin() + "/download.php");
  EXPECT_EQ(ours.Header("Cookie").find("vendor-secret"), std::string::npos)
      << "the vendor's cookie stays home: " << ours.Header("Cookie");

  // A file from the vendor's own host gets the vendor's cookie.
  browser.Navigate(f.vendor.Origin() + "/direct.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return browser.Downloads().Items().size() == 2; }, 20s));
  auto direct = browser.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return direct->State() != DownloadState::Running; }, 40s));
  ASSERT_EQ(direct->State(), DownloadState::Completed) << direct->FailureReason();
  ASSERT_TRUE(test::SpinUntil([&] { return RequestsFor(f.vendor, "/direct.iso").size() >= 2; }, 5s));
  const auto ours_direct = RequestsFor(f.vendor, "/direct.iso").back();
  EXPECT_EQ(ours_direct.Header("Accept"), "*/*") << "the program's own request";
  EXPECT_NE(ours_direct.Header("Cookie").find("session=vendor-secret"), std::string::npos)
      << ours_direct.Header("Cookie");
}

TEST(OwnTransfers, AFormsPostAndAFirstRefusalAreLeftToTheEngine) {
  VendorFixture f;
  test::EngineWindow engine;
  f.Open(engine);
  auto& browser = engine.Window().Browser();

  browser.Navigate(f.vendor.Origin() + "/form");
  auto posted = WaitForEnd(browser.Downloads());
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->State(), DownloadState::Completed) << posted->FailureReason();
  EXPECT_EQ(test::ReadFile(posted->TargetPath()), f.image);
  test::SpinFor(300ms);
  EXPECT_EQ(RequestsFor(f.vendor, "/form.iso").size(), 1u) << "the form was sent once, by the engine";

  browser.Navigate(f.vendor.Origin() + "/refuse-once.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return browser.Downloads().Items().size() == 2; }, 20s));
  auto refused = browser.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return refused->State() != DownloadState::Running; }, 40s));
  ASSERT_EQ(refused->State(), DownloadState::Completed) << refused->FailureReason();
  EXPECT_EQ(test::ReadFile(refused->TargetPath()), f.image);
  EXPECT_EQ(f.refuse_asked.load(), 3) << "the engine's ask, ours (refused), the engine's download; no loop";
  EXPECT_EQ(browser.Downloads().Items().size(), 2u) << "one row for the handed-back download";
}

TEST(OwnTransfers, APausedDownloadIsListedAfterARestartAndResumesToTheWholeFile) {
  VendorFixture f;
  test::TempDir home;
  const fs::path downloads = home.path() / "Downloads";
  {
    test::EngineWindow first(downloads);
    f.Open(first);
    auto& list = first.Window().Browser().Downloads();
    first.Window().Browser().Navigate(f.MirrorOrigin() + "/files/slow.iso");
    ASSERT_TRUE(test::SpinUntil([&] { return !list.Items().empty(); }, 20s));
    auto item = list.Items().back();
    ASSERT_TRUE(test::SpinUntil([&] { return item->ReceivedBytes() > 256 * 1024; }, 20s));
    auto* row = first.Window().DownloadsWindow()->RowFor(item->Id());
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(test::SpinUntil([&] { return row->PauseButton.get_visible(); }, 5s));
    g_signal_emit_by_name(row->PauseButton.gobj(), "clicked");
    ASSERT_TRUE(test::SpinUntil([&] { return item->State() == DownloadState::Paused; }, 10s));
  }
  // The program is started again over the same folder.
  test::EngineWindow second(downloads);
  f.Open(second);
  auto& list = second.Window().Browser().Downloads();
  ASSERT_TRUE(test::SpinUntil([&] { return !list.Items().empty(); }, 10s)) << "the unfinished download is listed";
  auto item = list.Items().front();
  EXPECT_EQ(item->State(), DownloadState::Paused);
  EXPECT_GT(item->ReceivedBytes(), 256u * 1024);
  ASSERT_TRUE(item->CanResume());
  item->Resume();
  ASSERT_TRUE(test::SpinUntil([&] { return item->State() == DownloadState::Completed; }, 60s))
      << item->FailureReason() << " / " << item->Note();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
  EXPECT_EQ(item->TargetPath(), downloads / "slow.iso");
}

TEST(OwnTransfers, ASecondWindowOverTheSameFolderListsARunningDownloadAsInUseWithoutButtons) {
  VendorFixture f;
  test::TempDir home;
  const fs::path downloads = home.path() / "Downloads";
  test::EngineWindow first(downloads);
  f.Open(first);
  auto& first_list = first.Window().Browser().Downloads();
  first.Window().Browser().Navigate(f.MirrorOrigin() + "/files/held.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return !first_list.Items().empty(); }, 20s));
  auto running = first_list.Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return running->ReceivedBytes() >= f.image.size() / 4; }, 20s));

  // The theme switch starts the new window before the old one closes.
  test::EngineWindow second(downloads);
  f.Open(second);
  auto& list = second.Window().Browser().Downloads();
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
