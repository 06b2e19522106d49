#include "transfer/local_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include "core/web_address.h"

namespace korvela::transfer {
namespace {

bool IsLocalIpv4(std::uint32_t address) {
  const auto in = [address](std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == network;
  };
  return in(0x00000000, 8) ||    // "this network", 0.0.0.0 among it
         in(0x0a000000, 8) ||    // 10/8
         in(0x64400000, 10) ||   // 100.64/10, shared by carrier-grade NAT
         in(0x7f000000, 8) ||    // loopback
         in(0xa9fe0000, 16) ||   // link-local
         in(0xac100000, 12) ||   // 172.16/12
         in(0xc0a80000, 16) ||   // 192.168/16
         in(0xe0000000, 4) ||    // multicast
         address == 0xffffffff;  // broadcast
}

bool IsLocalIpv6(const in6_addr& address) {
  const unsigned char* b = address.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address)) {
    return IsLocalIpv4(static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                       static_cast<std::uint32_t>(b[14]) << 8 | b[15]);
  }
  return (b[0] & 0xfe) == 0xfc ||                    // unique local, fc00::/7
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||  // link-local, fe80::/10
         (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) ||  // site-local of before, fec0::/10
         b[0] == 0xff;                               // multicast
}

}  // namespace

bool IsLocalNetworkHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone ("fe80::1%eth0") names an interface of this computer's.
  if (const auto zone = host.find('%'); zone != std::string::npos) host.erase(zone);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IsLocalIpv6(v6);
  // inet_aton reads the short, octal, hex and single-number forms that the
  // resolver takes for an IPv4 address too.
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) return IsLocalIpv4(ntohl(v4.s_addr));
  return false;
}

bool IsLocalNetworkAddress(const std::string& address) {
  const auto origin = core::OriginOf(address);
  return origin && IsLocalNetworkHost(origin->host);
}

}  // namespace korvela::transfer
