#include "browser/engine/webkit_cookies.h"

#include <utility>
#include <vector>

#include "core/web_address.h"
#include "toolkit/glib_ptr.h"

namespace korvela::browser::engine {
namespace {

struct CookieCall {
  CookieContext context;
  std::function<void(std::vector<std::string>)> done;
};

// A cookie without the attribute counts as None, as in the engine's own
// cookie jar, so the program sends what the engine would.
SameSite SameSiteOf(SoupCookie* cookie) {
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      return SameSite::Strict;
    case SOUP_SAME_SITE_POLICY_LAX:
      return SameSite::Lax;
    case SOUP_SAME_SITE_POLICY_NONE:
      break;
  }
  return SameSite::None;
}

// The registrable domain of a host, or the host itself when it has none.
std::string SiteHost(const std::string& host) {
  toolkit::GErrorSlot error;
  const char* base = soup_tld_get_base_domain(host.c_str(), error.Out());
  return base ? std::string(base) : host;
}

void OnCookies(GObject* manager, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieCall> call(static_cast<CookieCall*>(data));
  // Without the cookies the download is still tried; a server that needs
  // them answers 401 or 403, and the engine's own path takes over.
  toolkit::GErrorSlot error;
  GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, error.Out());
  std::vector<std::string> lines;
  for (GList* item = cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    if (SendsCookie(SameSiteOf(cookie), call->context)) lines.push_back(NetscapeCookieLine(cookie));
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  call->done(std::move(lines));
}

}  // namespace

void CookiesFor(WebKitNetworkSession* session, const std::string& address, CookieContext context,
                std::function<void(std::vector<std::string>)> done) {
  auto* manager = webkit_network_session_get_cookie_manager(session);
  webkit_cookie_manager_get_cookies(manager, address.c_str(), nullptr, OnCookies,
                                    new CookieCall{context, std::move(done)});
}

std::string NetscapeCookieLine(SoupCookie* cookie) {
  const char* domain = soup_cookie_get_domain(cookie);
  const std::string host = domain ? domain : "";
  // A domain cookie (".example.org") also goes to the domain's hosts; a
  // host cookie only to its host.
  const bool tail_match = !host.empty() && host.front() == '.';
  long long expiry = 0;  // 0: a session cookie
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) expiry = g_date_time_to_unix(expires);
  const char* path = soup_cookie_get_path(cookie);
  std::string line = soup_cookie_get_http_only(cookie) ? "#HttpOnly_" : "";
  line += host + "\t" + (tail_match ? "TRUE" : "FALSE") + "\t" + (path && *path ? path : "/") + "\t" +
          (soup_cookie_get_secure(cookie) ? "TRUE" : "FALSE") + "\t" + std::to_string(expiry) + "\t" +
          soup_cookie_get_name(cookie) + "\t" + soup_cookie_get_value(cookie);
  return line;
}

bool SameSiteAddresses(const std::string& a, const std::string& b) {
  const auto first = core::OriginOf(a);
  const auto second = core::OriginOf(b);
  if (!first || !second || first->scheme != second->scheme) return false;
  return first->host == second->host || SiteHost(first->host) == SiteHost(second->host);
}

}  // namespace korvela::browser::engine
