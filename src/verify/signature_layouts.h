#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvela::verify {

// The ways vendors publish the OpenPGP signature of a download: which file
// holds it, relative to what it signs, and what it covers.
enum class SignatureLayout {
  // A signature file beside the checksum list, over the list: Ubuntu's
  // SHA256SUMS.gpg, Debian's SHA256SUMS.sign, Mint's sha256sum.txt.gpg,
  // openSUSE's NAME.sha256.asc.
  DetachedOverList,
  // The checksum list carries its own signature: Fedora's
  // Fedora-<Edition>-<version>-<compose>-<arch>-CHECKSUM, openSUSE's
  // clear-signed NAME.sha256.
  ClearSignedList,
  // A signature file beside the image, over the image itself: Arch Linux's
  // and Manjaro's NAME.iso.sig, Raspberry Pi's NAME.img.xz.sig,
  // SystemRescue's NAME.iso.asc.
  DetachedOverImage,
};

// One place a signature file may be: the signed file's address with
// `suffix` added.
struct SignaturePlace {
  SignatureLayout layout;
  std::string_view suffix;
};

// Every place looked at, in the order tried within each layout.
inline constexpr SignaturePlace kSignaturePlaces[] = {
    {SignatureLayout::DetachedOverList, ".gpg"},  {SignatureLayout::DetachedOverList, ".sign"},
    {SignatureLayout::DetachedOverList, ".asc"},  {SignatureLayout::DetachedOverList, ".sig"},
    {SignatureLayout::DetachedOverImage, ".sig"}, {SignatureLayout::DetachedOverImage, ".asc"},
};

// The addresses where a detached signature of the file at `address` may be,
// in `layout` (DetachedOverList or DetachedOverImage); without the
// address's query and fragment. Empty for a folder's address.
std::vector<std::string> SignatureAddresses(const std::string& address, SignatureLayout layout);

// The release that a vendor's file name names, for vendors that sign each
// release with a key of its own: "43" for
// "Fedora-Everything-43-1.6-x86_64-CHECKSUM" and for
// "Fedora-Workstation-Live-x86_64-43-1.6.iso" (the number before the
// compose), when the name starts with "<vendor>-". Empty when it names
// none.
std::string ReleaseInFileName(std::string_view file_name, std::string_view vendor);

}  // namespace korvela::verify
