#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/byte_span.h"
#include "verify/digest.h"

namespace korvela::transfer {

// The longest piece that is checked; a metalink with longer pieces has its
// piece hashes left unused, since each check reads one piece into memory.
inline constexpr std::uint64_t kMaxCheckedPieceLength = 64ull * 1024 * 1024;

// A file of `file_size` bytes cut into pieces of `piece_length` (the last
// one shorter), each with its expected hash in lower-case hex.
class PieceHashes {
 public:
  PieceHashes(std::uint64_t file_size, std::uint64_t piece_length, verify::HashAlgorithm algorithm,
              std::vector<std::string> hashes);

  // Whether the list fits the file: a length from 1 up to the cap above and
  // one hash of the right kind for each piece.
  bool Usable() const { return usable_; }

  std::size_t Count() const { return hashes_.size(); }
  std::uint64_t PieceLength() const { return piece_length_; }
  // The bytes of piece `index`; index < Count().
  ByteSpan Piece(std::size_t index) const;
  // The piece that holds byte `offset`; offset < the file's size.
  std::size_t PieceAt(std::uint64_t offset) const;

  // The pieces that bytes `span` fall in, as [first, end) of their indexes;
  // empty for an empty span or one past the file.
  struct PieceRange {
    std::size_t first = 0;
    std::size_t end = 0;
    bool operator==(const PieceRange&) const = default;
  };
  PieceRange PiecesOf(ByteSpan span) const;

  // The pieces that `added` completes: those it touches that lie whole
  // inside the finished spans once `added` is among them, but did not
  // before. `finished` is the map of finished spans before `added`.
  std::vector<std::size_t> PiecesCompletedBy(const std::vector<ByteSpan>& finished, ByteSpan added) const;

  enum class Verdict { Good, Bad, Unreadable };
  struct Check {
    Verdict verdict = Verdict::Unreadable;
    std::string error;  // why it could not be read
  };
  // Reads piece `index` from the part file's descriptor at its own offset
  // (the descriptor's position is left alone) and compares its hash.
  Check CheckPiece(int fd, std::size_t index) const;

 private:
  std::uint64_t file_size_;
  std::uint64_t piece_length_;
  verify::HashAlgorithm algorithm_;
  std::vector<std::string> hashes_;
  bool usable_ = false;
};

}  // namespace korvela::transfer
