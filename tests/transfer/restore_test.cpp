// Unfinished downloads across restarts of the program: what is left in the
// in-flight folder, what the next run lists, and which state files it
// refuses to follow.

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/random_bytes.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"
#include "transfer_test_server.h"
#include "kill_helper_process.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadList;
using downloads::DownloadState;
namespace fs = std::filesystem;

class TransferRestoreTest : public TransferFixture {
 protected:
  TransferRestoreTest() {
    std::string error;
    downloads::InFlightFolder::Open(downloads, error);
  }

  // An unfinished download as an earlier run leaves it.
  void WriteUnfinished(const std::string& part, std::uint64_t vouched, const std::string& etag = "\"v1\"",
                       const std::string& address = "http://127.0.0.1:1/pub/image.iso") {
    test::WriteFile(InFlight() / "image.iso.part", part);
    TransferState state;
    state.address = address;
    state.final_address = address;
    state.referer = "http://vendor.example/download.html";
    state.suggested_name = "image.iso";
    state.etag = etag;
    state.total = image.size();
    state.vouched = vouched;
    test::WriteFile(InFlight() / "image.iso.part.state", FormatState(state));
  }

  std::string image = test::RandomBytes(2 * 1024 * 1024 + 123, 9);
  std::size_t cut = image.size() * 6 / 10;
};

TEST_F(TransferRestoreTest, TheNextRunListsTheUnfinishedDownloadPausedAndResumeCompletesIt) {
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (index == 0) reply.stall_after = cut;
    return reply;
  });
  // The address carries credentials and the session a cookie: neither may
  // be kept on the disk.
  auto request = Request("http://someone:hunter2@127.0.0.1:" + std::to_string(server.Port()) + "/pub/image.iso");
  request.cookies = {"127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tsecret-cookie-value"};
  {
    auto manager = Manager();
    auto item = manager->Start(request, nullptr);
    // The engine reads the page once the download has started. Its text
    // says who is signed in; a link carries a password.
    downloads::PageSnapshot page;
    page.address = "https://vendor.example/download.html";
    page.text = "Signed in as someone@example.com";
    page.links = {"https://vendor.example/SHA256SUMS", "javascript:void(0)", "mailto:someone@example.com",
                  "https://someone:hunter2@vendor.example/members/image.iso.sha256"};
    item->SetPage(page);
    ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() >= cut; }));
    // The program ends while the transfer runs.
  }
  EXPECT_EQ(InFlightNames(), (std::vector<std::string>{"image.iso.part", "image.iso.part.state"}));
  EXPECT_EQ(fs::file_size(InFlight() / "image.iso.part"), cut);
  const std::string state_text = test::ReadFile(InFlight() / "image.iso.part.state");
  EXPECT_EQ(state_text.find("secret-cookie-value"), std::string::npos);
  EXPECT_EQ(state_text.find("hunter2"), std::string::npos);
  EXPECT_EQ(state_text.find("someone"), std::string::npos);
  EXPECT_EQ(state_text.find("Signed in"), std::string::npos) << "the page's text is not kept";
  EXPECT_EQ(state_text.find("javascript:"), std::string::npos);

  // The next run.
  DownloadList next_list(downloads);
  TransferManager next(next_list, tasks.Poster(), options);
  next.RestoreUnfinished();
  ASSERT_EQ(next_list.Items().size(), 1u);
  auto restored = next_list.Items().front();
  EXPECT_EQ(restored->State(), DownloadState::Paused);
  EXPECT_EQ(restored->Note(), kRestoredNote);
  EXPECT_TRUE(restored->CanResume());
  EXPECT_EQ(restored->ReceivedBytes(), cut);
  EXPECT_EQ(restored->TotalBytes(), image.size());
  EXPECT_EQ(restored->SuggestedName(), "image.iso");
  EXPECT_EQ(restored->TargetPath(), downloads / "image.iso");
  EXPECT_EQ(restored->WritingPath(), InFlight() / "image.iso.part");
  // The checksum check of the restored download has the page to go by.
  ASSERT_TRUE(restored->Page().has_value());
  EXPECT_EQ(restored->Page()->address, "https://vendor.example/download.html");
  EXPECT_EQ(restored->Page()->text, "");
  EXPECT_EQ(restored->Page()->links, (std::vector<std::string>{"https://vendor.example/SHA256SUMS",
                                                               "https://vendor.example/members/image.iso.sha256"}));

  restored->Resume();
  ASSERT_TRUE(WaitFor(restored, DownloadState::Completed)) << restored->Note() << restored->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(requests[1].Header("Referer"), "http://vendor.example/") << "the page's origin, kept across the restart";
  EXPECT_TRUE(InFlightNames().empty());
}

