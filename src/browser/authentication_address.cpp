#include "browser/authentication_address.h"

#include "core/web_address.h"

namespace korvela::browser {

std::string AuthenticationAddress(const std::string& origin, const std::string& page, bool page_is_loading) {
  const auto asking = core::OriginOf(origin);
  if (!asking) return origin;
  if (page_is_loading && core::OriginOf(page) == asking) return page;
  return core::OriginText(*asking);
}

}  // namespace korvela::browser
