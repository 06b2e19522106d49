// The checker that follows the download list: it hashes each download while
// it is written, looks up the published checksum on a worker thread and
// hands the verdict back to the thread that owns the list.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "downloads/downloads.h"
#include "support/detached_run.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/task_queue.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"
#include "support/thread_failure.h"
#include "verify/digest.h"
#include "verify/download_verifier.h"
#include "verify/sha256.h"
#include "verify/streamed_digests.h"

namespace korvela::verify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using downloads::ChecksumVerdict;
using downloads::DownloadItem;
using downloads::DownloadList;
using downloads::DownloadState;
using downloads::PageSnapshot;
using verify::DownloadVerifier;

using test::RandomBytes;

using test::TaskQueue;

ChecksumFetchOptions TestOptions() {
  ChecksumFetchOptions options;
  options.ca_file = test::TestCertificatePath("ca");
  options.connect_timeout = 2s;
  options.read_timeout = 2s;
  options.total_timeout = 10s;
  return options;
}

// A download driven the way the engine drives one: a file written under a
// temporary name, progress reports, then the rename into place.
class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest() {
    server.Http().Get("/pub/SHA256SUMS", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(sums_mutex);
      if (sums.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(sums, "text/plain");
    });
    server.Http().Get("/pub/image.iso.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(sums_mutex);
      if (image_signature.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(image_signature, "application/pgp-signature");
    });
    server.Http().Get("/pub/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(sums_mutex);
      if (index.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(index, "text/html");
    });
    server.Start();
  }
  ~VerifierTest() override { server.Stop(); }

  void SetSums(std::string text) {
    std::lock_guard lock(sums_mutex);
    sums = std::move(text);
  }

  // `name` is the one the server gives the file.
  std::shared_ptr<DownloadItem> Start(PageSnapshot page = {}, const std::string& name = "image.iso") {
    auto item = list.Add(server.Origin() + "/pub/image.iso");
    item->SetSuggestedName(name);
    item->SetResponseUri(server.Origin() + "/pub/image.iso");
    item->SetTarget(dir.path() / "image.iso");
    item->SetWritingPath(dir.path() / "image.iso.part.wkdownload");
    item->SetPage(std::move(page));
    fd = ::open(item->WritingPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return item;
  }

  void Receive(const std::shared_ptr<DownloadItem>& item, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    item->AddReceived(bytes.size(), DownloadItem::Clock::now());
  }

  void Complete(const std::shared_ptr<DownloadItem>& item) {
    ::close(fd);
    fd = -1;
    fs::rename(item->WritingPath(), dir.path() / "image.iso.part");
    fs::rename(dir.path() / "image.iso.part", item->TargetPath());
    item->Complete(item->TargetPath());
  }

  bool WaitForVerdict(const std::shared_ptr<DownloadItem>& item) {
    return tasks.RunUntil([&] { return item->Checksum().verdict != downloads::ChecksumVerdict::Pending; });
  }

  test::TempDir dir;
  test::LoopbackServer server{test::LoopbackServer::Tls::On};
  std::mutex sums_mutex;
  std::string sums;
  std::string index;            // the folder's index page
  std::string image_signature;  // image.iso.sig; none when empty
  std::string image = RandomBytes(1024 * 1024 + 7, 4);
  std::string image_sha256 = Sha256Hex(image);
  DownloadList list{dir.path()};
  TaskQueue tasks;
  int fd = -1;
};

