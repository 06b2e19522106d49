// Downloads of ours whose metalink lists piece hashes: each piece is checked
// once it is whole in the part, a bad one is fetched again (from another
// source where a mirror sent it, which is then left out), hashes that fail
// from every source are given up for the original address alone, and the
// digests and the state file never vouch for a byte that failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <string>

#include "support/fault_server.h"
#include "support/random_bytes.h"
#include "transfer/transfer_state.h"
#include "kill_helper_process.h"
#include "transfer_test_support.h"
#include "verify/digest.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
using verify::DigestHex;
using verify::HashAlgorithm;

constexpr std::size_t kImageBytes = 6 * 1024 * 1024 + 4321;
constexpr std::size_t kPiece = 512 * 1024;

std::uint64_t SentInAll(const test::FaultServer& server) {
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < server.Requests().size(); ++i) sent += server.SentFor(static_cast<int>(i));
  return sent;
}

bool Said(const std::vector<std::string>& notes, const std::string& words) {
  return std::any_of(notes.begin(), notes.end(),
                     [&](const std::string& note) { return note.find(words) != std::string::npos; });
}

class PieceCheckTest : public TransferFixture {
 protected:
  PieceCheckTest() {
    // The file is small; the split is scaled down to it.
    options.split.min_remaining = 1024 * 1024;
    options.split.min_split = 256 * 1024;
  }

  // The link to a metalink that `host` serves, for the original's answers.
  static std::string DescribedBy(const test::FaultServer& host) {
    return "<" + host.MetalinkAddress() + ">; rel=describedby; type=\"application/metalink4+xml\"";
  }

  std::string image = test::RandomBytes(kImageBytes, 91);
};

// A mirror that flips one byte: only the piece that holds it is fetched
// again, from the original, and the mirror is left out with the reason.
TEST_F(PieceCheckTest, AMirrorThatSendsADamagedPieceIsLeftOutAndThePieceFetchedAgain) {
  // The original's host takes the first connection only; the mirror,
  // faster, takes the second half of the file, the damaged byte in it.
  options.split.connections_per_host = 1;
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 4 * 1024 * 1024;
  mirror_plan.flip_at = kImageBytes * 3 / 4;
  test::FaultServer mirror("image.iso", image, mirror_plan);
  test::FaultPlan list_plan;
  list_plan.metalink = test::MetalinkFor("image.iso", image, kPiece, {{mirror.FileAddress(), 1}});
  test::FaultServer list_host("image.iso", image, list_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.links = {DescribedBy(list_host)};
  test::FaultServer server("image.iso", image, plan);

  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 40s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "the damaged piece was fetched again";
  ASSERT_FALSE(mirror.Requests().empty()) << "the mirror took part";
  EXPECT_TRUE(Said(notes, "A mirror was left out. It sent a damaged piece (piece " +
                              std::to_string(mirror_plan.flip_at.value() / kPiece + 1) + ")."))
      << (notes.empty() ? std::string("no note") : notes.back());
  std::string asked_of_mirror;
  for (const auto& request : mirror.Requests()) asked_of_mirror += request.Header("Range") + "; ";
  EXPECT_EQ(mirror.Requests().size(), 1u) << "nothing more was asked of it: " << asked_of_mirror;
  const std::uint64_t extra = SentInAll(server) + SentInAll(mirror) - image.size();
  EXPECT_LE(extra, 2 * kPiece) << "the damage cost at most two pieces";
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image))
      << "the digests never took the damaged bytes";
  EXPECT_EQ(InFlightNames(), std::vector<std::string>{});
}

// A vendor whose address answers with a 302 to a mirror and names the
// other mirrors and the metalink on that redirect, as a redirector does
// (RFC 6249), while the browser reached the mirror: the download starts at
// the vendor's address, so the mirrors and the piece checks are used and a
// damaged mirror is left out; the metalink is asked beside the vendor's
// address where the redirect names none.
enum class Landing {
  BrowsersAddress,  // the redirect leads where the browser was led
  NamedMirror,      // to another mirror that the redirect names
  Stranger,         // to a file of the same size that nothing names
};

struct VendorRedirectCase {
  const char* name;
  bool described_by;  // the redirect names the metalink; else it lies beside
  Landing landing;
};

class VendorRedirectTest : public PieceCheckTest, public ::testing::WithParamInterface<VendorRedirectCase> {};

