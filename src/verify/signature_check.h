#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "verify/pinned_keys.h"

namespace korvela::verify {

// What one OpenPGP signature says, checked against the pinned keys alone.
struct SignatureResult {
  enum class Status {
    Good,         // made by a pinned key over exactly this content
    Bad,          // by a pinned key, but over other content (or damaged)
    UnknownKey,   // by a key that is not pinned
    KeyNotValid,  // by a pinned key that is revoked or has expired
    NoSignature,  // the input holds no signature that can be read
  };
  Status status = Status::NoSignature;
  // The pinned key that made it (Good, Bad, KeyNotValid); null otherwise.
  const PinnedKey* key = nullptr;
  // The signing key's fingerprint or key id as the signature names it.
  std::string signer;
  // KeyNotValid because the key's expiry has passed (not revoked).
  bool expired = false;
  // For a clear-signed text: the text that the signature covers.
  std::string signed_text;
  std::string detail;
};

// A clear-signed message ("-----BEGIN PGP SIGNED MESSAGE-----").
SignatureResult CheckClearSigned(const KeyRing& keys, std::string_view message);

// A detached signature (binary or armoured) over bytes in memory.
SignatureResult CheckDetached(const KeyRing& keys, std::string_view data, std::string_view signature);

// A detached signature over a file, read from disk as it is checked. Ends
// with NoSignature and "stopped" once a stop is requested.
SignatureResult CheckDetachedFile(const KeyRing& keys, const std::filesystem::path& file, std::string_view signature,
                                  std::stop_token stop = {});

// A detached signature over bytes that `read` gives in order: up to the
// length asked into the buffer, 0 at the end, nothing when they cannot be
// had (the result is then NoSignature, with "the data cannot be read").
using ReadMore = std::function<std::optional<std::size_t>(void* buffer, std::size_t length)>;
SignatureResult CheckDetachedStream(const KeyRing& keys, const ReadMore& read, std::string_view signature);

// True when the text is a clear-signed message.
bool IsClearSigned(std::string_view text);

}  // namespace korvela::verify
