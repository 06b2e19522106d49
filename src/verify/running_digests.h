#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "verify/digest.h"

namespace korvela::verify {

// Digests of data that arrives piece by piece, in several algorithms at
// once. Algorithms can be added on the way; one added after data has passed
// starts behind the others (Position() tells how far each one is), and the
// owner gives it the bytes it missed.
class RunningDigests {
 public:
  RunningDigests();
  ~RunningDigests();
  RunningDigests(RunningDigests&&) noexcept;
  RunningDigests& operator=(RunningDigests&&) noexcept;

  // Adds an algorithm that starts at byte 0; nothing when it is there.
  void Add(HashAlgorithm algorithm);
  bool Has(HashAlgorithm algorithm) const;
  // How many bytes the algorithm has taken, or nothing when it is not kept.
  std::optional<std::uint64_t> Position(HashAlgorithm algorithm) const;
  // The least position of all algorithms: from there on, every one takes
  // the same bytes.
  std::uint64_t Behind() const;

  // Gives the bytes that start at `offset` to every algorithm that stands
  // inside them, from where it stands. Algorithms before or after the piece
  // are left as they are.
  void Update(std::uint64_t offset, const void* data, std::size_t size);
  // Forgets every algorithm's data: the file starts over from byte 0.
  void Reset();

  // The finished values of every algorithm that has taken `length` bytes,
  // as lower-case hex. The digests cannot be continued after this.
  std::map<HashAlgorithm, std::string> Finish(std::uint64_t length);

 private:
  struct Running;
  std::map<HashAlgorithm, std::unique_ptr<Running>> running_;
};

}  // namespace korvela::verify
