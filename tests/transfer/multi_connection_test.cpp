// Downloads of ours over several connections to one HTTPS server: the file
// is split between them where ranges work, the data is byte-identical at
// the end whatever the server does to the extra connections, a server that
// answers them badly is held to one connection with a note that says so,
// and a pause with several ranges in flight resumes every one of them. The
// claims follow the file's order, so little is left to hash when the last
// byte lands, and a slow sync holds up no other data.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/fault_server.h"
#include "support/random_bytes.h"
#include "transfer/part_file.h"
#include "transfer/part_sink.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"
#include "kill_helper_process.h"
#include "transfer_test_support.h"
#include "verify/digest.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
using verify::DigestHex;
using verify::HashAlgorithm;
namespace fs = std::filesystem;

constexpr std::size_t kImageBytes = 6 * 1024 * 1024 + 4321;

// Requests for the file that asked for a range not starting at byte 0.
int LaterRangeRequests(const test::FaultServer& server) {
  const auto requests = server.Requests();
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const test::SeenRequest& request) {
    const std::string range = request.Header("Range");
    return !range.empty() && range.rfind("bytes=0-", 0) != 0;
  }));
}

class MultiConnectionTest : public TransferFixture {
 protected:
  MultiConnectionTest() {
    // The file is small; the split is scaled down to it.
    options.split.min_remaining = 1024 * 1024;
    options.split.min_split = 256 * 1024;
  }

  std::string image = test::RandomBytes(kImageBytes, 77);
};

TEST_F(MultiConnectionTest, AServerHeldPerConnectionGetsSixAndTheFileIsWhole) {
  test::FaultPlan plan;
  plan.bytes_per_second = 2 * 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "nothing spliced, nothing missing";
  EXPECT_GE(server.MostConcurrent(), 6) << "up to six connections to one host";
  for (const auto& note : notes) EXPECT_EQ(note.find("7 connections"), std::string::npos) << note;
  EXPECT_NE(std::find(notes.begin(), notes.end(), "6 connections"), notes.end()) << "the row says how many";
  EXPECT_GE(LaterRangeRequests(server), 5);
  // The digests took the ranges of the other connections in order too.
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_EQ(InFlightNames(), std::vector<std::string>{});
}

