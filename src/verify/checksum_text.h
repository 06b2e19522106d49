#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/digest.h"

namespace korvela::verify {

// One entry of a checksum file: the hash (lower case) and the name it is
// given for, empty for a file that holds nothing but the hash.
struct ChecksumEntry {
  std::string name;
  std::string hash;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  bool operator==(const ChecksumEntry&) const = default;
};

// The text that a clear-signed message signs: what stands between its armour
// lines, with the dash-escaping undone. Text outside the signed part is not
// returned, and a message whose armour is broken gives nothing. Text that is
// not clear-signed comes back as it is. The signature itself is not checked.
std::string SignedText(std::string_view text);

// The SHA-256 entries of a checksum file, after SignedText: the GNU form
// ("HASH  NAME", "HASH *NAME", with coreutils' backslash escapes), the BSD
// form ("SHA256 (NAME) = HASH") and a lone hash on a line of its own. Hex
// digits may be in either case. Lines of any other kind, and hashes of other
// lengths (other algorithms), are passed over.
std::vector<ChecksumEntry> ParseChecksumFile(std::string_view text);

// The algorithm a checksum file's name speaks of ("SHA512SUMS", "b2sums.txt",
// "image.iso.md5"), if any.
std::optional<HashAlgorithm> AlgorithmInFileName(std::string_view file_name);

// Every entry of a checksum file in any of the algorithms above, after
// SignedText. The hex length tells the algorithm, and the BSD form names it;
// a 128-digit value in the GNU form is SHA-512 unless `hint` (the file's
// name) says BLAKE2b.
std::vector<ChecksumEntry> ParseChecksumEntries(std::string_view text, std::optional<HashAlgorithm> hint = {});

// The values published for a file in the strongest algorithm that has one.
struct PublishedChecksums {
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  std::vector<std::string> values;
};

// Like ChecksumsFor, over every algorithm: the entries for `names` in the
// strongest algorithm that lists the file. In a file named after the
// download (`per_image_file`) a single entry applies whatever it names: a
// vendor's "Current" alias is listed under the dated name of the same image.
std::optional<PublishedChecksums> BestChecksumsFor(const std::vector<ChecksumEntry>& entries,
                                                   const std::vector<std::string>& names, bool per_image_file);

// What tells a list's entries for the download apart from the others'.
struct EntryMatch {
  // The names the download goes by.
  std::vector<std::string> names;
  // The list is named after the download (NAME.sha256 and the like): there a
  // single entry with no name is the download's, and so is a single entry
  // that names one of `lone_names` (the name of the address the data came
  // from: a vendor's "Current" alias's file names the dated image the alias
  // sends to). A single entry that names any other file is another file's,
  // however the list is named: an older image served under the current name
  // would pass otherwise.
  bool per_image_file = false;
  std::vector<std::string> lone_names;
  // The paths of the addresses the download came from, as written
  // ("/pub/12.8/amd64/image.iso"). Where a list names the file in several
  // folders with different values, only an entry whose path is the end of
  // one of these counts, and where none is or they still differ the list
  // says nothing of the file.
  std::vector<std::string> paths;
};
std::optional<PublishedChecksums> BestChecksumsFor(const std::vector<ChecksumEntry>& entries, const EntryMatch& match);

// The bare file name that an entry names: without a leading "*", "./" or
// folders.
std::string EntryBaseName(std::string_view name);

// The hashes that the entries give for a file known by any of `names`, in the
// order they appear and without repeats. When none names it and
// `accept_lone` is set (a file named after the download), the one entry of
// a file that has exactly one counts, whatever name it gives.
std::vector<std::string> ChecksumsFor(const std::vector<ChecksumEntry>& entries, const std::vector<std::string>& names,
                                      bool accept_lone);

// The SHA-256 values that a page's text shows next to one of `names`: on
// the line with the name, or else on one of the next three non-empty lines
// (or on the line above) unless a line in between names a file of its own.
// Only names with an extension count: a bare word is too common in text.
// Lower case, without repeats.
std::vector<std::string> ChecksumsOnPage(std::string_view page_text, const std::vector<std::string>& names);

// The SHA-256 in text that a user pasted: the one 64-digit hex value in it
// (surrounding words, spaces and case do not matter), or the hex digits left
// once the spaces are taken out. Nothing when there is no such value or more
// than one.
std::optional<std::string> PastedChecksum(std::string_view text);

}  // namespace korvela::verify
