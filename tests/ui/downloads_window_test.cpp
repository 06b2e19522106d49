// Downloads through the real engine from loopback servers: where files land,
// what happens on clashes, failures and cancellation, and what the dialog
// shows of it.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "downloads/inflight_folder.h"
#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"
#include "ui/downloads_dialog.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using downloads::DownloadState;

using test::RandomBytes;

void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

std::string PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What is in the folder; the private in-flight folder is looked into, so an
// unfinished file there shows as ".korvela-partial/NAME" and an empty one
// not at all.
std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename() == downloads::kInFlightFolderName && entry.is_directory() && !entry.is_symlink()) {
      for (const auto& inner : fs::directory_iterator(entry.path(), error)) {
        files.push_back(entry.path().filename() / inner.path().filename());
      }
      continue;
    }
    files.push_back(entry.path().filename());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A server that answers every request with exactly the bytes it is given,
// whatever HTTP says they should be. (The engine asks first; the program's
// own transfer then asks again.)
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = listener_.Accept();
        if (connection < 0) return;
        char request[4096];
        [[maybe_unused]] auto got = read(connection, request, sizeof request);
        [[maybe_unused]] auto sent = write(connection, answer_.data(), answer_.size());
        shutdown(connection, SHUT_RDWR);
        close(connection);
      }
    });
  }
  ~RawServer() {
    listener_.Shutdown();
    thread_.join();
  }
  std::string Origin() const { return listener_.Origin(); }

 private:
  std::string answer_;
  test::LoopbackListener listener_;
  std::thread thread_;
};

struct DownloadFixture {
  std::atomic<bool> stop_serving{false};
  test::LoopbackServer server;
  std::string image = RandomBytes(3 * 1024 * 1024 + 17, 7);
  std::string other_image = RandomBytes(512 * 1024, 11);
  test::EngineWindow engine;

  DownloadFixture() {
    server.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>first</body></html>", "text/html");
    });
    server.Http().Get("/files/image.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(image, "application/octet-stream");
    });
    server.Http().Get("/files/again/image.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(other_image, "application/octet-stream");
    });
    // A whole request gets 60 % of the image, then the connection drops;
    // a ranged request gets the rest.
    server.Http().Get("/files/dropped.iso", [this](const httplib::Request& request, httplib::Response& response) {
      if (request.has_header("Range")) {
        response.set_header("ETag", "\"v1\"");
        response.set_content(image, "application/octet-stream");
        return;
      }
      response.set_header("ETag", "\"v1\"");
      response.set_content_provider(image.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= image.size() * 6 / 10) return false;
                                      return sink.write(image.data() + offset, 64 * 1024);
                                    });
    });
    // A whole request gets a quarter, then nothing until the client gives
    // up; a ranged request gets the rest.
    server.Http().Get("/files/stalled.iso", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_header("ETag", "\"v1\"");
      if (request.has_header("Range")) {
        response.set_content(image, "application/octet-stream");
        return;
      }
      response.set_content_provider(image.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset < 256 * 1024) return sink.write(image.data() + offset, 64 * 1024);
                                      while (!stop_serving && sink.is_writable()) std::this_thread::sleep_for(20ms);
                                      return false;
                                    });
    });
    // A long, slow download that can be cancelled while it runs.
    server.Http().Get("/files/slow.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(64 * 1024 * 1024, "application/octet-stream",
                                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(20ms);
                                      sink.write(image.data() + offset % (1024 * 1024), 16 * 1024);
                                      return true;
                                    });
    });
    server.Http().Get("/attachment", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=\"" + request.get_param_value("name") + "\"");
      response.set_content("<html>a page kept as a file</html>",
                           request.has_param("html") ? "text/html" : "application/octet-stream");
    });
    server.Http().Get("/framed", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body><iframe src='/files/image.iso'></iframe></body></html>", "text/html");
    });
    server.Http().Get(R"(/db/.*)", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(other_image, "application/octet-stream");
    });
    server.Start();
    engine.origins.linuxmint = server.Origin();
    engine.origins.office_cdn = server.Origin();
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }

  // The handlers read the images, which are destroyed before the server: stop
  // it first so that no slow download is still being served from them.
  ~DownloadFixture() {
    stop_serving = true;
    server.Stop();
  }

  downloads::DownloadList& Downloads() { return engine.Window().Downloads(); }

  // Starts a download and waits until it has ended.
  std::shared_ptr<downloads::DownloadItem> Download(const std::string& path) {
    const std::size_t before = Downloads().Items().size();
    engine.Window().Browser().Navigate(server.Origin() + path);
    EXPECT_TRUE(test::SpinUntil([&] { return Downloads().Items().size() > before; }, 20s)) << path;
    if (Downloads().Items().size() <= before) return nullptr;
    auto item = Downloads().Items().back();
    EXPECT_TRUE(test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 30s)) << path;
    return item;
  }
};

