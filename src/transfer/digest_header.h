#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "transfer/metalink.h"

namespace korvela::transfer {

// The most entries of one Digest header that are read.
inline constexpr std::size_t kMaxDigestEntries = 16;

// The whole-file hashes that an RFC 3230 `Digest` header gives
// ("SHA-256=base64, MD5=base64"; names as RFC 3230 and 5843 register them,
// in any case), of the types this program knows, as lower-case hex. An
// entry of another type, or whose value is not base64 of the type's length,
// is left out.
std::vector<MetalinkHash> ReadDigestHeader(std::string_view value);

// The strongest of `hashes`, or nothing when there is none.
const MetalinkHash* StrongestHash(const std::vector<MetalinkHash>& hashes);

}  // namespace korvela::transfer