TEST_F(VerifierTest, LooksUpWhileTheFileArrivesAndGivesTheVerdictOnceItIsComplete) {
  SetSums(std::string(64, 'b') + "  other.iso\n" + image_sha256 + "  image.iso\n");
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  auto item = Start();
  Receive(item, image.substr(0, 600 * 1024));
  // The checksum list is fetched while the download still runs.
  ASSERT_TRUE(server.WaitForRequest("/pub/SHA256SUMS", 20s));
  EXPECT_EQ(item->State(), DownloadState::Running);
  Receive(item, image.substr(600 * 1024));
  tasks.RunAll();
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Pending) << "no verdict before the file is complete";
  EXPECT_TRUE(item->Sha256().empty());

  int changes = 0;
  list.signal_changed().connect([&](const std::shared_ptr<DownloadItem>&) { ++changes; });
  Complete(item);
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Sha256(), image_sha256);
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Verified);
  EXPECT_EQ(item->Checksum().source, server.Origin() + "/pub/SHA256SUMS");
  EXPECT_GE(changes, 2) << "the list told its windows of the digest and the verdict";
}

TEST_F(VerifierTest, AWrongPublishedValueIsAMismatchWithBothValues) {
  const std::string published(64, 'c');
  SetSums(published + " *image.iso\n");
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  auto item = Start();
  Receive(item, image);
  Complete(item);
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Mismatch);
  EXPECT_EQ(item->Checksum().expected, published);
  EXPECT_EQ(item->Sha256(), image_sha256);
  EXPECT_TRUE(fs::exists(item->TargetPath())) << "the file is kept";
}

TEST_F(VerifierTest, TheValueOnThePageNeedsNoFetchAndNoValueAnywhereIsNotFound) {
  // The page is the vendor's own download page: its value ends the search.
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions(), DownloadVerifier::kDefaultLookupBudget,
                            [this] { return server.Origin() + "/"; });
  auto shown = Start({server.Origin() + "/download.html", "image.iso\nSHA-256: " + image_sha256 + "\n", {}});
  Receive(shown, image);
  Complete(shown);
  ASSERT_TRUE(WaitForVerdict(shown));
  EXPECT_EQ(shown->Checksum().verdict, downloads::ChecksumVerdict::Verified);
  EXPECT_EQ(shown->Checksum().source, server.Origin() + "/download.html");
  EXPECT_TRUE(server.Requests().empty());

  fs::remove(shown->TargetPath());
  auto nowhere = Start();
  Receive(nowhere, image);
  Complete(nowhere);
  ASSERT_TRUE(WaitForVerdict(nowhere));
  EXPECT_EQ(nowhere->Checksum().verdict, downloads::ChecksumVerdict::NotFound);
  EXPECT_EQ(nowhere->Sha256(), image_sha256);
}

TEST_F(VerifierTest, AListEntryMustNameTheFileAsTheServerNamedIt) {
  // The list names the address's file; the server called this one
  // something else, so the entry does not vouch for it.
  SetSums(image_sha256 + "  image.iso\n");
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  auto item = Start({}, "renamed.iso");
  Receive(item, image);
  Complete(item);
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::NotFound)
      << "vouched for by " << item->Checksum().source;

  // Named as the list names it, the same file is found there.
  fs::remove(item->TargetPath());
  auto named = Start({}, "image.iso");
  Receive(named, image);
  Complete(named);
  ASSERT_TRUE(WaitForVerdict(named));
  EXPECT_EQ(named->Checksum().verdict, downloads::ChecksumVerdict::Verified);
}

TEST_F(VerifierTest, AHostileFolderIndexGivesNotFoundAndTheProgramGoesOn) {
  // 1 MiB of "href=" as the folder's index: before, reading it ran the
  // lookup's worker out of memory and std::bad_alloc ended the program.
  {
    std::lock_guard lock(sums_mutex);
    while (index.size() + 5 <= 1024 * 1024) index += "href=";
  }
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  auto item = Start();
  Receive(item, image);
  Complete(item);
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::NotFound);
  EXPECT_EQ(item->Sha256(), image_sha256);
  EXPECT_TRUE(server.WaitForRequest("/pub/", 1s)) << "the index was read";
}

TEST_F(VerifierTest, ADownloadFirstSeenCompleteIsHashedFromItsFile) {
  SetSums(image_sha256 + "  image.iso\n");
  auto item = Start();
  Receive(item, image);
  Complete(item);
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Verified);
  EXPECT_EQ(item->Sha256(), image_sha256);
}

