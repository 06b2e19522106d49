// What a detached signature over the image adds to the time from the end of
// a download to its verdict. The download is played by copying an image
// into a part file in 1 MiB blocks (at a given rate, or as fast as the disk
// takes them), hashing each block with SHA-256 as the transfer's digests
// do. Then:
//   hash only   the verdict is ready with the last block (no signature);
//   streamed    verify::GrowingSignatureCheck follows the part while it is
//               written and gives its verdict after the last block;
//   after       verify::CheckDetachedFile reads the finished part once more
//               (what a signature found only after the download costs).
// bench/signature_speed.sh runs it beside gpgv over the same file.
//
//   korvela_bench_signature KEY_FOLDER IMAGE SIGNATURE PART [RATE_MIB_S [streamed-first]]
//
// With "streamed-first" the streamed round runs before the hash-only one,
// so that the page cache and the disk's writeback favour neither.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "verify/growing_signature_check.h"
#include "verify/pinned_keys.h"
#include "verify/sha256.h"
#include "verify/signature_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvela::verify::GrowingSignatureCheck;
using korvela::verify::GrowingSignatureResult;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// Copies the image into the part as a download would write it; `written`
// hears of every block. Returns the SHA-256 and the moment of the last byte.
std::string Download(const std::string& image, const std::string& part, double rate_mib_s,
                     const std::function<void(std::uint64_t)>& written) {
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::vector<char> block(1 << 20);
  korvela::verify::Sha256 sha256;
  std::uint64_t total = 0;
  const auto start = Clock::now();
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got <= 0) break;
    sha256.Update(block.data(), static_cast<std::size_t>(got));
    if (::write(out, block.data(), static_cast<std::size_t>(got)) != got) {
      std::perror("write");
      std::exit(1);
    }
    total += static_cast<std::uint64_t>(got);
    written(total);
    if (rate_mib_s > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                static_cast<double>(total) / (rate_mib_s * 1024 * 1024))));
    }
  }
  ::close(in);
  ::close(out);
  return sha256.FinishHex();
}

const char* StatusName(korvela::verify::SignatureResult::Status status) {
  using Status = korvela::verify::SignatureResult::Status;
  switch (status) {
    case Status::Good:
      return "good";
    case Status::Bad:
      return "bad";
    case Status::UnknownKey:
      return "unknown key";
    case Status::KeyNotValid:
      return "key not valid";
    case Status::NoSignature:
      return "no signature";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s KEY_FOLDER IMAGE SIGNATURE PART [RATE_MIB_S [streamed-first]]\n", argv[0]);
    return 2;
  }
  const std::string image = argv[2];
  const std::string part = argv[4];
  const double rate = argc >= 6 ? std::stod(argv[5]) : 0;
  const bool streamed_first = argc == 7 && std::string(argv[6]) == "streamed-first";
  std::string signature;
  int error = 0;
  if (!korvela::core::ReadWholeFile(argv[3], signature, error)) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  auto keys = std::make_shared<const korvela::verify::KeyFolders>(std::vector<std::filesystem::path>{argv[1]});
  if (keys->Ring().keys.empty()) {
    std::fprintf(stderr, "no key in %s\n", argv[1]);
    return 1;
  }

  // Hash only.
  double hash_only = 0;
  std::string sha256;
  auto hash_only_round = [&] {
    const auto begin = Clock::now();
    sha256 = Download(image, part, rate, [](std::uint64_t) {});
    hash_only = Seconds(Clock::now() - begin);
  };
  if (!streamed_first) hash_only_round();

  // Streamed: the check follows the part from the first block.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<GrowingSignatureResult> streamed;
  auto start = Clock::now();
  std::optional<Clock::time_point> last_byte;
  {
    GrowingSignatureCheck check(keys, signature, part, [&](GrowingSignatureResult result) {
      std::lock_guard lock(mutex);
      streamed = std::move(result);
      done.notify_all();
    });
    // The part is made anew by the download; the check opens it once the
    // first block is in.
    ::unlink(part.c_str());
    std::uint64_t size = 0;
    Download(image, part, rate, [&](std::uint64_t bytes) {
      size = bytes;
      check.DataAvailable(bytes);
    });
    last_byte = Clock::now();
    check.Finish(size);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return streamed.has_value(); });
  }
  const double streamed_seconds = Seconds(Clock::now() - start);
  const double streamed_tail = Seconds(Clock::now() - *last_byte);
  if (streamed_first) hash_only_round();

  // After: the finished part read once more.
  start = Clock::now();
  const auto after = korvela::verify::CheckDetachedFile(keys->Ring(), part, signature);
  const double after_seconds = Seconds(Clock::now() - start);

  std::printf("hash_only=%.3f streamed=%.3f streamed_tail=%.3f after=%.3f\n", hash_only, streamed_seconds,
              streamed_tail, after_seconds);
  std::printf("streamed: %s, complete %s, over the file's bytes %s; after: %s\n",
              StatusName(streamed->signature.status), streamed->complete ? "yes" : "no",
              streamed->sha256 == sha256 ? "yes" : "no", StatusName(after.status));
  return streamed->signature.status == korvela::verify::SignatureResult::Status::Good ? 0 : 1;
}
