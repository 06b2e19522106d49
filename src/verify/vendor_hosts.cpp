#include "verify/vendor_hosts.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>

#include "verify/pinned_keys.h"

namespace korvela::verify {
namespace {

// The list is read once and only read after that, so every thread may use
// it. The newer of the system's copy (Debian's publicsuffix package) and
// the one built into libpsl; none at all leaves every host to itself.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET, bare.c_str(), address) == 1 || inet_pton(AF_INET6, bare.c_str(), address) == 1;
}

}  // namespace

std::string RegistrableDomain(const std::string& host) {
  std::string name;
  for (char c : host) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!name.empty() && name.front() != '[') {
    if (const auto colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
      name.resize(colon);
    }
  } else if (const auto close = name.find(']'); close != std::string::npos) {
    name.resize(close + 1);
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || IsIpAddress(name)) return name;
  const psl_ctx_t* list = SuffixList();
  const char* registrable = list ? psl_registrable_domain(list, name.c_str()) : nullptr;
  return registrable ? std::string(registrable) : name;
}

std::vector<const PinnedKey*> VendorKeys(const KeyRing& keys, const std::vector<std::string>& download_hosts) {
  std::vector<const PinnedKey*> found;
  for (const auto& host : download_hosts) {
    if (host.empty()) continue;
    for (const auto* key : keys.KeysForHost(host)) {
      if (std::find(found.begin(), found.end(), key) == found.end()) found.push_back(key);
    }
  }
  return found;
}

std::vector<std::string> VendorHosts(const core::VendorScope& scope, const std::vector<const PinnedKey*>& vendor_keys) {
  std::vector<std::string> hosts = scope.hosts;
  for (const auto* key : vendor_keys) hosts.insert(hosts.end(), key->hosts.begin(), key->hosts.end());
  return hosts;
}

bool AnsweredByVendor(const std::vector<std::string>& hops, const std::vector<std::string>& vendor_hosts) {
  return !hops.empty() && std::all_of(hops.begin(), hops.end(), [&](const std::string& address) {
    return core::AddressOnListedHost(vendor_hosts, address);
  });
}

}  // namespace korvela::verify
