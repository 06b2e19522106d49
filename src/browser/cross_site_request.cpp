#include "browser/cross_site_request.h"

#include "core/web_address.h"

namespace korvela::browser {
namespace {

// Browsers cut a longer Referer to its origin.
constexpr std::size_t kMaxReferrerLength = 4096;

}  // namespace

std::string ReferrerFor(const std::string& source, const std::string& target) {
  const auto from = core::OriginOf(source);
  const auto to = core::OriginOf(target);
  if (!from || !to || !core::IsWebAddress(source)) return {};
  // A downgrade says nothing, not even the origin. Loopback hosts get no
  // exception here: saying less costs nothing.
  if (from->scheme == "https" && to->scheme != "https") return {};
  const std::string origin = core::OriginText(*from) + "/";
  if (!(*from == *to)) return origin;
  const std::string whole = core::AddressForReferrer(source);
  return whole.empty() || whole.size() > kMaxReferrerLength ? origin : whole;
}

bool SendsCookie(SameSite same_site, const CookieContext& context) {
  switch (same_site) {
    case SameSite::Strict:
      return context.same_site;
    case SameSite::Lax:
      return context.same_site || context.top_level_get;
    case SameSite::None:
      return true;
  }
  return false;
}

}  // namespace korvela::browser