TEST(Downloads, AFileArrivesByteForByteUnderItsNameAndTheDialogShowsIt) {
  DownloadFixture f;
  auto item = f.Download("/files/image.iso");
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(item->TargetPath(), f.engine.DownloadFolder() / "image.iso");
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
  EXPECT_EQ(FilesIn(f.engine.DownloadFolder()), std::vector<fs::path>{"image.iso"}) << "no partial file is left";
  EXPECT_EQ(std::string(f.engine.Window().StatusPanel0.get_text()).rfind("Navigat", 0), 0u)
      << "the status bar only shows navigation texts";

  // The dialog came up by itself and its row shows the finished download.
  auto* dialog = f.engine.Window().DownloadsWindow();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->get_visible());
  test::SpinFor(100ms);
  auto* row = dialog->RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row->Name.get_text()), "image.iso");
  EXPECT_EQ(std::string(row->State.get_text()), "Completed");
  EXPECT_DOUBLE_EQ(row->Progress.get_fraction(), 1.0);
  EXPECT_EQ(std::string(row->Bytes.get_text()), "3.1 MB of 3.1 MB");
  EXPECT_FALSE(row->CancelButton.get_visible());
  EXPECT_TRUE(row->OpenButton.get_visible());
  EXPECT_TRUE(row->ShowFolderButton.get_visible());

  Click(row->ShowFolderButton);
  ASSERT_EQ(f.engine.desktop.opened.size(), 1u);
  EXPECT_EQ(f.engine.desktop.opened[0], "file://" + f.engine.DownloadFolder().string());
}

TEST(Downloads, ASecondFileWithTheSameNameGetsANewNameAndTheFirstIsKept) {
  DownloadFixture f;
  auto first = f.Download("/files/image.iso");
  auto second = f.Download("/files/again/image.iso");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(second->State(), DownloadState::Completed) << second->FailureReason();
  EXPECT_EQ(second->TargetPath(), f.engine.DownloadFolder() / "image (1).iso");
  EXPECT_EQ(test::ReadFile(f.engine.DownloadFolder() / "image.iso"), f.image);
  EXPECT_EQ(test::ReadFile(second->TargetPath()), f.other_image);
}

std::size_t RangedRequests(const test::LoopbackServer& server, const std::string& path) {
  std::size_t count = 0;
  for (const auto& request : server.Requests()) count += request.path == path && !request.Header("Range").empty();
  return count;
}

TEST(Downloads, ADroppedConnectionIsResumedWithOneRangedRequestAndTheFileIsWhole) {
  DownloadFixture f;
  auto item = f.Download("/files/dropped.iso");
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason() << " / " << item->Note();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
  // The server notes a request once it has answered it.
  EXPECT_TRUE(test::SpinUntil([&] { return RangedRequests(f.server, "/files/dropped.iso") == 1; }, 5s));
  test::SpinFor(200ms);
  EXPECT_EQ(RangedRequests(f.server, "/files/dropped.iso"), 1u);
  EXPECT_EQ(FilesIn(f.engine.DownloadFolder()), std::vector<fs::path>{"dropped.iso"}) << "no part or state file left";
}