// The row's bytes "from byte 0 on" are what a reader of the part (the check
// of a signature over the image) takes as the file's beginning: with four
// connections they must be the run from byte 0, not every byte in the part.
TEST_F(MultiConnectionTest, TheBytesFromByteZeroAreTheRunInThePartNotEveryConnectionsBytes) {
  test::FaultPlan plan;
  plan.bytes_per_second = 2 * 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  std::vector<std::string> wrong;
  std::uint64_t most = 0;
  auto watch = list.signal_changed().connect([&](const std::shared_ptr<downloads::DownloadItem>& item) {
    const auto contiguous = item->ContiguousBytes();
    if (item->State() != DownloadState::Running || item->WritingPath().empty() || contiguous == 0) return;
    most = std::max(most, contiguous);
    // The last bytes before that point, as the part holds them now.
    const std::uint64_t from = contiguous > 64 * 1024 ? contiguous - 64 * 1024 : 0;
    std::string bytes(static_cast<std::size_t>(contiguous - from), '\0');
    const int fd = ::open(item->WritingPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const auto got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
    ::close(fd);
    if (got != static_cast<ssize_t>(bytes.size()) || bytes != image.substr(from, bytes.size())) {
      wrong.push_back(std::to_string(contiguous) + " of " + std::to_string(item->ReceivedBytes()));
    }
  });
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  watch.disconnect();
  EXPECT_GE(LaterRangeRequests(server), 3);
  EXPECT_GT(most, 0u);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " reports, the first: " << (wrong.empty() ? "" : wrong.front());
  EXPECT_EQ(item->ContiguousBytes(), image.size());
}

// With four connections the run from byte 0 grows while the data comes:
// claims are short and handed out in file order, so at no moment is more
// than a few claims' worth ahead of it, waiting to be read back for the
// digests, and less still when the last byte lands. (With each new
// connection taking the second half of the largest range, 17 of these
// 24 MiB were ahead of it before the first connection's range ended.) The
// first connection's open-ended request is cut once, not over and over,
// and little is sent for nothing.
TEST_F(MultiConnectionTest, LittleIsLeftToHashWhenTheLastByteLands) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  options.split.claim_for = 250ms;
  options.split.max_claim = kMiB;
  const std::string big = test::RandomBytes(24 * kMiB + 1234, 78);
  std::mutex mutex;
  std::vector<DigestBacklog> backlogs;
  ObserveLastByte([&](const DigestBacklog& backlog) {
    std::lock_guard lock(mutex);
    backlogs.push_back(backlog);
  });
  struct Unobserve {
    ~Unobserve() { ObserveLastByte({}); }
  } unobserve;
  test::FaultPlan plan;
  plan.bytes_per_second = 2 * kMiB;
  test::FaultServer server("image.iso", big, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 60s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == big);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, big));
  EXPECT_GE(server.MostConcurrent(), 4);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(backlogs.size(), 1u);
    EXPECT_LE(backlogs.front().at_last_byte, 3 * options.split.max_claim) << "bytes hashed after the last byte";
    EXPECT_LE(backlogs.front().most, 4 * options.split.max_claim) << "bytes ahead of the run from byte 0";
  }
  const auto requests = server.Requests();
  const auto open_ended = std::count_if(requests.begin(), requests.end(), [](const test::SeenRequest& request) {
    const std::string range = request.Header("Range");
    return range.empty() || range.back() == '-';
  });
  EXPECT_EQ(open_ended, 1) << "only the first request is open-ended, and it is not asked again";
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) sent += server.SentFor(static_cast<int>(i));
  EXPECT_LE(sent - std::min<std::uint64_t>(sent, big.size()), 2 * kMiB) << "sent in " << requests.size() << " answers";
}

// A sync that takes long (a slow disk) holds up neither the download's other
// connections nor another download: the pump that every transfer shares
// goes on while it waits.
TEST_F(MultiConnectionTest, ASyncHeldUpStallsNoOtherData) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  // The first sync of a part waits until the test lets it go.
  BeforePartSync([&] {
    std::unique_lock lock(mutex);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
  });
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  struct Unhook {
    std::function<void()> release;
    ~Unhook() {
      release();
      BeforePartSync({});
    }
  } unhook{release};
  test::FaultPlan plan;
  plan.bytes_per_second = 384 * 1024;
  test::FaultServer first("image.iso", image, plan);
  test::FaultServer second("other.iso", image, plan);
  auto manager = Manager();
  auto one = manager->Start(Request(first.FileAddress(), "image.iso"), nullptr);
  auto other = manager->Start(Request(second.FileAddress(), "other.iso"), nullptr);
  ASSERT_TRUE(tasks.RunUntil(
      [&] {
        std::lock_guard lock(mutex);
        return held;
      },
      20s))
      << "no checkpoint came";
  const auto one_before = one->ReceivedBytes();
  const auto other_before = other->ReceivedBytes();
  EXPECT_TRUE(tasks.RunUntil(
      [&] {
        return one->ReceivedBytes() >= one_before + 512 * 1024 && other->ReceivedBytes() >= other_before + 512 * 1024;
      },
      20s))
      << "while the sync was held: " << one->ReceivedBytes() - one_before << " and "
      << other->ReceivedBytes() - other_before << " bytes";
  release();
  ASSERT_TRUE(WaitFor(one, DownloadState::Completed, 30s)) << one->FailureReason() << " / " << one->Note();
  ASSERT_TRUE(WaitFor(other, DownloadState::Completed, 30s)) << other->FailureReason() << " / " << other->Note();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_TRUE(test::ReadFile(downloads / "other.iso") == image);
  EXPECT_EQ(manager->Digest(one->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
}

// The last sync of a finished file is not made under the lock the window's
// thread takes to ask the transfer for something: asking for another
// digest while that sync is held up answers at once.
TEST_F(MultiConnectionTest, TheLastSyncHeldUpLeavesTheWindowFree) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  // The file is done before any checkpoint: the first sync of the part is
  // the one before it is placed.
  BeforePartSync([&] {
    std::unique_lock lock(mutex);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return released; });
    released = true;
  });
  struct Unhook {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Unhook() {
      {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
      }
      BeforePartSync({});
    }
  } unhook{mutex, changed, released};
  const std::string small = test::RandomBytes(512 * 1024, 79);
  test::FaultServer server("image.iso", small);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  {
    // Nothing comes to the window's thread while the sync is held.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
  }
  manager->Want(item->Id(), HashAlgorithm::Sha512);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(released) << "the window's thread waited for the sync";
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == small);
}

