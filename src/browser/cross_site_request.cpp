#include "browser/cross_site_request.h"

#include "core/curl_easy.h"
#include "core/web_address.h"

namespace korvela::browser {
namespace {

// Browsers cut a longer Referer to its origin.
constexpr std::size_t kMaxReferrerLength = 4096;

// The address without user name, password and fragment, as libcurl writes
// it; empty when it does not parse.
std::string StrippedAddress(const std::string& address) {
  core::CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !text) return {};
  std::string result = text;
  curl_free(text);
  return result;
}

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
  const std::string whole = StrippedAddress(source);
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
