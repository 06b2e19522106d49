#include "media/windows_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include "media/image_bytes.h"

namespace korvela::media {
namespace {

constexpr std::uint64_t kSector = 2048;
// No folder of an installation disc comes near this; larger ones are not
// read at all.
constexpr std::uint64_t kMaxFolder = 4 * 1024 * 1024;

std::optional<std::vector<unsigned char>> ReadAt(int fd, std::uint64_t offset, std::uint64_t size) {
  std::vector<unsigned char> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// A name as the folders compare it: lower case, without the ";1" version
// and the trailing dot ISO 9660 adds to names without an extension.
std::string Normalised(std::string name) {
  if (const auto semicolon = name.find(';'); semicolon != std::string::npos) name.resize(semicolon);
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// UCS-2 big-endian (Joliet, UDF's 16-bit names), kept to ASCII: the names
// looked for are ASCII, anything else only has to differ.
std::string FromUcs2(const unsigned char* p, std::size_t length) {
  std::string name;
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    const unsigned value = static_cast<unsigned>(p[i] << 8 | p[i + 1]);
    name += value < 0x80 ? static_cast<char>(value) : '?';
  }
  return name;
}

struct Entry {
  std::string name;
  bool folder = false;
};

// Whether the top folder of a disc has a folder "sources" holding the
// installer's image. `read` lists a folder given where it lies on the disc
// (the entries beside their places, or nothing when it cannot be read), in
// whichever file system the disc is read as.
template <class Place, class Read>
bool SourcesHoldInstaller(const std::vector<std::pair<Entry, Place>>& top, const Read& read) {
  for (const auto& [entry, place] : top) {
    if (!entry.folder || entry.name != "sources") continue;
    const auto sources = read(place);
    if (!sources) continue;
    for (const auto& [item, unused] : *sources) {
      if (!item.folder && (item.name == "install.wim" || item.name == "install.esd")) return true;
    }
  }
  return false;
}

// ISO 9660, with the primary volume's names or Joliet's.
class Iso9660 {
 public:
  Iso9660(int fd, bool joliet) : fd_(fd), joliet_(joliet) {}

  struct Folder {
    std::uint64_t sector = 0;
    std::uint64_t size = 0;
  };

  std::optional<std::vector<std::pair<Entry, Folder>>> List(const Folder& folder) const {
    if (folder.size > kMaxFolder) return std::nullopt;
    const auto bytes = ReadAt(fd_, folder.sector * kSector, folder.size);
    if (!bytes) return std::nullopt;
    std::vector<std::pair<Entry, Folder>> entries;
    std::size_t at = 0;
    while (at < bytes->size()) {
      const std::size_t length = (*bytes)[at];
      if (length == 0) {
        // Records never cross a sector: the rest of this one is padding.
        at = (at / kSector + 1) * kSector;
        continue;
      }
      if (length < 34 || at + length > bytes->size()) break;
      const unsigned char* record = bytes->data() + at;
      const std::size_t name_length = record[32];
      if (33 + name_length <= length && !(name_length == 1 && (record[33] == 0 || record[33] == 1))) {
        Entry entry;
        entry.name = Normalised(joliet_ ? FromUcs2(record + 33, name_length)
                                        : std::string(reinterpret_cast<const char*>(record + 33), name_length));
        entry.folder = (record[25] & 0x02) != 0;
        entries.push_back({entry, Folder{Le32(record + 2), Le32(record + 10)}});
      }
      at += length;
    }
    return entries;
  }

  bool HasInstaller(const Folder& root) const {
    const auto top = List(root);
    return top && SourcesHoldInstaller(*top, [this](const Folder& folder) { return List(folder); });
  }

 private:
  int fd_;
  bool joliet_;
};

bool IsoHasInstaller(int fd) {
  for (std::uint64_t sector = 16; sector < 16 + 64; ++sector) {
    const auto descriptor = ReadAt(fd, sector * kSector, kSector);
    if (!descriptor || std::memcmp(descriptor->data() + 1, "CD001", 5) != 0) return false;
    const unsigned type = (*descriptor)[0];
    if (type == 255) return false;
    const bool joliet = type == 2 && (*descriptor)[88] == 0x25 && (*descriptor)[89] == 0x2f &&
                        ((*descriptor)[90] == 0x40 || (*descriptor)[90] == 0x43 || (*descriptor)[90] == 0x45);
    if (type != 1 && !joliet) continue;
    const unsigned char* root = descriptor->data() + 156;
    if (Iso9660(fd, joliet).HasInstaller({Le32(root + 2), Le32(root + 10)})) return true;
  }
  return false;
}

// UDF (ECMA-167 as UDF 1.02 to 2.01 uses it): the anchor at sector 256, the
// partition and the logical volume, the file set, then the folders.
class Udf {
 public:
  explicit Udf(int fd) : fd_(fd) {}

  bool HasInstaller() {
    const auto anchor = Tagged(256, 2);
    if (!anchor) return false;
    const std::uint32_t sequence_length = Le32(anchor->data() + 16);
    const std::uint32_t sequence_start = Le32(anchor->data() + 20);
    std::optional<std::uint32_t> partition_number;
    std::optional<std::vector<unsigned char>> volume;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> partitions;  // number, first sector
    for (std::uint32_t i = 0; i < sequence_length / kSector && i < 64; ++i) {
      const auto descriptor = ReadAt(fd_, (sequence_start + i) * kSector, kSector);
      if (!descriptor) return false;
      const std::uint16_t tag = Le16(descriptor->data());
      if (tag == 5) partitions.emplace_back(Le16(descriptor->data() + 22), Le32(descriptor->data() + 188));
      if (tag == 6) volume = descriptor;
      if (tag == 8) break;
    }
    if (!volume || Le32(volume->data() + 212) != kSector || Le32(volume->data() + 268) < 1) return false;
    // The first partition map says which partition logical blocks are in;
    // only the plain kind (type 1) is followed.
    const unsigned char* map = volume->data() + 440;
    if (map[0] != 1) return false;
    partition_number = Le16(map + 4);
    for (const auto& [number, first] : partitions) {
      if (number == *partition_number) partition_start_ = first;
    }
    if (!partition_start_) return false;
    const auto file_set = Tagged(*partition_start_ + Le32(volume->data() + 248 + 4), 256);
    if (!file_set) return false;
    const auto root = ReadFolder(Le32(file_set->data() + 400 + 4));
    return root && SourcesHoldInstaller(*root, [this](std::uint32_t block) { return ReadFolder(block); });
  }

 private:
  std::optional<std::vector<unsigned char>> Tagged(std::uint64_t sector, std::uint16_t tag) const {
    auto bytes = ReadAt(fd_, sector * kSector, kSector);
    if (!bytes || Le16(bytes->data()) != tag) return std::nullopt;
    return bytes;
  }

  // The folder whose file entry is at logical block `block`: its entries
  // and, for each, the logical block of its own file entry.
  std::optional<std::vector<std::pair<Entry, std::uint32_t>>> ReadFolder(std::uint32_t block) const {
    const auto entry = ReadAt(fd_, (*partition_start_ + block) * kSector, kSector);
    if (!entry) return std::nullopt;
    const std::uint16_t tag = Le16(entry->data());
    if (tag != 261 && tag != 266) return std::nullopt;
    const unsigned char* fe = entry->data();
    const std::uint64_t size = Le64(fe + 56);
    const std::size_t ea_at = tag == 261 ? 168 : 208;
    const std::uint32_t ea_length = Le32(fe + ea_at);
    const std::uint32_t ad_length = Le32(fe + ea_at + 4);
    const std::size_t ad_at = ea_at + 8 + ea_length;
    if (size > kMaxFolder || ad_at + ad_length > kSector) return std::nullopt;
    std::vector<unsigned char> data;
    const unsigned kind = Le16(fe + 34) & 7;
    if (kind == 3) {
      data.assign(fe + ad_at, fe + ad_at + ad_length);
    } else if (kind == 0 || kind == 1) {
      const std::size_t step = kind == 0 ? 8 : 16;
      for (std::size_t at = ad_at; at + step <= ad_at + ad_length && data.size() < size; at += step) {
        // An extent may claim up to 1 GiB: only what the folder's size still
        // needs is read (and allocated), so the cap above holds for it too.
        const std::uint64_t length = std::min<std::uint64_t>(Le32(fe + at) & 0x3fffffff, size - data.size());
        if (length == 0) break;
        const auto extent = ReadAt(fd_, (*partition_start_ + Le32(fe + at + 4)) * kSector, length);
        if (!extent) return std::nullopt;
        data.insert(data.end(), extent->begin(), extent->end());
      }
    } else {
      return std::nullopt;
    }
    if (data.size() > size) data.resize(size);
    std::vector<std::pair<Entry, std::uint32_t>> entries;
    std::size_t at = 0;
    while (at + 38 <= data.size()) {
      const unsigned char* fid = data.data() + at;
      if (Le16(fid) != 257) break;
      const unsigned characteristics = fid[18];
      const std::size_t name_length = fid[19];
      const std::size_t use_length = Le16(fid + 36);
      const std::size_t length = (38 + use_length + name_length + 3) & ~std::size_t{3};
      if (at + 38 + use_length + name_length > data.size()) break;
      const unsigned char* name = fid + 38 + use_length;
      // Neither the parent nor deleted entries.
      if (!(characteristics & 0x0c) && name_length > 0) {
        Entry item;
        if (name[0] == 8) item.name = std::string(reinterpret_cast<const char*>(name + 1), name_length - 1);
        if (name[0] == 16) item.name = FromUcs2(name + 1, name_length - 1);
        item.name = Normalised(item.name);
        item.folder = (characteristics & 0x02) != 0;
        entries.push_back({item, Le32(fid + 20 + 4)});
      }
      at += length;
    }
    return entries;
  }

  int fd_;
  std::optional<std::uint32_t> partition_start_;
};

}  // namespace

bool HasWindowsInstaller(int fd) { return IsoHasInstaller(fd) || Udf(fd).HasInstaller(); }

bool HasHybridBootRecord(int fd) {
  const auto start = ReadAt(fd, 0, 1024);
  if (!start) return false;
  if (std::memcmp(start->data() + 512, "EFI PART", 8) == 0) return true;
  if ((*start)[510] != 0x55 || (*start)[511] != 0xaa) return false;
  for (int i = 0; i < 4; ++i) {
    if ((*start)[446 + 16 * i + 4] != 0) return true;
  }
  return false;
}

}  // namespace korvela::media
