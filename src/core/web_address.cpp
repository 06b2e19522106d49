#include "core/web_address.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace korvela::core {
namespace {

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriUnref>;

struct GFree {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

bool IsEscape(const std::string& text, std::size_t at) {
  return at + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
         std::isxdigit(static_cast<unsigned char>(text[at + 2]));
}

// "%" that starts no escape written as "%25", the way browsers read it.
std::string WithStrayPercentsEscaped(const std::string& address) {
  std::string out;
  out.reserve(address.size());
  for (std::size_t i = 0; i < address.size(); ++i) {
    out.push_back(address[i]);
    if (address[i] == '%' && !IsEscape(address, i)) out += "25";
  }
  return out;
}

// Strict RFC 3986 parsing, the parts kept encoded. An address that starts
// with anything but its scheme is not parsed: GUri would skip nothing, but
// the rule is ours.
Uri Parse(const std::string& address) {
  if (AddressScheme(address).empty() || address.find('\0') != std::string::npos) return nullptr;
  if (GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return Uri(uri);
  if (address.find('%') == std::string::npos) return nullptr;
  return Uri(g_uri_parse(WithStrayPercentsEscaped(address).c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

std::string Text(const char* text) { return text ? text : ""; }

// An IPv6 literal goes in brackets wherever a host is written into text.
std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::string AddressScheme(const std::string& address) {
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
  // GLib gives it in lower case and keeps it interned.
  return Text(g_uri_peek_scheme(address.c_str()));
}

std::optional<AddressParts> ParseAddress(const std::string& address) {
  const Uri uri = Parse(address);
  if (!uri) return std::nullopt;
  AddressParts parts;
  parts.scheme = Lower(Text(g_uri_get_scheme(uri.get())));
  parts.host = Lower(Text(g_uri_get_host(uri.get())));
  parts.port = g_uri_get_port(uri.get());
  parts.path = Text(g_uri_get_path(uri.get()));
  if (const char* query = g_uri_get_query(uri.get())) parts.query = query;
  if (const char* fragment = g_uri_get_fragment(uri.get())) parts.fragment = fragment;
  return parts;
}

std::optional<WebOrigin> OriginOf(const std::string& address) {
  const std::string scheme = AddressScheme(address);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // "https:host" and "https:/path" have no authority.
  if (address.compare(scheme.size() + 1, 2, "//") != 0) return std::nullopt;
  const auto parts = ParseAddress(address);
  if (!parts || parts->host.empty() || parts->port == 0) return std::nullopt;
  WebOrigin origin;
  origin.scheme = scheme;
  origin.host = Bracketed(parts->host);
  origin.port = parts->port < 0 ? DefaultPort(scheme) : parts->port;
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

std::string HostAndPort(const std::string& address) {
  const auto parts = ParseAddress(address);
  if (!parts || parts->host.empty()) return {};
  const std::string host = Bracketed(parts->host);
  return parts->port < 0 ? host : host + ":" + std::to_string(parts->port);
}

std::string HostWithoutPort(const std::string& host_and_port) {
  if (host_and_port.empty() || host_and_port.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return host_and_port;
  }
  const auto parts = ParseAddress("x://" + host_and_port + "/");
  // Only the port and the brackets are taken off: GUri would give the host
  // in its ASCII form, and the caller compares what it wrote.
  if (!parts || parts->host.empty()) return host_and_port;
  if (host_and_port.front() == '[') return host_and_port.substr(1, host_and_port.find(']') - 1);
  return host_and_port.substr(0, host_and_port.find(':'));
}

std::string ResolveAddress(const std::string& base, const std::string& reference) {
  const Uri base_uri = Parse(base);
  if (!base_uri || reference.find('\0') != std::string::npos) return {};
  for (const std::string& text : {reference, WithStrayPercentsEscaped(reference)}) {
    if (GUri* resolved = g_uri_parse_relative(base_uri.get(), text.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
      const Uri owner(resolved);
      return Text(GText(g_uri_to_string(resolved)).get());
    }
  }
  return {};
}

std::string AddressWithoutUserInfo(const std::string& address) {
  const Uri uri = Parse(address);
  if (!uri || !g_uri_get_userinfo(uri.get())) return address;
  return Text(GText(g_uri_to_string_partial(uri.get(), G_URI_HIDE_USERINFO)).get());
}

std::string AddressForReferrer(const std::string& address) {
  const Uri uri = Parse(address);
  if (!uri) return {};
  // Parsed again with the scheme's normal form, which drops its default port.
  const std::string plain = Text(GText(g_uri_to_string_partial(uri.get(), G_URI_HIDE_USERINFO)).get());
  GUri* normal =
      g_uri_parse(plain.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr);
  if (!normal) return {};
  const Uri owner(normal);
  return Text(GText(g_uri_to_string_partial(normal, G_URI_HIDE_FRAGMENT)).get());
}

std::string AddressFileName(const std::string& address) {
  const auto parts = ParseAddress(address);
  if (!parts) return {};
  const auto slash = parts->path.rfind('/');
  const std::string segment = slash == std::string::npos ? parts->path : parts->path.substr(slash + 1);
  GText decoded(g_uri_unescape_segment(segment.c_str(), nullptr, "/"));
  return decoded ? std::string(decoded.get()) : segment;
}

}  // namespace korvela::core
