#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/digest.h"

namespace korvela::transfer {

// What a Metalink 4 document (RFC 5854) may hold before it is refused: its
// size, how deep its elements nest, and how many files, addresses and piece
// hashes it lists in all.
inline constexpr std::size_t kMaxMetalinkBytes = 1024 * 1024;
inline constexpr int kMaxMetalinkDepth = 16;
inline constexpr std::size_t kMaxMetalinkFiles = 1000;
inline constexpr std::size_t kMaxMetalinkUrls = 1000;
inline constexpr std::size_t kMaxMetalinkPieces = 65536;

struct MetalinkHash {
  verify::HashAlgorithm algorithm;
  std::string hex;  // lower case
  bool operator==(const MetalinkHash&) const = default;
};

// The file cut into pieces of `length` bytes (the last one shorter), one
// hash for each.
struct MetalinkPieces {
  std::uint64_t length = 0;
  verify::HashAlgorithm algorithm = verify::HashAlgorithm::Sha1;
  std::vector<std::string> hashes;  // lower case, one for each piece in order
};

// A place the file can be fetched from, of any scheme: which ones are used
// is for the mirror choice to say. `priority` is 1 for the most preferred;
// `location` a country code in lower case, empty when none is given.
struct MetalinkUrl {
  std::string address;
  std::optional<int> priority;
  std::string location;
  bool operator==(const MetalinkUrl&) const = default;
};

struct MetalinkFile {
  std::string name;
  std::uint64_t size = 0;
  // Whole-file hashes of the types this program knows, in document order.
  // They only tell transport damage: the vendor's checksum decides.
  std::vector<MetalinkHash> hashes;
  // Piece hashes, when given in a type this program knows.
  std::optional<MetalinkPieces> pieces;
  std::vector<MetalinkUrl> urls;
};

struct MetalinkReading {
  bool ok = false;
  std::string error;  // for the row and the log, when not ok
  MetalinkFile file;
};

// Reads a Metalink 4 document fetched from `document_address` (relative
// addresses in it are resolved against that) and takes out the file called
// `file_name`: a file whose name or last path part is that name, or else
// the only file of the document. Nothing is fetched while reading: a
// document with a DTD or entities of its own is refused, as is one past any
// of the caps above.
MetalinkReading ReadMetalink(std::string_view document, const std::string& document_address,
                             const std::string& file_name);

}  // namespace korvela::transfer
