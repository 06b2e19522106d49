#include "media/file_digest.h"

namespace korvela::media {

bool FileDigest::HashGapTo(std::uint64_t offset) {
  if (failed_ || offset <= next_) return !failed_;
  const std::optional<std::uint64_t> read = verify::HashDescriptorRange(fd_, next_, offset, digest_);
  // A file that ends before the gap does has changed since it was checked.
  if (!read || *read != offset - next_) {
    failed_ = true;
    return false;
  }
  next_ = offset;
  return true;
}

void FileDigest::Add(std::uint64_t offset, const unsigned char* data, std::size_t size) {
  if (!HashGapTo(offset)) return;
  const std::uint64_t end = offset + size;
  // A reader that reads a part again (a seek back) adds nothing new.
  if (end <= next_) return;
  const std::size_t skip = static_cast<std::size_t>(next_ - offset);
  digest_.Update(data + skip, size - skip);
  next_ = end;
}

std::optional<std::string> FileDigest::Finish(std::uint64_t end) {
  if (!HashGapTo(end) || next_ != end) return std::nullopt;
  return digest_.FinishHex();
}

}  // namespace korvela::media
