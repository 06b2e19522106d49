#include "media/udf_disc.h"

#include <cdio/udf.h>

#include <algorithm>
#include <vector>

#include "media/windows_stick_texts.h"

namespace korvela::media {
namespace {

// A tree deeper than this, or with more entries, is not a disc a vendor
// made: a damaged or hostile image, which would otherwise loop or eat memory.
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxEntries = 200000;
// What one read hands libudf: whole blocks, 1 MiB at a time.
constexpr std::size_t kReadBlocks = 512;

struct DirentFree {
  void operator()(udf_dirent_t* dirent) const {
    if (dirent != nullptr) udf_dirent_free(dirent);
  }
};
using Dirent = std::unique_ptr<udf_dirent_t, DirentFree>;

bool IsSelfOrParent(const char* name) {
  return name == nullptr || name[0] == '\0' || std::string_view(name) == "." || std::string_view(name) == "..";
}

}  // namespace

struct UdfDisc::Handles {
  udf_t* udf = nullptr;
  udf_dirent_t* root = nullptr;
  ~Handles() {
    if (root != nullptr) udf_dirent_free(root);
    if (udf != nullptr) udf_close(udf);
  }
};

UdfDisc::UdfDisc(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
UdfDisc::~UdfDisc() = default;

std::unique_ptr<UdfDisc> UdfDisc::Open(const std::string& image_path, std::string* error) {
  auto handles = std::make_unique<Handles>();
  handles->udf = udf_open(image_path.c_str());
  if (handles->udf != nullptr) handles->root = udf_get_root(handles->udf, true, 0);
  if (handles->root == nullptr) {
    *error = kDamagedUdfText;
    return nullptr;
  }
  std::unique_ptr<UdfDisc> disc(new UdfDisc(std::move(handles)));
  char volume[64] = {};
  if (udf_get_volume_id(disc->handles_->udf, volume, sizeof volume) > 0) disc->volume_ = volume;
  // A root entry walks the root folder's entries and is used up by it: the
  // walk gets one of its own, the kept one opens files.
  udf_dirent_t* walker = udf_get_root(disc->handles_->udf, true, 0);
  if (walker == nullptr) {
    *error = kDamagedUdfText;
    return nullptr;
  }
  if (!disc->List(walker, "", 0, error)) return nullptr;
  return disc;
}

// Walks the entries of `folder` (an iterator libudf frees at its end).
bool UdfDisc::List(void* folder, const std::string& prefix, int depth, std::string* error) {
  if (depth > kMaxDepth) {
    udf_dirent_free(static_cast<udf_dirent_t*>(folder));
    *error = kDamagedUdfText;
    return false;
  }
  auto* walker = static_cast<udf_dirent_t*>(folder);
  while (true) {
    udf_dirent_t* entry = udf_readdir(walker);
    if (entry == nullptr) return true;  // libudf freed the walker
    const char* name = udf_get_filename(entry);
    if (IsSelfOrParent(name)) continue;
    if (entries_.size() >= kMaxEntries) {
      udf_dirent_free(entry);  // the walker, moved on
      *error = kDamagedUdfText;
      return false;
    }
    const std::string path = prefix + name;
    if (udf_is_dir(entry)) {
      entries_.push_back({.path = path, .folder = true, .size = 0});
      udf_dirent_t* inner = udf_opendir(entry);
      if (inner != nullptr && !List(inner, path + "/", depth + 1, error)) {
        udf_dirent_free(entry);  // the walker, moved on
        return false;
      }
    } else {
      entries_.push_back({.path = path, .folder = false, .size = udf_get_file_length(entry)});
    }
  }
}

const DiscEntry* UdfDisc::Find(std::string_view path) const {
  for (const DiscEntry& entry : entries_) {
    if (entry.path.size() != path.size()) continue;
    if (std::equal(path.begin(), path.end(), entry.path.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &entry;
    }
  }
  return nullptr;
}

std::uint64_t UdfDisc::TotalBytes() const {
  std::uint64_t total = 0;
  for (const DiscEntry& entry : entries_) total += entry.size;
  return total;
}

bool UdfDisc::Read(const std::string& path, const Sink& sink, std::stop_token stop, std::string* error) const {
  const DiscEntry* entry = Find(path);
  Dirent file(entry == nullptr ? nullptr : udf_fopen(handles_->root, ("/" + entry->path).c_str()));
  if (file == nullptr) {
    *error = kDamagedUdfText;
    return false;
  }
  const std::uint64_t size = udf_get_file_length(file.get());
  std::vector<unsigned char> buffer(kReadBlocks * UDF_BLOCKSIZE);
  std::uint64_t done = 0;
  while (done < size) {
    if (stop.stop_requested()) {
      *error = kCopyCancelledText;
      return false;
    }
    const std::uint64_t left = size - done;
    const std::size_t blocks = std::min<std::uint64_t>(kReadBlocks, (left + UDF_BLOCKSIZE - 1) / UDF_BLOCKSIZE);
    const ssize_t got = udf_read_block(file.get(), buffer.data(), blocks);
    if (got <= 0) {
      *error = kDamagedUdfText;
      return false;
    }
    const std::size_t useful = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), left);
    if (!sink(buffer.data(), useful)) {
      *error = kCopyCancelledText;
      return false;
    }
    done += useful;
  }
  return true;
}

}  // namespace korvela::media