// The state line of a running row: a note on what goes on now wins; the
// connections and mirrors follow "Downloading" while nothing else needs
// saying, and a paused row does not name them.
TEST(Downloads, TheStateLineNamesTheSourcesOnlyWhileNothingElseNeedsSaying) {
  struct Case {
    const char* note;
    const char* sources;
    bool paused;
    const char* shown;
  };
  const Case cases[] = {
      {"", "", false, "Downloading"},
      {"", "4 connections, 2 mirrors", false, "Downloading: 4 connections, 2 mirrors"},
      {"Reconnecting (try 2)...", "4 connections", false, "Reconnecting (try 2)..."},
      {"", "4 connections", true, "Paused"},
  };
  for (const auto& c : cases) {
    downloads::DownloadItem item(1, "https://vendor.example/image.iso");
    item.MarkRunning();
    item.SetNote(c.note);
    item.SetSources(c.sources);
    if (c.paused) item.MarkPaused();
    EXPECT_EQ(ui::DownloadStateText(item), c.shown) << c.note << " / " << c.sources;
  }
}

TEST(Downloads, CancelStopsARunningDownloadAndRemovesItsData) {
  DownloadFixture f;
  f.engine.Window().Browser().Navigate(f.server.Origin() + "/files/slow.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return !f.Downloads().Items().empty(); }, 20s));
  auto item = f.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return item->ReceivedBytes() > 256 * 1024; }, 20s));
  test::SpinFor(2 * downloads::DownloadList::kProgressInterval);

  // While it runs the row shows its progress and offers Cancel only.
  auto* row = f.engine.Window().DownloadsWindow()->RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row->State.get_text()), "Downloading");
  EXPECT_GT(row->Progress.get_fraction(), 0.0);
  EXPECT_LT(row->Progress.get_fraction(), 1.0);
  EXPECT_NE(std::string(row->Bytes.get_text()).find(" of 67.1 MB"), std::string::npos) << row->Bytes.get_text();
  EXPECT_TRUE(row->CancelButton.get_visible());
  EXPECT_FALSE(row->OpenButton.get_visible());

  Click(row->CancelButton);
  ASSERT_TRUE(test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 20s));
  EXPECT_EQ(item->State(), DownloadState::Cancelled);
  EXPECT_TRUE(test::SpinUntil([&] { return FilesIn(f.engine.DownloadFolder()).empty(); }, 5s));
  EXPECT_EQ(std::string(row->State.get_text()), "Cancelled");
  EXPECT_FALSE(row->CancelButton.get_visible());
}

struct NameCase {
  const char* label;
  const char* suggested;
  const char* saved;  // empty: check only that it stays inside the folder
};

class HostileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostileNameTest, StaysInsideTheDownloadFolder) {
  DownloadFixture f;
  const auto& c = GetParam();
  auto item = f.Download("/attachment?name=" + PercentEncode(c.suggested));
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(item->TargetPath().parent_path(), f.engine.DownloadFolder());
  EXPECT_LE(item->TargetPath().filename().string().size(), 200u);
  if (*c.saved) {
    EXPECT_EQ(item->TargetPath().filename().string(), c.saved);
  }
  EXPECT_EQ(FilesIn(f.engine.DownloadFolder()).size(), 1u);
  EXPECT_EQ(FilesIn(f.engine.DownloadFolder().parent_path()).size(), 2u) << "nothing was written beside the folder";
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         ::testing::Values(NameCase{"ParentFolders", "../../x", "x"},
                                           NameCase{"HiddenFile", ".bashrc", "bashrc"},
                                           NameCase{"BackslashPath", "..\\..\\y.iso", "y.iso"}),
                         [](const ::testing::TestParamInfo<NameCase>& param_info) { return param_info.param.label; });

TEST(Downloads, AVeryLongSuggestedNameIsShortened) {
  DownloadFixture f;
  const std::string name = std::string(300, 'a') + ".iso";
  auto item = f.Download("/attachment?name=" + name);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  const std::string saved = item->TargetPath().filename().string();
  EXPECT_EQ(item->TargetPath().parent_path(), f.engine.DownloadFolder());
  EXPECT_LE(saved.size(), 200u);
  EXPECT_EQ(saved.substr(saved.size() - 4), ".iso");
}

TEST(Downloads, APageMarkedAsAnAttachmentIsSavedInsteadOfShown) {
  DownloadFixture f;
  auto item = f.Download("/attachment?html=1&name=notes.html");
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(item->TargetPath(), f.engine.DownloadFolder() / "notes.html");
  EXPECT_EQ(test::ReadFile(item->TargetPath()), "<html>a page kept as a file</html>");
}

