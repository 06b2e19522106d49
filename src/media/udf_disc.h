#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace korvela::media {

// One entry of a disc's UDF tree: its path inside the disc ("sources/boot.wim"),
// whether it is a folder, and a file's size.
struct DiscEntry {
  std::string path;
  bool folder = false;
  std::uint64_t size = 0;
};

// A disc image's UDF tree, read with libudf from the image file itself,
// never by mounting it: the file list at open, and each file's bytes on
// request. Reads one file at a time (libudf keeps one read position per
// disc), from the thread that uses it.
class UdfDisc {
 public:
  // Nothing (and why, in words for the user) when the image holds no
  // readable UDF tree.
  static std::unique_ptr<UdfDisc> Open(const std::string& image_path, std::string* error);
  ~UdfDisc();
  UdfDisc(const UdfDisc&) = delete;
  UdfDisc& operator=(const UdfDisc&) = delete;

  const std::string& VolumeName() const { return volume_; }
  // Every folder and file, each folder before what it holds.
  const std::vector<DiscEntry>& Entries() const { return entries_; }
  const DiscEntry* Find(std::string_view path) const;
  // The sum of every file's size.
  std::uint64_t TotalBytes() const;

  // Hands the bytes of the file at `path`, in order, to `sink` (false from
  // it stops the read). False (and why) when the file cannot be read whole
  // or `stop` was asked for.
  using Sink = std::function<bool(const unsigned char* data, std::size_t size)>;
  bool Read(const std::string& path, const Sink& sink, std::stop_token stop, std::string* error) const;

  struct Handles;

 private:
  explicit UdfDisc(std::unique_ptr<Handles> handles);
  bool List(void* folder, const std::string& prefix, int depth, std::string* error);

  std::unique_ptr<Handles> handles_;
  std::string volume_;
  std::vector<DiscEntry> entries_;
};

}  // namespace korvela::media