// Our own transfers as the checker sees them: digests computed as the data
// passed, and the algorithms the checker asked for.
class FakeStreamedDigests : public StreamedDigests {
 public:
  bool Computes(std::uint64_t) const override { return true; }
  bool Want(std::uint64_t, HashAlgorithm algorithm) override {
    wanted.push_back(algorithm);
    return true;
  }
  std::optional<std::string> Digest(std::uint64_t, HashAlgorithm algorithm) const override {
    const auto found = values.find(algorithm);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  void Forget(std::uint64_t) override { ++forgotten; }

  std::map<HashAlgorithm, std::string> values;
  std::vector<HashAlgorithm> wanted;
  int forgotten = 0;
};

TEST_F(VerifierTest, TheTransfersDigestsAreTakenAndTheFileIsNotReadAgain) {
  SetSums(image_sha256 + "  image.iso\n");
  FakeStreamedDigests streamed;
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  verifier.UseStreamedDigests(&streamed);
  auto item = Start();
  Receive(item, image);
  streamed.values[HashAlgorithm::Sha256] = image_sha256;
  Complete(item);
  // Gone before the checker could read it: the verdict needs no read.
  fs::remove(item->TargetPath());
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Verified) << item->Checksum().detail;
  EXPECT_EQ(item->Sha256(), image_sha256);
  EXPECT_TRUE(streamed.wanted.empty()) << "SHA-256 is always computed";
  EXPECT_GE(streamed.forgotten, 1) << "the values are let go once the verdict is in";
}

// How many of this process's descriptors are open on `path`.
int DescriptorsOn(const fs::path& path) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == path) ++count;
  }
  return count;
}

// Runs the posted tasks until a second descriptor, beside the writer's, is
// open on `path`: the opening is seen from outside, not posted.
bool RunUntilOpenedTwice(TaskQueue& tasks, const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (DescriptorsOn(path) < 2) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    tasks.RunFor(10ms);
  }
  return true;
}

TEST_F(VerifierTest, ASignatureOverTheImageFoundWhileItArrivesIsCheckedAsTheDataPasses) {
  test::TestSigner signer("Image Vendor <image@korvela.invalid>");
  test::TempDir keys;
  signer.WriteKeyFile(keys.path(), "vendor", "Image Vendor", {"127.0.0.1"});
  SetSums(image_sha256 + "  image.iso\n");
  {
    std::lock_guard lock(sums_mutex);
    image_signature = signer.SignDetached(image, false);
  }
  auto options = TestOptions();
  options.key_folders = {keys.path()};
  FakeStreamedDigests streamed;
  DownloadVerifier verifier(list, tasks.Poster(), options);
  verifier.UseStreamedDigests(&streamed);
  auto item = Start();
  Receive(item, image.substr(0, 300 * 1024));
  ASSERT_TRUE(server.WaitForRequest("/pub/image.iso.sig", 20s));
  // The check opens the file being written, beside the writer.
  ASSERT_TRUE(RunUntilOpenedTwice(tasks, item->WritingPath()));
  Receive(item, image.substr(300 * 1024));
  streamed.values[HashAlgorithm::Sha256] = image_sha256;
  Complete(item);
  // Gone before it could be read again: the signature was checked as the
  // data passed, through the descriptor it already had.
  fs::remove(item->TargetPath());
  ASSERT_TRUE(WaitForVerdict(item));
  const auto& check = item->Checksum();
  EXPECT_EQ(check.verdict, ChecksumVerdict::Verified) << check.detail;
  EXPECT_EQ(check.signature.verdict, downloads::SignatureVerdict::Signed) << check.signature.detail;
  EXPECT_TRUE(check.signature.over_image);
  EXPECT_EQ(check.signature.fingerprint, signer.Fingerprint());
}

