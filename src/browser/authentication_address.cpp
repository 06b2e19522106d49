#include "browser/authentication_address.h"

#include "core/web_address.h"

namespace korvela::browser {

std::string AuthenticationAddress(const std::string& origin) {
  if (const auto parsed = core::OriginOf(origin)) return core::OriginText(*parsed);
  // Not http or https: the engine's text, with any user info dropped from
  // the part after "//" up to the path.
  const std::size_t slashes = origin.find("//");
  if (slashes == std::string::npos) return origin;
  const std::size_t authority = slashes + 2;
  const std::size_t end = origin.find_first_of("/?#", authority);
  const std::size_t at = origin.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < authority) return origin;
  return origin.substr(0, authority) + origin.substr(at + 1);
}

}  // namespace korvela::browser
