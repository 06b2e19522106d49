#pragma once

#include <string>

namespace korvela::core {

// What an operation that can fail hands back: whether it worked and, when
// not, why, in words for the user. Operations that also produce a value keep
// the value beside these two fields (see verify::FileHashResult).
struct Outcome {
  bool ok = false;
  // Why the operation failed; empty when it worked.
  std::string error;

  static Outcome Success() { return Outcome{true, {}}; }
  static Outcome Failure(std::string why) { return Outcome{false, std::move(why)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace korvela::core
