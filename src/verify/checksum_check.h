#pragma once

#include <string>

namespace korvela::verify {

// Whether a finished download matches the SHA-256 that its vendor published.
enum class ChecksumVerdict {
  Pending,      // still being hashed or looked up
  Verified,     // equal to the published value
  Mismatch,     // differs from it: the file is kept but flagged
  NotFound,     // no published value was found
  Unavailable,  // the file could not be hashed
};

struct ChecksumCheck {
  ChecksumVerdict verdict = ChecksumVerdict::Pending;
  std::string source;    // where the published value was found
  std::string expected;  // the published value
  std::string detail;    // why the file could not be hashed
};

}  // namespace korvela::verify
