#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "verify/digest.h"

namespace korvela::verify {

// Digests that a download's own transfer computes as its data passes, so
// that the check needs no second read of the file. Whoever runs the
// transfers offers this; the checker asks for what it needs. All on the
// thread that owns the download list.
class StreamedDigests {
 public:
  virtual ~StreamedDigests() = default;

  // Whether the download is one whose data passes through a transfer that
  // computes digests (SHA-256 always).
  virtual bool Computes(std::uint64_t download_id) const = 0;
  // Asks for one more algorithm. Data that has passed already is read back
  // once, by the transfer. False when the transfer has ended.
  virtual bool Want(std::uint64_t download_id, HashAlgorithm algorithm) = 0;
  // The value over the finished file, once the download has completed, or
  // nothing when that algorithm was not computed.
  virtual std::optional<std::string> Digest(std::uint64_t download_id, HashAlgorithm algorithm) const = 0;
  // The checker is done with the download's values.
  virtual void Forget(std::uint64_t download_id) = 0;
};

}  // namespace korvela::verify
