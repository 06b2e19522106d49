#pragma once

#include <string>
#include <vector>

namespace korvela::verify {

// One address where a published checksum may be found.
struct ChecksumSource {
  std::string address;
  // The file is named after the download (NAME.sha256 and the like), so a
  // lone hash in it is the download's.
  bool names_the_download = false;
  bool operator==(const ChecksumSource&) const = default;
};

// The addresses to try for the checksum of the file downloaded from
// `download_address`, in this order:
//  1. checksum files that the page links (links whose file name speaks of
//     SHA-256 or of sums, those named after the download first);
//  2. beside the download: NAME.sha256, NAME.sha256sum, NAME.sha256.txt,
//     NAME.DIGESTS, NAME.sha512, where NAME is the last part of its path;
//  3. in the same folder: SHA256SUMS, SHA256SUM, sha256sum.txt,
//     sha256sums.txt, SHA256SUMS.txt;
//  4. files ending in CHECKSUM (or CHECKSUMS) that the page links.
// Every address appears once, without its fragment; links to signatures and
// to the download itself are left out, and only the first few links of each
// kind are taken, so a page cannot make the lookup fetch without end.
// `names` are the names the download goes by, to tell which links are named
// after it.
std::vector<ChecksumSource> ChecksumSourcesFor(const std::string& download_address,
                                               const std::vector<std::string>& page_links,
                                               const std::vector<std::string>& names);

inline constexpr std::size_t kMaxLinkedChecksumFiles = 8;

// The checksum files beside `address` and in its folder (steps 2 and 3 of
// ChecksumSourcesFor), for another address of the same file: the one the
// page linked, when a redirect took the download elsewhere.
std::vector<ChecksumSource> BesideSources(const std::string& address);

// The weak algorithms' files beside `address`: NAME.sha1, NAME.md5. Mirrors
// that list no folder publish these (Knoppix's); they are tried last, after
// the folders' index pages, so that a stronger list wins where there is one.
std::vector<ChecksumSource> WeakBesideSources(const std::string& address);

// The folder an address's file is in ("https://host/pub/"), without query
// or fragment; empty when it is not an absolute address.
std::string FolderOf(const std::string& address);

// The checksum files that a folder's index page (as mirrors serve one)
// links to inside that folder: names ending in CHECKSUM, SUMS, SUM, .sha256,
// .sha512, sums.txt or sum.txt, and NAME.md5 or NAME.sha1 for the download's
// own names. The stronger algorithms come first, and within one strength
// those named after the download; at most kMaxIndexChecksumFiles.
std::vector<ChecksumSource> ChecksumFilesInIndex(const std::string& index_html, const std::string& folder_address,
                                                 const std::vector<std::string>& names);
inline constexpr std::size_t kMaxIndexChecksumFiles = 4;

// Where a detached signature of a checksum file may be: beside it with
// .gpg, .sign, .asc or .sig added (see verify/signature_layouts.h).
std::vector<std::string> ChecksumSignatureAddresses(const std::string& checksum_address);
// Where a detached signature over the image itself may be: NAME.sig and
// NAME.asc beside it.
std::vector<std::string> ImageSignatureAddresses(const std::string& image_address);

}  // namespace korvela::verify