TEST(Downloads, AFileOpenedInAFrameIsDownloadedToo) {
  DownloadFixture f;
  f.engine.Window().Browser().Navigate(f.server.Origin() + "/framed");
  ASSERT_TRUE(test::SpinUntil([&] { return !f.Downloads().Items().empty(); }, 20s));
  auto item = f.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 20s));
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
}

TEST(Downloads, ExtraBytesBeyondTheAnnouncedLengthAreNotSaved) {
  DownloadFixture f;
  const std::string body = RandomBytes(4000, 3);
  RawServer raw(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n"
      "Connection: close\r\n\r\n" +
      body);
  const std::size_t before = f.Downloads().Items().size();
  f.engine.Window().Browser().Navigate(raw.Origin() + "/extra.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return f.Downloads().Items().size() > before; }, 20s));
  auto item = f.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 20s));
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), body.substr(0, 1000));
}

TEST(Downloads, AFolderThatCannotBeCreatedGivesAFailedDownload) {
  DownloadFixture f;
  // A regular file where a folder should be stops even root.
  const fs::path blocker = f.engine.DownloadFolder().parent_path() / "blocker";
  test::WriteFile(blocker, "not a folder");
  f.Downloads().SetFolder(blocker / "Downloads");
  auto item = f.Download("/files/image.iso");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->State(), DownloadState::Failed);
  EXPECT_FALSE(item->FailureReason().empty());
  EXPECT_EQ(test::ReadFile(blocker), "not a folder");
  // The window comes up once the GUI thread is free, after the download.
  ASSERT_TRUE(test::SpinUntil([&] { return f.engine.Window().DownloadsWindow() != nullptr; }, 5s));
  auto* row = f.engine.Window().DownloadsWindow()->RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row->State.get_text()), "Failed: " + item->FailureReason());
}

TEST(Downloads, AServerThatStopsSendingIsAskedAgainForTheRest) {
  DownloadFixture f;
  f.Downloads().SetStallTimeout(2s);
  auto item = f.Download("/files/stalled.iso");
  ASSERT_TRUE(item);
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason() << " / " << item->Note();
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.image);
  EXPECT_TRUE(test::SpinUntil([&] { return RangedRequests(f.server, "/files/stalled.iso") == 1; }, 5s));
}

