#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace korvela::verify {

// A vendor's signing key that the program trusts: the key itself (OpenPGP,
// binary or armoured), the fingerprint it is pinned to, who it belongs to
// and the hosts whose files it may vouch for.
struct PinnedKey {
  std::string fingerprint;  // 40 upper-case hex digits
  std::string name;         // "Debian CD signing key"
  std::string vendor;       // "Debian"
  // The exact names of the vendor's hosts that serve its images, checksum
  // lists and signatures, and of its download pages: "cdimage.debian.org"
  // covers that host alone, never "salsa.debian.org" (see
  // core::VendorScope for ports and case).
  std::vector<std::string> hosts;
  std::string key_data;
  std::filesystem::path file;  // where it was read from
  // The vendor's release the key belongs to ("43"), for vendors with a key
  // per release; empty where one key signs every release.
  std::string release{};
  // What the key signs, as the description lists it ("detached-list",
  // "clear-signed-list", "detached-image").
  std::vector<std::string> layouts{};
  // When the primary key expires, in seconds since 1970; 0 for never.
  std::uint64_t expires = 0;

  // Whether the key's expiry is before `now` (seconds since 1970).
  bool ExpiredAt(std::uint64_t now) const { return expires != 0 && expires <= now; }
};

// The keys of one or more key folders, and why any key file was refused.
struct KeyRing {
  std::vector<PinnedKey> keys;
  std::vector<std::string> problems;

  const PinnedKey* Find(const std::string& fingerprint) const;
  // The keys that may vouch for files from `host` (a name, with or without
  // its port).
  std::vector<const PinnedKey*> KeysForHost(const std::string& host) const;
};

// A key folder holds, for every key, NAME.ini
//
//   [key]
//   fingerprint = DF9B9C49EAA9298432589D76DA87E80D6294BE9B
//   name = Debian CD signing key
//   vendor = Debian
//   hosts = www.debian.org, cdimage.debian.org, get.debian.org
//   layouts = detached-list
//
// (and `release = 43` for a key of one release), and the key beside it in
// NAME.pgp. A key file is used only when it holds
// exactly one primary key (with its subkeys) and that key has the pinned
// fingerprint; anything else is refused and named in `problems`.
KeyRing LoadKeyFolder(const std::filesystem::path& folder);
// The keys of several folders together; a missing folder adds nothing.
KeyRing LoadKeyFolders(const std::vector<std::filesystem::path>& folders);

// Key folders read on first use, from any thread. Reading a key needs RNP,
// which is opened only once a download is checked, so the program does not
// read them at start-up.
class KeyFolders {
 public:
  explicit KeyFolders(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}
  const KeyRing& Ring() const;

 private:
  std::vector<std::filesystem::path> folders_;
  mutable std::once_flag read_;
  mutable KeyRing ring_;
};

// "DF9B 9C49 EAA9 2984 3258  9D76 DA87 E80D 6294 BE9B"
std::string SpacedFingerprint(const std::string& fingerprint);
// "DF9B 9C49 ... BE9B": the first eight and the last four digits.
std::string ShortFingerprint(const std::string& fingerprint);

// True when `host` ("host" or "host:port", any case) is the host that
// `pattern` names, exactly: a name without a port matches every port, and a
// subdomain never matches.
bool HostMatches(const std::string& host, const std::string& pattern);

// The fingerprints of the primary keys in OpenPGP key data, upper case;
// empty when it holds none or cannot be read. With `expires` given and
// exactly one key found, it gets that key's expiry (0 for never).
std::vector<std::string> PrimaryFingerprints(const std::string& key_data, std::uint64_t* expires = nullptr);

// "2024-05-02": a key's expiry as a date (UTC).
std::string ExpiryDate(std::uint64_t expires);

}  // namespace korvela::verify
