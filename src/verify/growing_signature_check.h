#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "verify/pinned_keys.h"
#include "verify/signature_check.h"

namespace korvela::verify {

// What checking a signature over a file as it grew found.
struct GrowingSignatureResult {
  // False when the check could not follow the file to its end (it could not
  // be read, it shrank, the check was stopped): the whole file has to be
  // checked once more after the download.
  bool complete = false;
  SignatureResult signature;
  // The SHA-256 of exactly the bytes the signature was checked over. Only
  // when it equals the finished file's own digest does the verdict speak
  // for that file: a piece written again after it was read would otherwise
  // go unseen.
  std::string sha256;
};

// Checks a detached signature over a file while the file is still being
// written, so that the verdict is ready soon after the last byte instead of
// after reading the whole file once more: a worker of its own reads the
// file up to what the writer says is in it, in order from byte 0, and
// waits there for more. The file is opened on the worker, by path, once;
// it may be moved into place while it is read.
//
// The methods are for one thread (the one that hears from the writer); the
// result goes to the callback on the worker thread, and never once this
// object is going.
class GrowingSignatureCheck {
 public:
  using Done = std::function<void(GrowingSignatureResult)>;

  // Starts the worker; without a thread to run it, Started() is false and
  // the callback is never called.
  GrowingSignatureCheck(std::shared_ptr<const KeyFolders> keys, std::string signature, std::filesystem::path path,
                        Done done);
  // Stops the worker without calling the callback and waits for it.
  ~GrowingSignatureCheck();
  GrowingSignatureCheck(const GrowingSignatureCheck&) = delete;
  GrowingSignatureCheck& operator=(const GrowingSignatureCheck&) = delete;

  bool Started() const { return worker_.joinable(); }
  // The file holds this many bytes from byte 0 on, in order.
  void DataAvailable(std::uint64_t bytes);
  // The file is whole at `size` bytes.
  void Finish(std::uint64_t size);

  // Reads up to `length` bytes at the worker's position once they are
  // there; 0 at the end of a finished file, nothing when the file cannot be
  // read or a stop came. For the worker alone.
  std::optional<std::size_t> ReadMore(void* buffer, std::size_t length);

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<const KeyFolders> keys_;
  std::string signature_;
  std::filesystem::path path_;
  Done done_;
  int fd_ = -1;                 // the worker's
  std::uint64_t position_ = 0;  // the worker's
  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Guarded by mutex_:
  std::uint64_t available_ = 0;
  std::optional<std::uint64_t> size_;
  // Its stop token ends a wait or a read under way when this object goes;
  // declared last, so that it goes first.
  std::stop_token stop_;
  std::jthread worker_;
};

}  // namespace korvela::verify
