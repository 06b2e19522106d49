#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace korvela::media {

// How the image file is packed, told from its first bytes (not its name).
enum class Compression { None, Xz, Gzip, Zstd, Bzip2, Zip };

enum class ImageKind {
  // Written as it is, or as it unpacks.
  Raw,
  Compressed,
  // An ISO with sources/install.wim or sources/install.esd and no hybrid
  // boot record: copied byte for byte it never boots, so it is refused.
  WindowsInstaller,
  // The file cannot be read or is packed in a way the writer cannot follow
  // (a zip with several files, an encrypted zip); `error` says why.
  Unusable,
};

struct ImageInfo {
  ImageKind kind = ImageKind::Unusable;
  Compression compression = Compression::None;
  // The number of bytes written to the drive, where the file tells it
  // without unpacking: the file's own size when raw, the xz index, the
  // zstd frame headers, the zip member's entry. Empty for gzip and bzip2
  // (whose size is known only once unpacked).
  std::optional<std::uint64_t> size;
  // The size of the file itself, which the progress of a compressed image
  // of unknown size follows.
  std::uint64_t file_size = 0;
  // Why the image is unusable or refused, in words for the user.
  std::string error;
};

// Reads what it needs of the file (a few blocks; the zstd frame headers).
// Use CheckImageAsync from the GUI thread.
ImageInfo CheckImage(const std::filesystem::path& path);
// The same for a file already open, read through `fd` only.
ImageInfo CheckImageAt(int fd);

// CheckImage on a worker thread; `done` runs on the main context that was
// the thread's default when this was called.
void CheckImageAsync(const std::filesystem::path& path, std::function<void(ImageInfo)> done);

// The file opened once and checked through that descriptor, which comes
// with what was found (empty when the file cannot be opened): a write reads
// the very file that was checked, even if the name is given to another.
struct CheckedImage {
  ImageInfo info;
  core::UniqueFd fd;
};
void OpenAndCheckImageAsync(const std::filesystem::path& path, std::function<void(CheckedImage)> done);

// The refusal of an image that does not fit, or an empty string when it
// fits or its size is not known yet: "The image needs 4.7 GB; the drive
// holds only 4.0 GB."
std::string TooSmallText(const ImageInfo& image, std::uint64_t drive_size);

}  // namespace korvela::media