TEST_F(MultiConnectionTest, OneConnectionWhenTheSettingSaysSo) {
  options.split.connections_per_host = 1;
  test::FaultPlan plan;
  plan.bytes_per_second = 8 * 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(server.MostConcurrent(), 1);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(MultiConnectionTest, AFirstConnectionFastEnoughOnItsOwnIsLeftAlone) {
  options.split.enough_speed = 1024 * 1024;
  test::FaultPlan plan;
  plan.bytes_per_second = 8 * 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(server.MostConcurrent(), 1);
  EXPECT_EQ(server.Requests().size(), 1u) << "no range fetched ahead of a connection that is enough";
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
}

TEST_F(MultiConnectionTest, ASmallFileIsNotSplit) {
  options.split.min_remaining = 64ull * 1024 * 1024;
  test::FaultPlan plan;
  plan.bytes_per_second = 8 * 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(server.Requests().size(), 1u) << "less than the least that is split";
}

// Servers that answer the second connection badly: the first connection
// fetches the whole file, nothing of a bad answer is written, and the row
// says why the download stays on one connection.
struct BadServerCase {
  const char* name;
  void (*plan)(test::FaultPlan& plan);
  const char* note;
};

const BadServerCase kBadServers[] = {
    {"Busy503", [](test::FaultPlan& p) { p.busy_status = 503; }, "refuses more connections (HTTP 503)"},
    {"TooMany429", [](test::FaultPlan& p) { p.busy_status = 429; }, "refuses more connections (HTTP 429)"},
    {"IgnoresTheRange", [](test::FaultPlan& p) { p.ignore_range_after_first = true; }, "ignores ranges"},
    {"AnotherETagForALaterRange", [](test::FaultPlan& p) { p.later_etag = "\"v2\""; }, "another version"},
};

class BadSecondConnectionTest : public MultiConnectionTest, public ::testing::WithParamInterface<BadServerCase> {};

TEST_P(BadSecondConnectionTest, TheFileIsWholeOverOneConnectionAndTheRowSaysWhy) {
  test::FaultPlan plan;
  plan.bytes_per_second = 3 * 1024 * 1024;
  GetParam().plan(plan);
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  const bool said = std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
    return note.find("one connection") != std::string::npos && note.find(GetParam().note) != std::string::npos;
  });
  EXPECT_TRUE(said) << (notes.empty() ? std::string("no note") : notes.back());
  EXPECT_LE(LaterRangeRequests(server), 1) << "held to one connection after the first bad answer";
}

// A server that takes three connections at once and refuses a fourth
// (nginx's limit_conn answers 503, others 429): the three go on to the end
// rather than the download falling back to one.
class ConnectionLimitTest : public MultiConnectionTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectionLimitTest, TheConnectionsItTookGoOn) {
  // Short claims, so that many requests follow the refusal.
  options.split.claim_for = 100ms;
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.busy_status = GetParam();
  plan.busy_above = 3;
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_EQ(server.MostConcurrentAfterBusy(), 3) << "three at once after the refusal, never more";
  for (const auto& note : notes) EXPECT_EQ(note.find("one connection"), std::string::npos) << note;
}

