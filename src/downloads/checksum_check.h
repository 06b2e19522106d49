#pragma once

#include <string>

namespace korvela::downloads {

// Whether a finished download matches the checksum that its vendor published.
enum class ChecksumVerdict {
  Pending,      // still being hashed or looked up
  Verified,     // equal to the published value
  Mismatch,     // differs from it: the file is kept but flagged
  NotFound,     // no published value was found
  Unavailable,  // the file could not be hashed
};

// What an OpenPGP signature by the vendor says about the download.
enum class SignatureVerdict {
  NotLookedFor,  // no signing keys were given, so none was looked for
  None,          // the vendor publishes no signature that was found
  Signed,        // a good signature by a pinned key of this vendor
  Bad,           // the signature does not match what it signs
  UnknownKey,    // made by a key that is not pinned, where this vendor has one
  NoVendorKey,   // a signature, but no key is pinned for this vendor
  OtherVendor,   // a good signature by a pinned key of another vendor
  KeyNotValid,   // made by a pinned key that is revoked or has expired
  OtherRelease,  // a good signature by this vendor's key of another release
};

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::NotLookedFor;
  std::string key_name;      // "Debian CD signing key"
  std::string vendor;        // "Debian"
  std::string fingerprint;   // the signing key's, 40 hex digits
  std::string source;        // where the signature was found
  bool over_image = false;   // signs the file itself, not a checksum list
  bool key_expired = false;  // KeyNotValid because the key's expiry has passed
  std::string detail;

  bool operator==(const SignatureCheck&) const = default;
};

struct ChecksumCheck {
  ChecksumVerdict verdict = ChecksumVerdict::Pending;
  std::string source;    // where the published value was found
  std::string expected;  // the published value
  std::string detail;    // why the file could not be hashed
  // The algorithm of the published value ("SHA-256", "MD5"), whether it is
  // a weak one that finds damage but not tampering, and the file's digest
  // in it.
  std::string algorithm = "SHA-256";
  bool weak = false;
  std::string actual{};
  SignatureCheck signature{};
  // The host that served the published value (after redirects), and
  // whether it is the vendor's: one of its hosts, or a list with a good
  // signature by a pinned key. Anyone may publish a checksum beside a file
  // of their own, so a match with one from elsewhere says only that the
  // file is what that host meant to send.
  std::string published_on{};
  bool from_vendor = false;

  bool operator==(const ChecksumCheck&) const = default;
};

}  // namespace korvela::downloads