// A download folder on a small tmpfs of its own: full after 1 MiB, or
// mounted read-only, which stops root too. Mounting needs root.
class SmallFolder {
 public:
  SmallFolder(const fs::path& where, const char* options) : path_(where) {
    fs::create_directories(path_);
    mounted_ = geteuid() == 0 && mount("korvela-test", path_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallFolder() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

struct FolderCase {
  const char* name;
  const char* options;
  // A full folder is found before the first byte (the size is announced):
  // the download waits, paused, for the user to make room.
  bool paused;
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class FolderFaultTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderFaultTest, FailsClearlyAndLeavesNothingBehind) {
  DownloadFixture f;
  const fs::path folder = f.engine.DownloadFolder().parent_path() / "small";
  SmallFolder small(folder, GetParam().options);
  if (!small.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  f.Downloads().SetFolder(folder);
  auto item = f.Download("/files/image.iso");  // 3 MiB
  ASSERT_TRUE(item);
  ASSERT_TRUE(test::SpinUntil([&] { return f.engine.Window().DownloadsWindow() != nullptr; }, 5s));
  auto* row = f.engine.Window().DownloadsWindow()->RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  if (GetParam().paused) {
    EXPECT_EQ(item->State(), DownloadState::Paused);
    EXPECT_EQ(std::string(row->State.get_text()), "Paused: Not enough free space: 3.1 MB needed, 1.0 MB free");
  } else {
    EXPECT_EQ(item->State(), DownloadState::Failed);
    EXPECT_FALSE(item->FailureReason().empty());
    EXPECT_EQ(std::string(row->State.get_text()), "Failed: " + item->FailureReason());
  }
  EXPECT_TRUE(test::SpinUntil([&] { return FilesIn(folder).empty(); }, 5s))
      << "left behind: " << (FilesIn(folder).empty() ? "" : FilesIn(folder)[0].string());

  // The window still works: the next download into a good folder completes.
  f.Downloads().SetFolder(f.engine.DownloadFolder());
  auto next = f.Download("/files/again/image.iso");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->State(), DownloadState::Completed) << next->FailureReason();
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderFaultTest,
                         ::testing::Values(FolderCase{"Full", "size=1m", true},
                                           FolderCase{"ReadOnly", "ro,size=1m", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Downloads, ADirectImageEntryOfTheCatalogueDownloadsAtOnce) {
  DownloadFixture f;
  f.engine.Window().VSTFocusChanged(catalogue::CatalogueNode(5));  // Office 2021 Pro Plus
  ASSERT_TRUE(test::SpinUntil([&] { return !f.Downloads().Items().empty(); }, 20s));
  auto item = f.Downloads().Items().back();
  ASSERT_TRUE(test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 20s));
  ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_EQ(item->TargetPath().filename(), "ProPlus2021Retail.img");
  EXPECT_EQ(test::ReadFile(item->TargetPath()), f.other_image);
}

TEST(Downloads, TheDownloadButtonOpensTheDialog) {
  DownloadFixture f;
  EXPECT_EQ(f.engine.Window().DownloadsWindow(), nullptr);
  Click(f.engine.Window().BitBtn3);
  ASSERT_NE(f.engine.Window().DownloadsWindow(), nullptr);
  EXPECT_TRUE(f.engine.Window().DownloadsWindow()->get_visible());
  EXPECT_EQ(f.engine.Window().DownloadsWindow()->RowCount(), 0u);
}

// The program was killed half-way through a download: its part and state
// file are in the download folder's in-flight folder when the program starts
// again. The downloads window comes up with the main window, as it does when
// a download starts, and its row continues the download.
TEST(Downloads, AnUnfinishedDownloadOfAnEarlierRunOpensTheDialogAtStartUp) {
  const std::string image = RandomBytes(2 * 1024 * 1024 + 33, 17);
  test::LoopbackServer server;
  server.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>first</body></html>", "text/html");
  });
  server.Http().Get("/files/image.iso", [&image](const httplib::Request&, httplib::Response& response) {
    response.set_header("ETag", "\"v1\"");
    response.set_content(image, "application/octet-stream");
  });
  server.Start();

  test::TempDir home;
  const fs::path downloads = home.path() / "Downloads";
  std::string error;
  const auto folder = downloads::InFlightFolder::Open(downloads, error);
  ASSERT_TRUE(folder) << error;
  const std::size_t kept = image.size() * 4 / 10;
  test::WriteFile(folder->Path() / "image.iso.part", image.substr(0, kept));
  transfer::TransferState state;
  state.address = server.Origin() + "/files/image.iso";
  state.final_address = state.address;
  state.referer = server.Origin() + "/download.php";
  state.suggested_name = "image.iso";
  state.etag = "\"v1\"";
  state.total = image.size();
  state.vouched = kept;
  test::WriteFile(folder->Path() / transfer::StateNameFor("image.iso.part"), transfer::FormatState(state));

  test::EngineWindow engine(downloads);
  engine.origins.linuxmint = server.Origin();
  engine.Show();
  ASSERT_TRUE(test::SpinUntil(
      [&] {
        auto* dialog = engine.Window().DownloadsWindow();
        return dialog && dialog->get_visible();
      },
      10s))
      << "the downloads window stayed closed";
  auto* dialog = engine.Window().DownloadsWindow();
  EXPECT_EQ(dialog->get_transient_for(), &engine.Window());
  EXPECT_TRUE(engine.Window().get_visible());
  auto& list = engine.Window().Downloads();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  auto* row = dialog->RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(std::string(row->State.get_text()), std::string("Paused: ") + transfer::kRestoredNote);
  EXPECT_EQ(item->ReceivedBytes(), kept);
  ASSERT_TRUE(row->ResumeButton.get_visible());

  Click(row->ResumeButton);
  ASSERT_TRUE(test::SpinUntil([&] { return item->State() == DownloadState::Completed; }, 30s))
      << item->FailureReason() << " / " << item->Note();
  EXPECT_EQ(test::ReadFile(downloads / "image.iso"), image);
}

}  // namespace
}  // namespace korvela::ui