TEST_F(TransferRestoreTest, AProgramKilledMidTransferLeavesAPartThatResumesToTheServersFile) {
  // About four seconds of data, so that the worker has vouched for some of
  // it in its state file before it is killed.
  ScriptedServer server([&](const test::SeenRequest& request, int) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (request.Header("Range").empty()) {
      reply.piece = 16 * 1024;
      reply.pause = std::chrono::milliseconds(30);
    }
    return reply;
  });
  const std::string address = server.Origin() + "/image.iso";
  const std::string folder = downloads.string();
  test::KillHelperProcess helper({address, folder});
  ASSERT_TRUE(helper.Started());
  const auto vouched = [&]() -> std::uint64_t {
    std::string error;
    const auto in_flight = downloads::InFlightFolder::Open(downloads, error);
    const auto state = in_flight ? ReadState(*in_flight, "image.iso.part") : std::nullopt;
    return state ? state->vouched : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (vouched() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  helper.Kill();
  ASSERT_GT(vouched(), 0u) << "the helper never got so far";
  const auto part_size = fs::file_size(InFlight() / "image.iso.part");
  const auto trusted = vouched();
  EXPECT_LE(trusted, part_size);
  EXPECT_LT(part_size, image.size()) << "killed mid-transfer";

  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  EXPECT_EQ(item->ReceivedBytes(), trusted);
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=" + std::to_string(trusted) + "-");
}

// A part as a program killed mid-transfer may leave it, and where the next
// run must continue.
struct LeftPart {
  const char* name;
  std::size_t good_bytes;  // of the image, from its start
  std::size_t unvouched;   // bytes after them that the state does not vouch for
  bool whole;              // the part holds the whole image
};

const LeftPart kLeftParts[] = {
    {"OnlyWhatTheStateVouchesForIsTrusted", 1024 * 1024, 4096, false},
    {"AWholePartIsCompletedByTheServers416", 0, 0, true},
};

class TransferLeftPartTest : public TransferRestoreTest, public ::testing::WithParamInterface<LeftPart> {};

TEST_P(TransferLeftPartTest, ResumingGivesTheServersFile) {
  const auto& left = GetParam();
  const std::size_t good = left.whole ? image.size() : left.good_bytes;
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  WriteUnfinished(image.substr(0, good) + std::string(left.unvouched, '\0'), good, "\"v1\"",
                  server.Origin() + "/pub/image.iso");
  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  EXPECT_EQ(item->ReceivedBytes(), good);
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(good) + "-");
}

INSTANTIATE_TEST_SUITE_P(TransferLeftParts, TransferLeftPartTest, ::testing::ValuesIn(kLeftParts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// State files that this program did not write, or that would lead it out of
// the in-flight folder.
struct BadState {
  const char* name;
  std::function<void(const fs::path& in_flight, const fs::path& outside)> make;
};

const std::string kGoodState =
    "korvela-transfer 1\naddress=http://127.0.0.1:1/image.iso\nsuggested_name=image.iso\netag=\"v1\"\n"
    "total=2097275\nvouched=1000\n";

void WriteState(const fs::path& in_flight, const std::string& text) {
  test::WriteFile(in_flight / "image.iso.part", std::string(1000, 'p'));
  test::WriteFile(in_flight / "image.iso.part.state", text);
}

const BadState kBadStates[] = {
    {"Garbage", [](const fs::path& f, const fs::path&) { WriteState(f, test::RandomBytes(300, 3)); }},
    {"AnotherFormat", [](const fs::path& f, const fs::path&) { WriteState(f, "[download]\naddress=x\n"); }},
    {"CutShort",
     [](const fs::path& f, const fs::path&) { WriteState(f, kGoodState.substr(0, kGoodState.size() - 3)); }},
    {"NotAWebAddress",
     [](const fs::path& f, const fs::path&) {
       WriteState(f, "korvela-transfer 1\naddress=file:///etc/passwd\nsuggested_name=image.iso\nvouched=0\n");
     }},
    {"ANameWithAPath",
     [](const fs::path& f, const fs::path&) {
       WriteState(f, "korvela-transfer 1\naddress=http://127.0.0.1:1/x\nsuggested_name=../../x.iso\nvouched=0\n");
     }},
    {"MoreVouchedThanTheTotal",
     [](const fs::path& f, const fs::path&) {
       WriteState(f,
                  "korvela-transfer 1\naddress=http://127.0.0.1:1/x\nsuggested_name=x.iso\ntotal=10\n"
                  "vouched=1000\n");
     }},
    {"TheStateIsASymlink",
     [](const fs::path& f, const fs::path& outside) {
       test::WriteFile(f / "image.iso.part", std::string(1000, 'p'));
       test::WriteFile(outside / "planted.state", kGoodState);
       fs::create_symlink(outside / "planted.state", f / "image.iso.part.state");
     }},
    {"ThePartIsASymlink",
     [](const fs::path& f, const fs::path& outside) {
       test::WriteFile(outside / "victim", std::string(1000, 'v'));
       fs::create_symlink(outside / "victim", f / "image.iso.part");
       test::WriteFile(f / "image.iso.part.state", kGoodState);
     }},
};

class TransferBadStateTest : public TransferRestoreTest, public ::testing::WithParamInterface<BadState> {};

TEST_P(TransferBadStateTest, IsIgnoredAndNothingIsFollowedOrRemoved) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  GetParam().make(InFlight(), outside);
  const auto names_before = InFlightNames();
  const std::string victim_before = fs::exists(outside / "victim") ? test::ReadFile(outside / "victim") : "";

  auto manager = Manager();
  manager->RestoreUnfinished();
  EXPECT_TRUE(list.Items().empty());
  // A new download of the same name does not take it up either.
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);
  EXPECT_EQ(server.Requests().front().Header("Range"), "");
  EXPECT_EQ(InFlightNames(), names_before);
  if (!victim_before.empty()) {
    EXPECT_EQ(test::ReadFile(outside / "victim"), victim_before);
  }
}

