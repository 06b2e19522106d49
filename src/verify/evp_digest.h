#pragma once

#include <openssl/evp.h>

#include <memory>

#include "verify/digest.h"

namespace korvela::verify {

// OpenSSL's side of the hash functions, for the code in verify/ that feeds
// them itself (a file read once, data as it passes).
struct EvpContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpContextDeleter>;

// A context set up for `algorithm`; throws std::runtime_error when OpenSSL
// cannot make one.
EvpContext NewEvpContext(HashAlgorithm algorithm);

}  // namespace korvela::verify