TEST_P(VendorRedirectTest, TheRedirectsMirrorsAndPieceHashesAreUsed) {
  const VendorRedirectCase& c = GetParam();
  options.split.connections_per_host = 1;
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 4 * 1024 * 1024;
  mirror_plan.flip_at = kImageBytes * 3 / 4;
  test::FaultServer damaged("image.iso", image, mirror_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  test::FaultServer browsers("image.iso", image, plan);
  test::FaultServer stranger("image.iso", test::RandomBytes(kImageBytes, 5), plan);
  test::FaultPlan vendor_plan;
  vendor_plan.redirect_to = c.landing == Landing::Stranger ? stranger.FileAddress() : server.FileAddress();
  vendor_plan.links = {"<" + damaged.FileAddress() + ">; rel=duplicate; pri=1",
                       "<" + server.FileAddress() + ">; rel=duplicate; pri=2"};
  vendor_plan.metalink =
      test::MetalinkFor("image.iso", image, kPiece, {{damaged.FileAddress(), 1}, {server.FileAddress(), 2}});
  // Relative, as the vendor writes it: it resolves against the redirect's
  // own address, not the mirror's.
  if (c.described_by)
    vendor_plan.links.push_back("<image.iso.meta4>; rel=describedby; type=\"application/metalink4+xml\"");
  test::FaultServer vendor("image.iso", image, vendor_plan);

  auto request = Request(c.landing == Landing::NamedMirror ? browsers.FileAddress() : server.FileAddress());
  request.start_address = vendor.FileAddress();
  auto manager = Manager();
  auto item = manager->Start(request, nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 40s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "the verdict is the vendor's file";
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_EQ(vendor.Requests().size(), 1u) << "the vendor's address is asked once";
  const auto side = vendor.SideRequests();
  EXPECT_EQ(std::count_if(side.begin(), side.end(),
                          [](const test::SeenRequest& seen) { return seen.path == "/image.iso.meta4"; }),
            1)
      << "the metalink came from the vendor";
  ASSERT_FALSE(damaged.Requests().empty()) << "the redirect's mirrors were used";
  EXPECT_TRUE(Said(notes, "A mirror was left out. It sent a damaged piece (piece " +
                              std::to_string(mirror_plan.flip_at.value() / kPiece + 1) + ")."))
      << (notes.empty() ? std::string("no note") : notes.back());
  if (c.landing == Landing::NamedMirror) {
    EXPECT_TRUE(browsers.Requests().empty()) << "the download went on where the vendor sent it";
  }
  EXPECT_EQ(InFlightNames(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Vendors, VendorRedirectTest,
                         ::testing::Values(VendorRedirectCase{"MetalinkOnTheRedirect", true, Landing::BrowsersAddress},
                                           VendorRedirectCase{"MetalinkBesideTheVendorsAddress", false,
                                                              Landing::BrowsersAddress},
                                           VendorRedirectCase{"ToAnotherNamedMirror", true, Landing::NamedMirror},
                                           VendorRedirectCase{"ToAFileNothingNames", false, Landing::Stranger}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The vendor's address outlives the program: a download restored after a
// restart is listed under it again and asks for the metalink beside it, so
// its mirrors and piece checks come back.
TEST_F(PieceCheckTest, ARestoredDownloadKeepsTheVendorsAddress) {
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  test::FaultServer server("image.iso", image, plan);
  test::FaultPlan vendor_plan;
  vendor_plan.redirect_to = server.FileAddress();
  vendor_plan.metalink = test::MetalinkFor("image.iso", image, kPiece, {{server.FileAddress(), 1}});
  test::FaultServer vendor("image.iso", image, vendor_plan);
  const auto metalinks_asked = [&] {
    const auto side = vendor.SideRequests();
    return std::count_if(side.begin(), side.end(),
                         [](const test::SeenRequest& seen) { return seen.path == "/image.iso.meta4"; });
  };

  auto request = Request(server.FileAddress());
  request.start_address = vendor.FileAddress();
  {
    auto manager = Manager();
    auto item = manager->Start(request, nullptr);
    ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() > kImageBytes / 3; }, 15s));
    item->Pause();
    ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  }
  ASSERT_EQ(metalinks_asked(), 1);
  const auto state = ParseState(test::ReadFile(InFlight() / "image.iso.part.state"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->start_address, vendor.FileAddress());

  // The next run of the program.
  downloads::DownloadList next_list(downloads);
  next_list.SetStallTimeout(list.StallTimeout());
  TransferManager next(next_list, tasks.Poster(), options);
  next.RestoreUnfinished();
  ASSERT_EQ(next_list.Items().size(), 1u);
  auto item = next_list.Items().front();
  EXPECT_EQ(item->SourceUri(), vendor.FileAddress());
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(metalinks_asked(), 2) << "the resume asked beside the vendor's address";
  EXPECT_EQ(vendor.Requests().size(), 1u) << "a part with data goes on at its mirror";
}

// Piece hashes that no source matches (the list is wrong, not the
// servers): the checks end, the original address alone finishes the file
// over one connection, and the row says so; the vendor's checksum decides.
TEST_F(PieceCheckTest, HashesWrongForEverySourceFallBackToTheOriginalOverOneConnection) {
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 2 * 1024 * 1024;
  test::FaultServer mirror("image.iso", image, mirror_plan);
  std::string listed = image;
  listed[kImageBytes / 2] ^= 0x01;
  test::FaultPlan list_plan;
  list_plan.metalink = test::MetalinkFor("image.iso", listed, kPiece, {{mirror.FileAddress(), 1}});
  test::FaultServer list_host("image.iso", image, list_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 2 * 1024 * 1024;
  plan.links = {DescribedBy(list_host)};
  test::FaultServer server("image.iso", image, plan);

  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 40s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "the file is the servers'";
  EXPECT_TRUE(Said(notes,
                   "piece hashes do not match what the servers send: going on from the original address "
                   "with one connection"))
      << (notes.empty() ? std::string("no note") : notes.back());
  // The streamed digest, where it was kept, is the file's; without it the
  // checker reads the file.
  const auto digest = manager->Digest(item->Id(), HashAlgorithm::Sha256);
  if (digest) {
    EXPECT_EQ(*digest, DigestHex(HashAlgorithm::Sha256, image));
  }
}

// Piece hashes given up while a mirror of another file is part-way through
// a piece: its bytes, which no check passed, are fetched again from the
// original and never end up in the file.
TEST_F(PieceCheckTest, WhatAMirrorWroteThatNoCheckPassedGoesWhenTheHashesAreGivenUp) {
  options.split.connections_per_host = 1;
  test::FaultPlan mirror_plan;
  // Slow: when the hashes are given up its first piece is not whole yet.
  mirror_plan.bytes_per_second = 100 * 1024;
  test::FaultServer mirror("image.iso", test::RandomBytes(kImageBytes, 92), mirror_plan);
  // Wrong for every source in the first piece: it fails twice from the
  // original, and the hashes are given up.
  std::string listed = image;
  listed[100] ^= 0x01;
  test::FaultPlan list_plan;
  list_plan.metalink = test::MetalinkFor("image.iso", listed, kPiece, {});
  test::FaultServer list_host("image.iso", image, list_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.links = {DescribedBy(list_host), "<" + mirror.FileAddress() + ">; rel=duplicate; pri=1"};
  test::FaultServer server("image.iso", image, plan);

  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 60s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(Said(notes, "piece hashes do not match what the servers send"))
      << (notes.empty() ? std::string("no note") : notes.back());
  ASSERT_FALSE(mirror.Requests().empty()) << "the mirror took part";
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "the mirror's unchecked bytes are in the file";
}

// A piece of the first connection's own data, damaged on the way once: the
// digests that took it are dropped (the checker reads the finished file
// instead), the first connection's run is rewound to the piece, and what
// came after it is kept.
TEST_F(PieceCheckTest, ADamagedPieceOfTheFirstConnectionsRunDropsTheDigestsAndIsFetchedAgain) {
  test::FaultPlan list_plan;
  list_plan.metalink = test::MetalinkFor("image.iso", image, kPiece, {});
  test::FaultServer list_host("image.iso", image, list_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 2 * 1024 * 1024;
  plan.flip_at = kPiece + 100;
  plan.flip_request = 0;
  plan.links = {DescribedBy(list_host)};
  test::FaultServer server("image.iso", image, plan);

  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 40s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_FALSE(manager->Digest(item->Id(), HashAlgorithm::Sha256).has_value())
      << "digests that saw a damaged byte are not handed on";
  const auto requests = server.Requests();
  const bool refetched = std::any_of(requests.begin() + 1, requests.end(), [](const test::SeenRequest& request) {
    return request.Header("Range").rfind("bytes=" + std::to_string(kPiece) + "-", 0) == 0;
  });
  EXPECT_TRUE(refetched) << "the damaged piece was asked for again";
  std::string asked;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asked += requests[i].Header("Range") + " " + std::to_string(server.SentFor(static_cast<int>(i))) + "; ";
  }
  EXPECT_LE(SentInAll(server) - image.size(), 2 * kPiece) << "nothing after it was lost: " << asked;
}

// A pause while pieces are still being written: the state vouches only for
// pieces that passed, and the resumed download is the file.
TEST_F(PieceCheckTest, APauseVouchesOnlyForCheckedPiecesAndTheResumeIsWhole) {
  test::FaultPlan list_plan;
  list_plan.metalink = test::MetalinkFor("image.iso", image, kPiece, {});
  test::FaultServer list_host("image.iso", image, list_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  plan.links = {DescribedBy(list_host)};
  test::FaultServer server("image.iso", image, plan);

  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() > 2 * 1024 * 1024 + kPiece / 2; }, 15s));
  item->Pause();
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  const auto state = ParseState(test::ReadFile(InFlight() / "image.iso.part.state"));
  ASSERT_TRUE(state);
  const auto ranges = state->VouchedRanges();
  ASSERT_FALSE(ranges.Empty());
  for (const auto& range : ranges.Ranges()) {
    EXPECT_EQ(range.first % kPiece, 0u) << range.first;
    EXPECT_TRUE(range.end % kPiece == 0 || range.end == image.size()) << range.end << ": a piece not checked";
  }
  const std::string part = test::ReadFile(InFlight() / "image.iso.part");
  for (const auto& range : ranges.Ranges()) {
    ASSERT_LE(range.end, part.size());
    EXPECT_TRUE(part.compare(range.first, range.Size(), image, range.first, range.Size()) == 0);
  }
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 30s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
}

// A program killed with several connections writing pieces: what the state
// vouches for is whole pieces that passed, and the next run, which reads
// the metalink again, makes the file whole.
TEST_F(PieceCheckTest, AKilledProgramLeavesOnlyCheckedPiecesVouchedFor) {
  test::FaultPlan list_plan;
  list_plan.metalink = test::MetalinkFor("image.iso", image, kPiece, {});
  test::FaultServer list_host("image.iso", image, list_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 320 * 1024;
  // The first connection is slow, so the others' pieces lie on the disk
  // apart from the run from byte 0 when the program is killed.
  plan.slow_request = {0, 48 * 1024};
  plan.links = {DescribedBy(list_host)};
  test::FaultServer server("image.iso", image, plan);
  const std::string address = server.FileAddress();
  const std::string folder = downloads.string();
  const std::string ca = options.ca_file;
  const std::string min_remaining = std::to_string(options.split.min_remaining);
  // With four connections to the host the others' ranges still lie apart
  // when the program is killed; six fetch the rest as one range before the
  // slow first connection has a whole piece, and the file is done first.
  test::KillHelperProcess helper({address, folder, ca, min_remaining, "4"});
  ASSERT_TRUE(helper.Started());
  const auto vouched = [&]() -> ByteRanges {
    const auto state = ParseState(test::ReadFile(InFlight() / "image.iso.part.state"));
    return state ? state->VouchedRanges() : ByteRanges{};
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((server.Active() < 3 || vouched().Ranges().size() < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  helper.Kill();
  const ByteRanges trusted = vouched();
  ASSERT_GE(trusted.Ranges().size(), 2u) << "killed with several ranges on the disk";
  ASSERT_LT(trusted.Covered(), image.size()) << "killed mid-transfer";
  const std::string part = test::ReadFile(InFlight() / "image.iso.part");
  for (const auto& range : trusted.Ranges()) {
    EXPECT_EQ(range.first % kPiece, 0u) << range.first << ": a piece not checked";
    EXPECT_TRUE(range.end % kPiece == 0 || range.end == image.size()) << range.end << ": a piece not checked";
    ASSERT_LE(range.end, part.size());
    EXPECT_TRUE(part.compare(range.first, range.Size(), image, range.first, range.Size()) == 0);
  }

  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 40s)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
}

}  // namespace
}  // namespace korvela::transfer