INSTANTIATE_TEST_SUITE_P(TransferBadStates, TransferBadStateTest, ::testing::ValuesIn(kBadStates),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TransferRestoreTest, ANewDownloadOfTheSameFileContinuesTheUnfinishedPart) {
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  WriteUnfinished(image.substr(0, cut), cut, "\"v1\"", server.Origin() + "/pub/image.iso");
  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto restored = list.Items().front();

  // The user opened the vendor's page again: a fresh link to the same file.
  auto item = manager->Start(Request(server.Origin() + "/fresh-link/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << item->Note();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/fresh-link/image.iso");
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(restored->State(), DownloadState::Cancelled) << "the earlier row gave its part up";
  EXPECT_FALSE(restored->CanResume());
  EXPECT_TRUE(InFlightNames().empty());
}

TEST_F(TransferRestoreTest, APartFromAnotherHostIsNotContinuedNorNamedToThisOne) {
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  WriteUnfinished(image.substr(0, cut), cut, "\"v1\"", server.Origin("127.0.0.1") + "/pub/image.iso");
  const std::string state_before = test::ReadFile(InFlight() / "image.iso.part.state");
  auto manager = Manager();
  manager->RestoreUnfinished();
  auto restored = list.Items().front();

  // Same name, same server, but reached under another host name: as far as
  // anyone can tell, another site.
  auto item = manager->Start(Request(server.Origin("localhost") + "/pub/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << item->Note();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "") << "the other site is not told what the user is half-way through";
  EXPECT_EQ(requests[0].Header("If-Range"), "");
  EXPECT_EQ(restored->State(), DownloadState::Paused);
  EXPECT_TRUE(test::ReadFile(InFlight() / "image.iso.part") == image.substr(0, cut));
  EXPECT_EQ(test::ReadFile(InFlight() / "image.iso.part.state"), state_before);
}

TEST_F(TransferRestoreTest, ANewDownloadOfAnotherFileWithTheSameNameLeavesTheUnfinishedPartAlone) {
  const std::string other = test::RandomBytes(image.size(), 10);
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, other, "\"v2\""); });
  WriteUnfinished(image.substr(0, cut), cut, "\"v1\"", server.Origin() + "/pub/image.iso");
  const std::string state_before = test::ReadFile(InFlight() / "image.iso.part.state");
  auto manager = Manager();
  manager->RestoreUnfinished();
  auto restored = list.Items().front();

  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == other);
  EXPECT_NE(item->TargetPath(), restored->TargetPath());
  EXPECT_EQ(restored->State(), DownloadState::Paused);
  EXPECT_EQ(InFlightNames(), (std::vector<std::string>{"image.iso.part", "image.iso.part.state"}));
  EXPECT_TRUE(test::ReadFile(InFlight() / "image.iso.part") == image.substr(0, cut));
  EXPECT_EQ(test::ReadFile(InFlight() / "image.iso.part.state"), state_before);
}

TEST_F(TransferRestoreTest, ANewDownloadRefusedAtOnceGoesToTheEngineAndLeavesTheUnfinishedPartAlone) {
  ScriptedServer server([&](const test::SeenRequest&, int) { return StatusReply(403); });
  WriteUnfinished(image.substr(0, cut), cut, "\"v1\"", server.Origin() + "/pub/image.iso");
  auto manager = Manager();
  manager->RestoreUnfinished();
  auto restored = list.Items().front();
  int fallbacks = 0;
  auto item = manager->Start(Request(server.Origin() + "/members/image.iso"),
                             [&](const std::string&, std::shared_ptr<downloads::DownloadItem>) { ++fallbacks; });
  ASSERT_TRUE(tasks.RunUntil([&] { return fallbacks > 0; }));
  EXPECT_EQ(fallbacks, 1) << "the refusal came before any byte of this download";
  EXPECT_EQ(restored->State(), DownloadState::Paused);
  EXPECT_TRUE(test::ReadFile(InFlight() / "image.iso.part") == image.substr(0, cut));
  EXPECT_EQ(InFlightNames(), (std::vector<std::string>{"image.iso.part", "image.iso.part.state"}));
}

}  // namespace
}  // namespace korvela::transfer