INSTANTIATE_TEST_SUITE_P(Statuses, ConnectionLimitTest, ::testing::Values(429, 503));

INSTANTIATE_TEST_SUITE_P(BadServers, BadSecondConnectionTest, ::testing::ValuesIn(kBadServers),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MultiConnectionTest, APauseWithSeveralRangesInFlightResumesEveryOne) {
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return server.Active() >= 3; }, 10s)) << server.Active();
  ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() > 2 * 1024 * 1024; }, 15s));
  item->Pause();
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  const auto state = ParseState(test::ReadFile(InFlight() / "image.iso.part.state"));
  ASSERT_TRUE(state);
  const auto ranges = state->VouchedRanges();
  EXPECT_GE(ranges.Ranges().size(), 2u) << "the ranges of the other connections are kept";
  EXPECT_LT(ranges.Covered(), image.size());
  // What the state vouches for is the file's.
  const std::string part = test::ReadFile(InFlight() / "image.iso.part");
  for (const auto& range : ranges.Ranges()) {
    ASSERT_LE(range.end, part.size());
    EXPECT_TRUE(part.compare(range.first, range.Size(), image, range.first, range.Size()) == 0)
        << range.first << "-" << range.end;
  }
  const std::size_t before = server.Requests().size();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  // No byte that was kept was asked for again.
  for (std::size_t i = before; i < server.Requests().size(); ++i) {
    const std::string range = server.Requests()[i].Header("Range");
    ASSERT_FALSE(range.empty());
    const auto first = std::stoull(range.substr(6));
    EXPECT_FALSE(ranges.Contains(first, first + 1)) << range;
  }
}

