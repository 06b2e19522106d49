#include "core/vendor_scope.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/web_address.h"

namespace korvela::core {
namespace {

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string WithoutFinalDot(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// A listed name split into its host and its port (0 for "any port").
struct ListedHost {
  std::string host;
  int port = 0;
};

ListedHost Listed(const std::string& text) {
  ListedHost listed;
  listed.host = WithoutFinalDot(Lower(HostWithoutPort(text)));
  // An IPv6 literal keeps its colons inside brackets; a port follows "]:"
  // or, for a name, the one colon.
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    if (const auto close = text.find("]:"); close != std::string::npos) port = std::string_view(text).substr(close + 2);
  } else if (const auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    port = std::string_view(text).substr(colon + 1);
  }
  if (!port.empty()) {
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // A port that does not read matches nothing rather than every port.
    listed.port = error == std::errc() && end == port.data() + port.size() && value > 0 ? value : -1;
  }
  return listed;
}

bool Matches(const std::vector<std::string>& hosts, const std::string& host, int port) {
  if (host.empty()) return false;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& entry) {
    const auto listed = Listed(entry);
    return !listed.host.empty() && listed.host == host && (listed.port == 0 || listed.port == port);
  });
}

}  // namespace

std::vector<std::string> SplitHostList(const std::string& text) {
  std::vector<std::string> hosts;
  std::string current;
  auto flush = [&] {
    current = WithoutFinalDot(Lower(current));
    if (!current.empty() && std::find(hosts.begin(), hosts.end(), current) == hosts.end()) hosts.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return hosts;
}

bool HostListed(const std::vector<std::string>& hosts, const std::string& host_and_port) {
  const auto named = Listed(host_and_port);
  // Without a port the host is asked for as an https address would reach it.
  return named.port >= 0 && Matches(hosts, named.host, named.port == 0 ? 443 : named.port);
}

bool AddressOnListedHost(const std::vector<std::string>& hosts, const std::string& address) {
  if (!IsWebAddress(address)) return false;
  const auto origin = OriginOf(address);
  return origin && Matches(hosts, WithoutFinalDot(origin->host), origin->port);
}

bool PageListed(const std::vector<std::string>& pages, const std::string& address) {
  const auto origin = OriginOf(address);
  const auto parts = ParseAddress(address);
  if (!origin || !parts || !IsWebAddress(address)) return false;
  const std::string path = parts->path.empty() ? "/" : parts->path;
  return std::any_of(pages.begin(), pages.end(), [&](const std::string& page) {
    const auto page_origin = OriginOf(page);
    const auto page_parts = ParseAddress(page);
    if (!page_origin || !page_parts || !(*page_origin == *origin)) return false;
    const std::string prefix = page_parts->path.empty() ? "/" : page_parts->path;
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // "/download" covers "/download/x" but not "/downloads-forum".
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
  });
}

VendorScope ScopeOfEntryAlone(const std::string& entry) {
  VendorScope scope;
  scope.entry = entry;
  if (const auto host = HostAndPort(entry); !host.empty() && IsWebAddress(entry)) {
    scope.hosts.push_back(host);
    scope.pages.push_back(entry);
  }
  return scope;
}

}  // namespace korvela::core
