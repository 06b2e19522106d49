#include "media/image_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glibmm/main.h>

#include "core/unique_fd.h"
#include "core/worker_pool.h"
#include "media/drive.h"
#include "media/media_texts.h"
#include "media/packed_size.h"
#include "media/windows_image.h"
#include "media/zip_member.h"

namespace korvela::media {
namespace {

Compression CompressionOf(const unsigned char* start, std::size_t length) {
  auto starts = [&](std::initializer_list<unsigned char> magic) {
    return length >= magic.size() && std::equal(magic.begin(), magic.end(), start);
  };
  if (starts({0xfd, '7', 'z', 'X', 'Z', 0x00})) return Compression::Xz;
  if (starts({0x1f, 0x8b})) return Compression::Gzip;
  if (starts({0x28, 0xb5, 0x2f, 0xfd})) return Compression::Zstd;
  if (starts({'B', 'Z', 'h'}) && length >= 4 && start[3] >= '1' && start[3] <= '9') return Compression::Bzip2;
  if (starts({'P', 'K', 0x03, 0x04})) return Compression::Zip;
  return Compression::None;
}

ImageInfo Unusable(std::string why) {
  ImageInfo info;
  info.kind = ImageKind::Unusable;
  info.error = std::move(why);
  return info;
}

}  // namespace

ImageInfo CheckImage(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unusable(std::string("The image file cannot be read: ") + std::strerror(errno) + ".");
  return CheckImageAt(fd.Get());
}

ImageInfo CheckImageAt(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return Unusable("The image is not a file.");
  if (status.st_size == 0) return Unusable("The image file is empty.");
  ImageInfo info;
  info.file_size = static_cast<std::uint64_t>(status.st_size);
  unsigned char start[8] = {};
  const ssize_t got = ::pread(fd, start, sizeof start, 0);
  if (got < 0) return Unusable(std::string("The image file cannot be read: ") + std::strerror(errno) + ".");
  info.compression = CompressionOf(start, static_cast<std::size_t>(got));
  info.kind = info.compression == Compression::None ? ImageKind::Raw : ImageKind::Compressed;
  switch (info.compression) {
    case Compression::None:
      info.size = info.file_size;
      if (HasWindowsInstaller(fd) && !HasHybridBootRecord(fd)) {
        info.kind = ImageKind::WindowsInstaller;
        info.error = kWindowsImageText;
      }
      break;
    case Compression::Xz:
      info.size = XzUnpackedSize(fd, info.file_size);
      // Its index is at the end: without one the download is incomplete.
      if (!info.size) return Unusable("The compressed image is damaged or incomplete.");
      break;
    case Compression::Zstd:
      info.size = ZstdUnpackedSize(fd, info.file_size);
      break;
    case Compression::Zip: {
      const ZipMemberResult member = FindZipMember(fd, info.file_size);
      if (!member.member) return Unusable(member.error);
      info.size = member.member->size;
      break;
    }
    case Compression::Gzip:
    case Compression::Bzip2:
      break;
  }
  return info;
}

namespace {

// The checks' threads, never destroyed: a check of a slow disc may still be
// reading when the program ends, and the program must not wait for it.
core::WorkerPool& CheckWorkers() {
  static auto* pool = new core::WorkerPool("image check", 2);
  return *pool;
}

}  // namespace

void CheckImageAsync(const std::filesystem::path& path, std::function<void(ImageInfo)> done) {
  Glib::RefPtr<Glib::MainContext> context = Glib::MainContext::get_thread_default();
  if (!context) context = Glib::MainContext::get_default();
  auto deliver = [context, done = std::make_shared<std::function<void(ImageInfo)>>(std::move(done))](ImageInfo info) {
    auto held = std::make_shared<ImageInfo>(std::move(info));
    context->signal_idle().connect_once([held, done] { (*done)(std::move(*held)); });
  };
  auto result = std::make_shared<ImageInfo>();
  const auto submitted = CheckWorkers().Submit(
      [path, result](std::stop_token) {
        *result = CheckImage(path);
        return core::Outcome::Success();
      },
      [result, deliver](const core::Outcome& outcome) {
        // A check that threw is an image that cannot be used, with the reason.
        deliver(outcome ? std::move(*result) : Unusable("The image could not be checked: " + outcome.error));
      });
  if (!submitted) deliver(Unusable("The image could not be checked: " + submitted.error));
}

void OpenAndCheckImageAsync(const std::filesystem::path& path, std::function<void(CheckedImage)> done) {
  Glib::RefPtr<Glib::MainContext> context = Glib::MainContext::get_thread_default();
  if (!context) context = Glib::MainContext::get_default();
  auto result = std::make_shared<CheckedImage>();
  auto deliver = [context, result, done = std::make_shared<std::function<void(CheckedImage)>>(std::move(done))] {
    context->signal_idle().connect_once([result, done] { (*done)(std::move(*result)); });
  };
  const auto submitted = CheckWorkers().Submit(
      [path, result](std::stop_token) {
        result->fd = core::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        result->info = result->fd
                           ? CheckImageAt(result->fd.Get())
                           : Unusable(std::string("The image file cannot be read: ") + std::strerror(errno) + ".");
        return core::Outcome::Success();
      },
      [result, deliver](const core::Outcome& outcome) {
        if (!outcome) {
          result->fd.Reset();
          result->info = Unusable("The image could not be checked: " + outcome.error);
        }
        deliver();
      });
  if (!submitted) {
    result->info = Unusable("The image could not be checked: " + submitted.error);
    deliver();
  }
}

std::string TooSmallText(const ImageInfo& image, std::uint64_t drive_size) {
  if (!image.size || *image.size <= drive_size) return {};
  std::string needs = DriveSizeText(*image.size);
  std::string holds = DriveSizeText(drive_size);
  // Sizes that round alike are given in bytes, so that the sentence never
  // reads "needs 4.0 GB; holds only 4.0 GB".
  if (needs == holds) {
    needs = std::to_string(*image.size) + " bytes";
    holds = std::to_string(drive_size) + " bytes";
  }
  return "The image needs " + needs + "; the drive holds only " + holds + ".";
}

}  // namespace korvela::media