// A mirror that the first answer's Link header names (RFC 6249): the
// connections the original's host has no room for go there, and a mirror
// whose file has another size is left out; either way the file is the
// original's.
TEST_F(MultiConnectionTest, AMirrorNamedByALinkHeaderTakesTheConnectionsTheOriginalHasNoRoomFor) {
  options.split.connections_per_host = 2;
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 1024 * 1024;
  test::FaultServer mirror("image.iso", image, mirror_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.links = {"<" + mirror.FileAddress() + ">; rel=duplicate; pri=1"};
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_GE(mirror.MostConcurrent(), 1) << "the original's host had no room left";
  for (const auto& note : notes) EXPECT_EQ(note.find("5 connections"), std::string::npos) << note;
  for (const auto& request : mirror.Requests())
    EXPECT_EQ(request.Header("If-Range"), "") << "its validators are its own";
  EXPECT_NE(std::find(notes.begin(), notes.end(), "4 connections, 1 mirror"), notes.end());
}

TEST_F(MultiConnectionTest, TheOriginalAndItsMirrorsShareTheCapOnConnections) {
  options.split.connections_per_host = 2;
  options.max_connections = 3;
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 1024 * 1024;
  test::FaultServer mirror("image.iso", image, mirror_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.links = {"<" + mirror.FileAddress() + ">; rel=duplicate; pri=1"};
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  // The servers count a connection the program has left until its answer
  // ends; the row tells what the program has open.
  EXPECT_NE(std::find(notes.begin(), notes.end(), "3 connections, 1 mirror"), notes.end());
  for (const auto& note : notes) EXPECT_EQ(note.find("4 connections"), std::string::npos) << note;
  EXPECT_GE(mirror.MostConcurrent(), 1);
}

TEST_F(MultiConnectionTest, AMirrorOfAnotherSizeIsLeftOutAndNothingOfItIsWritten) {
  options.split.connections_per_host = 1;
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 1024 * 1024;
  test::FaultServer mirror("image.iso", image.substr(0, image.size() - 1), mirror_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 3 * 1024 * 1024;
  plan.links = {"<" + mirror.FileAddress() + ">; rel=duplicate; pri=1",
                "<http://127.0.0.1:9/image.iso>; rel=duplicate; pri=2", "<file:///etc/passwd>; rel=duplicate"};
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(mirror.Requests().size(), 1u) << "left out after its first answer";
}

// A mirror of an HTTPS download whose answer sends it on: to another HTTPS
// address it is followed and used; to plain HTTP the request is never sent,
// the mirror is left out, and the row says why.
struct MirrorRedirectCase {
  const char* name;
  bool plain_http;
};

class MirrorRedirectTest : public MultiConnectionTest, public ::testing::WithParamInterface<MirrorRedirectCase> {};

TEST_P(MirrorRedirectTest, AMirrorThatLeavesHttpsIsLeftOut) {
  options.split.connections_per_host = 1;
  test::LoopbackServer plain(test::LoopbackServer::Tls::Off);
  plain.Http().Get("/image.iso", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(image, "application/octet-stream");
  });
  plain.Start();
  test::FaultPlan target_plan;
  target_plan.bytes_per_second = 2 * 1024 * 1024;
  test::FaultServer target("image.iso", image, target_plan);
  test::FaultPlan mirror_plan;
  mirror_plan.redirect_to = GetParam().plain_http ? plain.Origin() + "/image.iso" : target.FileAddress();
  test::FaultServer mirror("image.iso", image, mirror_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 2 * 1024 * 1024;
  plan.links = {"<" + mirror.FileAddress() + ">; rel=duplicate; pri=1"};
  test::FaultServer server("image.iso", image, plan);

  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  ASSERT_FALSE(mirror.Requests().empty()) << "the mirror was asked";
  const bool said = std::find(notes.begin(), notes.end(), kMirrorLeftHttpsNote) != notes.end();
  if (GetParam().plain_http) {
    EXPECT_TRUE(plain.Requests().empty()) << "nothing went out unencrypted";
    EXPECT_TRUE(said) << (notes.empty() ? std::string("no note") : notes.back());
    EXPECT_EQ(mirror.Requests().size(), 1u) << "left out after its first answer";
    EXPECT_TRUE(target.Requests().empty());
  } else {
    EXPECT_FALSE(said);
    EXPECT_FALSE(target.Requests().empty()) << "the mirror's redirect was followed";
  }
}

INSTANTIATE_TEST_SUITE_P(Redirects, MirrorRedirectTest,
                         ::testing::Values(MirrorRedirectCase{"ToPlainHttp", true},
                                           MirrorRedirectCase{"ToHttps", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The metalink that the first answer names (rel=describedby): its mirrors
// join the download once it is read, and a metalink that is garbage,
// describes another size or names only places that may not be used costs
// its one request and nothing else.
struct MetalinkCase {
  const char* name;
  // The document, given the mirror's address and the file.
  std::string (*document)(const std::string& mirror, const std::string& image);
  bool mirror_used;
};

const MetalinkCase kMetalinks[] = {
    {"ItsMirrorIsUsed",
     [](const std::string& mirror, const std::string& image) {
       return test::MetalinkFor("image.iso", image, 0, {{mirror, 1}});
     },
     true},
    {"Garbage", [](const std::string&, const std::string&) { return std::string("<metalink><file name=\"image.iso"); },
     false},
    {"AnotherSize",
     [](const std::string& mirror, const std::string& image) {
       return test::MetalinkFor("image.iso", image.substr(1), 0, {{mirror, 1}});
     },
     false},
    {"PlainHttpAndFileMirrors",
     [](const std::string& mirror, const std::string& image) {
       std::string plain = mirror;
       plain.replace(0, 5, "http");
       return test::MetalinkFor("image.iso", image, 0, {{plain, 1}, {"file:///etc/passwd", 2}});
     },
     false},
};

class MetalinkMirrorTest : public MultiConnectionTest, public ::testing::WithParamInterface<MetalinkCase> {};

TEST_P(MetalinkMirrorTest, TheMetalinksMirrorsAreUsedOnlyWhenItFits) {
  const auto& c = GetParam();
  options.split.connections_per_host = 2;
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 1024 * 1024;
  test::FaultServer mirror("image.iso", image, mirror_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.metalink = c.document(mirror.FileAddress(), image);
  test::FaultServer server("image.iso", image, plan);
  plan.links = {"<" + server.MetalinkAddress() + ">; rel=describedby; type=\"application/metalink4+xml\""};
  test::FaultServer original("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(original.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.SideRequests().size(), 1u) << "the metalink alone, once";
  EXPECT_EQ(mirror.Requests().empty(), !c.mirror_used);
  EXPECT_GE(original.MostConcurrent(), 2);
}

INSTANTIATE_TEST_SUITE_P(Metalinks, MetalinkMirrorTest, ::testing::ValuesIn(kMetalinks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// NAME.meta4 beside the file, on a host whose answers name no metalink: it
// is asked for once, its mirrors join when it fits, and a missing or broken
// one costs that request and nothing else (no row text, the file whole).
struct BesideCase {
  const char* name;
  // The document beside the file, given the mirror's address and the file;
  // nothing for none (404).
  std::optional<std::string> (*document)(const std::string& mirror, const std::string& image);
  bool mirror_used;
};

const BesideCase kBeside[] = {
    {"ItsMirrorsJoin",
     [](const std::string& mirror, const std::string& image) -> std::optional<std::string> {
       return test::MetalinkFor("image.iso", image, 0, {{mirror, 1}});
     },
     true},
    {"NoneThere", [](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; },
     false},
    {"Garbage",
     [](const std::string&, const std::string&) -> std::optional<std::string> {
       return std::string("<html><body>Not a metalink</body>");
     },
     false},
    {"AnotherSize",
     [](const std::string& mirror, const std::string& image) -> std::optional<std::string> {
       return test::MetalinkFor("image.iso", image + "x", 512 * 1024, {{mirror, 1}});
     },
     false},
};

class MetalinkBesideTest : public MultiConnectionTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(MetalinkBesideTest, TheMetalinkBesideTheFileIsAskedForOnceAndCostsNothingElse) {
  const auto& c = GetParam();
  options.split.connections_per_host = 2;
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 1024 * 1024;
  test::FaultServer mirror("image.iso", image, mirror_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.metalink = c.document(mirror.FileAddress(), image);
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  const auto side = server.SideRequests();
  ASSERT_EQ(side.size(), 1u) << "asked for once";
  EXPECT_EQ(side.front().path, "/image.iso.meta4");
  EXPECT_EQ(mirror.Requests().empty(), !c.mirror_used);
  EXPECT_GE(server.MostConcurrent(), 2) << "the split went on as without it";
  for (const auto& note : notes) EXPECT_EQ(note.find("metalink"), std::string::npos) << note;
  if (c.mirror_used) {
    EXPECT_NE(std::find(notes.begin(), notes.end(), "4 connections, 1 mirror"), notes.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Beside, MetalinkBesideTest, ::testing::ValuesIn(kBeside),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A small file is not split, and nothing is asked for beside it.
TEST_F(MultiConnectionTest, NothingIsAskedForBesideAFileTooSmallToSplit) {
  options.split.min_remaining = 64ull * 1024 * 1024;
  test::FaultServer server("image.iso", image);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason();
  EXPECT_TRUE(server.SideRequests().empty());
}

// A part left with holes (by connections that were at work when the program
// ended): the next run asks for exactly the holes, each once, and no byte
// the state vouches for.
struct HoleCase {
  const char* name;
  std::vector<ByteRange> kept;  // in 1/8 of the file
  std::vector<std::string> ranges;
};

const HoleCase kHoles[] = {
    {"OneInTheMiddle", {{0, 3}, {5, 8}}, {"3-5"}},
    {"AtTheStart", {{2, 8}}, {"0-2"}},
    {"TwoHoles", {{0, 2}, {3, 5}, {6, 8}}, {"2-3", "5-6"}},
    {"AtTheEnd", {{0, 2}, {4, 7}}, {"2-4", "7-8"}},
};

class PartWithHolesTest : public MultiConnectionTest, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(PartWithHolesTest, TheNextRunFetchesExactlyTheHoles) {
  const auto& c = GetParam();
  // Small holes: no connection beyond the first is opened for them.
  options.split.min_remaining = image.size();
  const std::uint64_t eighth = image.size() / 8;
  const auto at = [&](std::uint64_t n) { return n == 8 ? image.size() : n * eighth; };
  test::FaultServer server("image.iso", image);
  std::string part(at(c.kept.back().end), '\0');
  TransferState state;
  state.address = server.FileAddress();
  state.final_address = server.FileAddress();
  state.suggested_name = "image.iso";
  state.etag = test::FaultServer::Etag();
  state.total = image.size();
  for (const auto& range : c.kept) {
    part.replace(at(range.first), at(range.end) - at(range.first), image, at(range.first),
                 at(range.end) - at(range.first));
    state.on_disk.Add(at(range.first), at(range.end));
  }
  state.vouched = state.on_disk.FromStart();
  fs::create_directories(InFlight());
  test::WriteFile(InFlight() / "image.iso.part", part);
  test::WriteFile(InFlight() / "image.iso.part.state", FormatState(state));

  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  EXPECT_EQ(item->ReceivedBytes(), state.on_disk.Covered());
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  std::vector<std::string> asked;
  for (const auto& request : server.Requests()) asked.push_back(request.Header("Range"));
  std::vector<std::string> expected;
  for (const std::string& range : c.ranges) {
    const auto dash = range.find('-');
    const auto first = at(std::stoull(range.substr(0, dash)));
    const std::string end = range.substr(dash + 1);
    expected.push_back("bytes=" + std::to_string(first) + "-" +
                       (end.empty() ? std::string() : std::to_string(at(std::stoull(end)) - 1)));
  }
  EXPECT_EQ(asked, expected);
}

INSTANTIATE_TEST_SUITE_P(PartsWithHoles, PartWithHolesTest, ::testing::ValuesIn(kHoles),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A state file that names the mirrors an earlier run used and one it left
// out: the resume uses the mirror at once, without a metalink or a Link
// header, and never asks the one left out.
TEST_F(MultiConnectionTest, AResumeUsesTheMirrorsTheStateKeepsAndNeverOneItLeftOut) {
  options.split.connections_per_host = 1;
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  test::FaultServer mirror("image.iso", image, plan);
  test::FaultServer left_out("image.iso", image, plan);
  test::FaultServer server("image.iso", image, plan);
  const std::uint64_t kept = image.size() / 8;
  TransferState state;
  state.address = server.FileAddress();
  state.final_address = server.FileAddress();
  state.suggested_name = "image.iso";
  state.etag = test::FaultServer::Etag();
  state.total = image.size();
  state.on_disk.Add(0, kept);
  state.vouched = kept;
  state.mirrors = {{left_out.FileAddress(), 1}, {mirror.FileAddress(), 2}};
  state.left_out = {{left_out.FileAddress(), "The mirror was left out: it sent a damaged piece (piece 3)."}};
  fs::create_directories(InFlight());
  test::WriteFile(InFlight() / "image.iso.part", image.substr(0, kept));
  test::WriteFile(InFlight() / "image.iso.part.state", FormatState(state));

  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_FALSE(mirror.Requests().empty()) << "the kept mirror took a connection";
  EXPECT_TRUE(left_out.Requests().empty()) << "a mirror left out stays out";
  EXPECT_NE(std::find(notes.begin(), notes.end(), "2 connections, 1 mirror"), notes.end());
}

// One connection that stalls, or whose body ends early, while the others go
// on: its range goes to the others or to its next request, and the file is
// whole.
struct OneBadConnectionCase {
  const char* name;
  void (*plan)(test::FaultPlan& plan);
};

const OneBadConnectionCase kOneBadConnection[] = {
    {"TheSecondStalls",
     [](test::FaultPlan& p) {
       p.stall_request = std::pair{1, 300 * 1024};
     }},
    {"TheThirdIsCutShort",
     [](test::FaultPlan& p) {
       p.short_by = 100 * 1024;
       p.short_request = 2;
     }},
    {"TheFirstIsCutShort",
     [](test::FaultPlan& p) {
       p.short_by = 3 * 1024 * 1024;
       p.short_request = 0;
     }},
};

class OneBadConnectionTest : public MultiConnectionTest, public ::testing::WithParamInterface<OneBadConnectionCase> {};

TEST_P(OneBadConnectionTest, TheOthersFinishItsRangeAndTheFileIsWhole) {
  test::FaultPlan plan;
  plan.bytes_per_second = 2 * 1024 * 1024;
  GetParam().plan(plan);
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_GE(server.MostConcurrent(), 3);
}

// A connection far slower than the others gives its range back, and the
// others fetch it: the download does not wait for the slow one.
TEST_F(MultiConnectionTest, AConnectionFarSlowerThanTheOthersGivesItsRangeBack) {
  options.split.slow_for = 1s;
  options.split.speed_window = 500ms;
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  // The first extra connection: its claim (half the file) would take a
  // minute at this speed.
  plan.slow_request = std::pair{1, 48 * 1024};
  test::FaultServer server("image.iso", image, plan);
  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 20s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  // Kept to the end, its first part (what the splits leave it, at least
  // the least split) would have come from it alone.
  EXPECT_LT(server.SentFor(1), options.split.min_split) << "it gave its range back";
}

INSTANTIATE_TEST_SUITE_P(OneBadConnection, OneBadConnectionTest, ::testing::ValuesIn(kOneBadConnection),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A program killed with four ranges in flight: the next run continues every
// range the state vouches for and the file is the server's.
TEST_F(MultiConnectionTest, AKilledProgramWithFourRangesInFlightResumesToTheRightFile) {
  // Slow enough for a checkpoint to come while all four are at work.
  test::FaultPlan plan;
  plan.bytes_per_second = 320 * 1024;
  test::FaultServer server("image.iso", image, plan);
  const std::string address = server.FileAddress();
  const std::string folder = downloads.string();
  const std::string ca = options.ca_file;
  const std::string min_remaining = std::to_string(options.split.min_remaining);
  test::KillHelperProcess helper({address, folder, ca, min_remaining});
  ASSERT_TRUE(helper.Started());
  const auto vouched = [&]() -> ByteRanges {
    const auto state = ParseState(test::ReadFile(InFlight() / "image.iso.part.state"));
    return state ? state->VouchedRanges() : ByteRanges{};
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((server.Active() < 3 || vouched().Ranges().size() < 3) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  helper.Kill();
  const ByteRanges trusted = vouched();
  ASSERT_GE(trusted.Ranges().size(), 3u) << "killed with several ranges on the disk";
  ASSERT_LT(trusted.Covered(), image.size()) << "killed mid-transfer";

  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  EXPECT_EQ(item->ReceivedBytes(), trusted.Covered());
  const std::size_t before = server.Requests().size();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  for (std::size_t i = before; i < server.Requests().size(); ++i) {
    const std::string range = server.Requests()[i].Header("Range");
    ASSERT_FALSE(range.empty());
    const auto first = std::stoull(range.substr(6));
    EXPECT_FALSE(trusted.Contains(first, first + 1)) << range << " was on the disk already";
  }
}

}  // namespace
}  // namespace korvela::transfer
