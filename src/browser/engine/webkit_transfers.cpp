#include "browser/engine/webkit_transfers.h"

#include <utility>
#include <vector>

#include "toolkit/glib_ptr.h"

namespace korvela::browser::engine {
namespace {

struct CookieCall {
  std::function<void(std::vector<std::string>)> done;
};

void OnCookies(GObject* manager, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieCall> call(static_cast<CookieCall*>(data));
  // Without the cookies the download is still tried; a server that needs
  // them answers 401 or 403, and the engine's own path takes over.
  toolkit::GErrorSlot error;
  GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, error.Out());
  std::vector<std::string> lines;
  for (GList* item = cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    lines.push_back(NetscapeCookieLine(cookie));
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  call->done(std::move(lines));
}

}  // namespace

void CookiesFor(WebKitNetworkSession* session, const std::string& address,
                std::function<void(std::vector<std::string>)> done) {
  auto* manager = webkit_network_session_get_cookie_manager(session);
  webkit_cookie_manager_get_cookies(manager, address.c_str(), nullptr, OnCookies, new CookieCall{std::move(done)});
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

}  // namespace korvela::browser::engine
