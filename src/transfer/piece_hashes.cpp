#include "transfer/piece_hashes.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>

namespace korvela::transfer {

PieceHashes::PieceHashes(std::uint64_t file_size, std::uint64_t piece_length, verify::HashAlgorithm algorithm,
                         std::vector<std::string> hashes)
    : file_size_(file_size), piece_length_(piece_length), algorithm_(algorithm), hashes_(std::move(hashes)) {
  if (piece_length_ == 0 || piece_length_ > kMaxCheckedPieceLength) return;
  const std::uint64_t count = file_size_ / piece_length_ + (file_size_ % piece_length_ ? 1 : 0);
  if (hashes_.size() != count) return;
  for (std::string& hash : hashes_) {
    if (!verify::IsHexOfLength(hash, verify::HexLength(algorithm_))) return;
    for (char& c : hash) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  usable_ = true;
}

ByteSpan PieceHashes::Piece(std::size_t index) const {
  const std::uint64_t begin = static_cast<std::uint64_t>(index) * piece_length_;
  return {begin, std::min(file_size_, begin + piece_length_)};
}

std::size_t PieceHashes::PieceAt(std::uint64_t offset) const {
  return static_cast<std::size_t>(offset / piece_length_);
}

PieceHashes::PieceRange PieceHashes::PiecesOf(ByteSpan span) const {
  span.end = std::min(span.end, file_size_);
  if (!usable_ || span.Empty()) return {};
  return {PieceAt(span.begin), PieceAt(span.end - 1) + 1};
}

std::vector<std::size_t> PieceHashes::PiecesCompletedBy(const std::vector<ByteSpan>& finished, ByteSpan added) const {
  std::vector<std::size_t> completed;
  if (!usable_ || added.Empty() || added.begin >= file_size_) return completed;
  added.end = std::min(added.end, file_size_);
  const auto covered = [](const std::vector<ByteSpan>& spans, ByteSpan piece) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const ByteSpan& span) { return span.begin <= piece.begin && piece.end <= span.end; });
  };
  const std::vector<ByteSpan> before = MergedSpans(finished);
  std::vector<ByteSpan> after = before;
  after.push_back(added);
  after = MergedSpans(std::move(after));
  for (std::size_t index = PieceAt(added.begin); index <= PieceAt(added.end - 1); ++index) {
    const ByteSpan piece = Piece(index);
    if (covered(after, piece) && !covered(before, piece)) completed.push_back(index);
  }
  return completed;
}

PieceHashes::Check PieceHashes::CheckPiece(int fd, std::size_t index) const {
  Check check;
  if (!usable_ || index >= hashes_.size()) {
    check.error = "There is no such piece.";
    return check;
  }
  const ByteSpan piece = Piece(index);
  std::string bytes;
  try {
    bytes.resize(piece.Size());
  } catch (const std::bad_alloc&) {
    check.error = "There is not enough memory to check a piece.";
    return check;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(piece.begin + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      check.error = std::string("The part file could not be read: ") + std::strerror(errno);
      return check;
    }
    if (got == 0) {
      check.error = "The part file ends before the piece does.";
      return check;
    }
    done += static_cast<std::size_t>(got);
  }
  const std::string expected = hashes_[index];
  check.verdict = verify::DigestHex(algorithm_, bytes) == expected ? Verdict::Good : Verdict::Bad;
  return check;
}

}  // namespace korvela::transfer