TEST_F(VerifierTest, ASignatureCheckedOverBytesTheFileNoLongerHoldsIsCheckedAgainOverTheFile) {
  // What the check read first was written again (a piece that failed its
  // check, say): its bytes are not the file's, so the finished file is
  // read once more and decides.
  test::TestSigner signer("Image Vendor <image@korvela.invalid>");
  test::TempDir keys;
  signer.WriteKeyFile(keys.path(), "vendor", "Image Vendor", {"127.0.0.1"});
  SetSums(image_sha256 + "  image.iso\n");
  {
    std::lock_guard lock(sums_mutex);
    image_signature = signer.SignDetached(image, false);
  }
  auto options = TestOptions();
  options.key_folders = {keys.path()};
  FakeStreamedDigests streamed;
  DownloadVerifier verifier(list, tasks.Poster(), options);
  verifier.UseStreamedDigests(&streamed);
  auto item = Start();
  std::string damaged = image.substr(0, 300 * 1024);
  damaged[100] = static_cast<char>(damaged[100] ^ 0x20);
  Receive(item, damaged);
  ASSERT_TRUE(server.WaitForRequest("/pub/image.iso.sig", 20s));
  ASSERT_TRUE(RunUntilOpenedTwice(tasks, item->WritingPath()));
  // Let the check read the damaged bytes, then put the right ones in place.
  tasks.RunFor(300ms);
  ASSERT_EQ(::pwrite(fd, image.data(), 300 * 1024, 0), 300 * 1024);
  Receive(item, image.substr(300 * 1024));
  streamed.values[HashAlgorithm::Sha256] = image_sha256;
  Complete(item);
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, ChecksumVerdict::Verified);
  EXPECT_EQ(item->Checksum().signature.verdict, downloads::SignatureVerdict::Signed)
      << item->Checksum().signature.detail;
}

TEST_F(VerifierTest, AnotherAlgorithmIsAskedOfTheRunningTransferAndTakenFromIt) {
  const std::string sha512 = DigestHex(HashAlgorithm::Sha512, image);
  FakeStreamedDigests streamed;
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  verifier.UseStreamedDigests(&streamed);
  // A list of SHA-512 values where the SHA-256 one would be.
  SetSums(sha512 + "  image.iso\n");
  auto item = Start();
  Receive(item, image.substr(0, 1000));
  ASSERT_TRUE(tasks.RunUntil([&] { return !streamed.wanted.empty(); }));
  EXPECT_EQ(streamed.wanted, std::vector<HashAlgorithm>{HashAlgorithm::Sha512});
  Receive(item, image.substr(1000));
  streamed.values = {{HashAlgorithm::Sha256, image_sha256}, {HashAlgorithm::Sha512, sha512}};
  Complete(item);
  fs::remove(item->TargetPath());
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Verified) << item->Checksum().detail;
  EXPECT_EQ(item->Checksum().algorithm, "SHA-512");
  EXPECT_EQ(item->Checksum().actual, sha512);
}

TEST_F(VerifierTest, ATransferWithoutItsDigestsLeavesTheFileToBeRead) {
  // The transfer could not read its part back for the digests: the
  // finished file is read, as for the engine's downloads.
  SetSums(image_sha256 + "  image.iso\n");
  FakeStreamedDigests streamed;
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  verifier.UseStreamedDigests(&streamed);
  auto item = Start();
  Receive(item, image);
  Complete(item);
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Verified) << item->Checksum().detail;
  EXPECT_EQ(item->Sha256(), image_sha256);
}

TEST_F(VerifierTest, AFileThatCannotBeReadHasNoVerdictButSaysWhy) {
  DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
  auto item = Start();
  Receive(item, image);
  ::close(fd);
  fd = -1;
  fs::remove(item->WritingPath());
  item->Complete(dir.path() / "gone.iso");
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Unavailable);
  EXPECT_FALSE(item->Checksum().detail.empty());
  EXPECT_TRUE(item->Sha256().empty());
}

