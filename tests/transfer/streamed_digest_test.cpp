// The digests our own transfers compute as the data goes to the disk: the
// value is the finished file's however the data came (dropped, restarted
// from byte 0, paused, continued after a restart), and an algorithm asked
// for half-way is computed too, from the data read back once.

#include <gtest/gtest.h>

#include <optional>

#include "support/random_bytes.h"
#include "support/thread_failure.h"
#include "transfer/digest_feeder.h"
#include "transfer/transfer_state.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"
#include "verify/digest.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
using verify::DigestHex;
using verify::HashAlgorithm;

struct StreamCase {
  const char* name;
  // The answer to request number `index`; `cut` is where a first answer
  // breaks off.
  std::function<Reply(const test::SeenRequest& request, int index, const std::string& image, std::size_t cut)> reply;
  int requests;
};

const StreamCase kStreamCases[] = {
    {"InOneGo",
     [](const test::SeenRequest& r, int, const std::string& image, std::size_t) {
       return RangeReply(r, image, "\"v1\"");
     },
     1},
    {"ADropIsContinued",
     [](const test::SeenRequest& r, int index, const std::string& image, std::size_t cut) {
       Reply reply = RangeReply(r, image, "\"v1\"");
       if (index == 0) reply.cut_after = cut;
       return reply;
     },
     2},
    {"TheServerIgnoresTheRangeSoTheDataStartsOver",
     [](const test::SeenRequest&, int index, const std::string& image, std::size_t cut) {
       Reply reply;
       reply.headers = {{"ETag", "\"v1\""}};
       reply.body = image;
       if (index == 0) reply.cut_after = cut;
       return reply;
     },
     2},
    {"AShortAnswerThenTheRest",
     [](const test::SeenRequest& r, int index, const std::string& image, std::size_t cut) {
       Reply reply = RangeReply(r, image, "\"v1\"");
       if (index < 2) reply.cut_after = cut / 3;
       return reply;
     },
     3},
};

class StreamedDigestTest : public TransferFixture, public ::testing::WithParamInterface<StreamCase> {
 protected:
  std::string image = test::RandomBytes(2 * 1024 * 1024 + 321, 41);
  std::size_t cut = image.size() * 6 / 10;
};

TEST_P(StreamedDigestTest, TheValueIsTheFinishedFilesWithoutReadingItAgain) {
  const auto& c = GetParam();
  ScriptedServer server([&](const test::SeenRequest& r, int index) { return c.reply(r, index, image, cut); });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
  EXPECT_TRUE(manager->Computes(item->Id()));
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(c.requests));
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
  EXPECT_FALSE(manager->Digest(item->Id(), HashAlgorithm::Sha512).has_value()) << "nobody asked for it";
  manager->Forget(item->Id());
  EXPECT_FALSE(manager->Digest(item->Id(), HashAlgorithm::Sha256).has_value());
}

INSTANTIATE_TEST_SUITE_P(StreamedDigests, StreamedDigestTest, ::testing::ValuesIn(kStreamCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The first answer sends 60 % and then holds the connection.
class StreamedDigestControlTest : public TransferFixture {
 protected:
  StreamedDigestControlTest()
      : server([this](const test::SeenRequest& request, int index) {
          Reply reply = RangeReply(request, image, "\"v1\"");
          if (index == 0) reply.stall_after = cut;
          return reply;
        }) {}

  std::string image = test::RandomBytes(1024 * 1024 + 77, 43);
  std::size_t cut = image.size() * 6 / 10;
  ScriptedServer server;
};

TEST_F(StreamedDigestControlTest, AnAlgorithmAskedForHalfWayAndAPauseGiveTheFilesValues) {
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() >= cut; }));
  // The checksum lookup found a SHA-512 and a BLAKE2b list while 60 % had
  // passed; then the user pauses and resumes.
  EXPECT_TRUE(manager->Want(item->Id(), HashAlgorithm::Sha512));
  tasks.RunFor(100ms);
  item->Pause();
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  EXPECT_TRUE(manager->Want(item->Id(), HashAlgorithm::Blake2b512)) << "a paused download is asked too";
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  for (auto algorithm : {HashAlgorithm::Sha256, HashAlgorithm::Sha512, HashAlgorithm::Blake2b512}) {
    EXPECT_EQ(manager->Digest(item->Id(), algorithm), DigestHex(algorithm, image)) << verify::AlgorithmName(algorithm);
  }
  EXPECT_FALSE(manager->Want(item->Id(), HashAlgorithm::Md5)) << "the data has passed: the checker reads the file";
}

TEST_F(StreamedDigestControlTest, ADownloadContinuedAfterARestartHashesThePartItFound) {
  std::string error;
  downloads::InFlightFolder::Open(downloads, error);
  ScriptedServer whole([&](const test::SeenRequest& r, int) { return RangeReply(r, image, "\"v1\""); });
  test::WriteFile(InFlight() / "image.iso.part", image.substr(0, cut));
  TransferState state;
  state.address = whole.Origin() + "/pub/image.iso";
  state.suggested_name = "image.iso";
  state.etag = "\"v1\"";
  state.total = image.size();
  state.vouched = cut;
  test::WriteFile(InFlight() / "image.iso.part.state", FormatState(state));
  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();
  ASSERT_EQ(whole.Requests().size(), 1u);
  EXPECT_EQ(whole.Requests()[0].Header("Range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(manager->Digest(item->Id(), HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, image));
}

TEST_F(StreamedDigestControlTest, ADownloadHandedBackToTheEngineIsNotOneOfOurs) {
  ScriptedServer refusing([](const test::SeenRequest&, int) { return StatusReply(403); });
  auto manager = Manager();
  bool handed_back = false;
  auto item = manager->Start(Request(refusing.Origin() + "/pub/image.iso"),
                             [&](const std::string&, std::shared_ptr<downloads::DownloadItem>) { handed_back = true; });
  ASSERT_TRUE(tasks.RunUntil([&] { return handed_back; }));
  EXPECT_FALSE(manager->Computes(item->Id())) << "the engine writes that file: the checker hashes it";
}

TEST(DigestFeederTest, PiecesHashedOnItsThreadOrWithoutOneGiveTheSameValues) {
  const std::string data = test::RandomBytes(3 * 1024 * 1024 + 11, 47);
  std::optional<DigestFeeder> without_thread;
  {
    test::ThreadCreationFails no_threads;
    without_thread.emplace();
  }
  DigestFeeder with_thread;
  for (auto* feeder : {&with_thread, &*without_thread}) {
    feeder->Digests().Add(HashAlgorithm::Sha256);
    // More pieces than buffers, so that feeding waits for the hashing.
    for (std::size_t at = 0; at < data.size(); at += 100 * 1024) {
      feeder->Feed(at, data.data() + at, std::min<std::size_t>(100 * 1024, data.size() - at));
    }
    feeder->Digests().Add(HashAlgorithm::Md5);  // behind: given nothing
    EXPECT_EQ(feeder->Digests().Position(HashAlgorithm::Sha256), data.size()) << "every piece was hashed";
    const auto values = feeder->Digests().Finish(data.size());
    EXPECT_EQ(values.at(HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, data));
    EXPECT_FALSE(values.contains(HashAlgorithm::Md5));
  }
}

}  // namespace
}  // namespace korvela::transfer
