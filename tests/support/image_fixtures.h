#pragma once

#include <string>
#include <vector>

namespace korvela::test {

// Images in every packing the writer unpacks, made in memory with the same
// libraries (no xz, gzip or zip programs needed).

// An image that compresses like a real one: runs of zeros between noise.
std::string SampleImage(std::size_t size, unsigned seed);

// xz; `blocks_of` > 0 cuts the stream into blocks of that size, as xz -T
// does, so that the threaded decoder has something to share out.
std::string XzPack(const std::string& data, std::size_t blocks_of = 0);
// gzip, in `members` members one after the other (as cat a.gz b.gz gives).
std::string GzipPack(const std::string& data, int members = 1);
// zstd, in `frames` frames; without `content_size` the frames do not say
// how much they hold (zstd reading a pipe).
std::string ZstdPack(const std::string& data, int frames = 1, bool content_size = true);
std::string Bzip2Pack(const std::string& data);

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  bool encrypted = false;
};
std::string ZipPack(const std::vector<ZipEntry>& entries);

// A small disc image like Microsoft's installation ISOs: sources/ with
// install.wim (or install.esd) in the ISO 9660 tree, in the Joliet tree
// only, or, as recent Windows images have it, only in the UDF tree with a
// README alone in ISO 9660. With `hybrid_mbr` it starts with an MBR that has
// a partition, as images meant for USB drives do.
struct IsoLayout {
  enum class Tree { Iso9660, JolietOnly, UdfOnly };
  Tree tree = Tree::Iso9660;
  std::string installer = "install.wim";  // empty: sources/ without one
  bool hybrid_mbr = false;
  // The length the UDF root folder's extent claims (0: its size). A longer
  // one is allowed by the format and, up to 1 GiB, by its field.
  std::uint32_t udf_root_extent = 0;
};
std::string MakeIsoImage(const IsoLayout& layout);

}  // namespace korvela::test