TEST_F(VerifierTest, WithoutThreadsTheRowSaysWhyInsteadOfCheckingForEver) {
  SetSums(image_sha256 + "  image.iso\n");
  std::optional<DownloadVerifier> verifier;
  {
    test::ThreadCreationFails no_threads;
    verifier.emplace(list, tasks.Poster(), TestOptions());
    auto item = Start();
    Receive(item, image);
    Complete(item);
    ASSERT_TRUE(WaitForVerdict(item));
    EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Unavailable);
    EXPECT_NE(item->Checksum().detail.find("no more threads"), std::string::npos) << item->Checksum().detail;
    fs::remove(item->TargetPath());
  }
  // Once there are threads again, the next download is checked.
  auto item = Start();
  Receive(item, image);
  Complete(item);
  ASSERT_TRUE(WaitForVerdict(item));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Verified);
}

TEST_F(VerifierTest, CancelledDownloadsAndAVerifierGoingAwayLeaveNothingRunning) {
  // A vendor whose server holds every request until the test is over.
  test::LoopbackServer slow(test::LoopbackServer::Tls::On);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  int arrived = 0;
  slow.Http().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate_mutex);
    ++arrived;
    gate.notify_all();
    gate.wait_for(lock, 30s, [&] { return open; });
    res.status = 404;
  });
  slow.Start();
  std::shared_ptr<DownloadItem> unfinished;
  {
    DownloadVerifier verifier(list, tasks.Poster(), TestOptions());
    auto cancelled = list.Add(slow.Origin() + "/a.iso");
    cancelled->SetTarget(dir.path() / "a.iso");
    cancelled->SetPage({});
    {
      std::unique_lock lock(gate_mutex);
      ASSERT_TRUE(gate.wait_for(lock, 20s, [&] { return arrived > 0; })) << "the lookup started";
    }
    cancelled->MarkCancelled();

    unfinished = list.Add(slow.Origin() + "/pub/image.iso");
    unfinished->SetTarget(dir.path() / "image.iso");
    unfinished->SetWritingPath(dir.path() / "image.iso.part.wkdownload");
    unfinished->SetPage({});
    fd = ::open(unfinished->WritingPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Receive(unfinished, image);
    Complete(unfinished);
    // The verifier goes away with a lookup held by the server and the
    // digest perhaps on its way.
  }
  tasks.RunAll();  // late results must find nothing to touch
  EXPECT_EQ(unfinished->Checksum().verdict, downloads::ChecksumVerdict::Pending);
  EXPECT_TRUE(unfinished->Sha256().empty());
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  slow.Stop();
}

TEST_F(VerifierTest, GoingAwayEndsALookupThatASilentServerHolds) {
  // The program closing while a vendor's server has taken the connection
  // and never answers: it closes at once, not when the time-outs run out.
  test::LoopbackListener silent;
  std::promise<void> connected;
  auto connection = connected.get_future();
  std::jthread holder([&](std::stop_token stop) {
    std::stop_callback wake(stop, [&] { silent.Shutdown(); });
    const int taken = silent.Accept();
    connected.set_value();
    // Holds the connection until the test ends.
    while (taken >= 0 && silent.Accept() >= 0) {
    }
    if (taken >= 0) ::close(taken);
  });
  ChecksumFetchOptions options = TestOptions();
  options.connect_timeout = options.read_timeout = options.total_timeout = 120s;
  auto verifier = std::make_unique<DownloadVerifier>(list, tasks.Poster(), options);
  auto item = list.Add(silent.Origin("https") + "/pub/image.iso");
  item->SetTarget(dir.path() / "image.iso");
  item->SetPage({});
  ASSERT_EQ(connection.wait_for(20s), std::future_status::ready) << "the lookup started";

  auto going = test::RunDetached([&verifier] { verifier.reset(); });
  // Generous: the stop is seen within about a second.
  EXPECT_EQ(going.wait_for(20s), std::future_status::ready) << "going away waited for the server";
  going.wait();
  tasks.RunAll();
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Pending) << "a stopped lookup is no verdict";
}

}  // namespace
}  // namespace korvela::verify
