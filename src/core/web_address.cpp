#include "core/web_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace korvela::core {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

}  // namespace

std::string AddressScheme(const std::string& address) {
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return {};
  for (std::size_t i = 1; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    if (c == ':') return Lower(address.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

std::optional<WebOrigin> OriginOf(const std::string& address) {
  const std::string scheme = AddressScheme(address);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::size_t start = scheme.size() + 1;
  if (address.compare(start, 2, "//") != 0) return std::nullopt;
  const std::size_t authority_start = start + 2;
  const std::size_t authority_end = address.find_first_of("/?#", authority_start);
  std::string authority = address.substr(
      authority_start, authority_end == std::string::npos ? std::string::npos : authority_end - authority_start);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  WebOrigin origin;
  origin.scheme = scheme;
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    origin.host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    origin.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  origin.host = Lower(origin.host);
  if (origin.host.empty()) return std::nullopt;
  if (port_text.empty()) {
    origin.port = DefaultPort(scheme);
  } else {
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), origin.port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || origin.port <= 0 || origin.port > 65535) {
      return std::nullopt;
    }
  }
  return origin;
}

bool IsWebAddress(const std::string& address) {
  if (address.find_first_of(" \t\r\n") != std::string::npos) return false;
  return OriginOf(address).has_value();
}

std::string OriginText(const WebOrigin& origin) {
  std::string text = origin.scheme + "://" + origin.host;
  if (origin.port != DefaultPort(origin.scheme)) text += ":" + std::to_string(origin.port);
  return text;
}

}  // namespace korvela::core
