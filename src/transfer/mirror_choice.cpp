#include "transfer/mirror_choice.h"

#include <algorithm>

#include "core/web_address.h"
#include "transfer/local_network.h"

namespace korvela::transfer {
namespace {

std::string HostKey(const std::string& address) {
  const auto origin = core::OriginOf(address);
  if (!origin) return {};
  return origin->host + ":" + std::to_string(origin->port);
}

}  // namespace

std::string MirrorChoice::Key(const std::string& address) {
  const auto parts = core::ParseAddress(address);
  const auto origin = core::OriginOf(address);
  if (!parts || !origin) return {};
  std::string key = origin->scheme + "://" + HostKey(address) + (parts->path.empty() ? "/" : parts->path);
  if (parts->query) key += "?" + *parts->query;
  return key;
}

MirrorChoice::MirrorChoice(const std::string& original, const std::vector<MirrorCandidate>& candidates,
                           int connections_per_host, bool local_network)
    : plain_http_allowed_(core::AddressScheme(original) == "http"),
      local_allowed_(local_network || IsLocalNetworkAddress(original)),
      per_host_(std::max(1, connections_per_host)) {
  Consider(MirrorCandidate{original, 0, {}}, true);
  Add(candidates);
}

void MirrorChoice::Add(const std::vector<MirrorCandidate>& candidates) {
  for (const MirrorCandidate& candidate : candidates) Consider(candidate, false);
}

void MirrorChoice::Consider(const MirrorCandidate& candidate, bool original) {
  const std::string scheme = core::AddressScheme(candidate.address);
  const auto refuse = [&](std::string reason) {
    const auto same = [&](const DroppedMirror& dropped) { return dropped.address == candidate.address; };
    if (std::none_of(dropped_.begin(), dropped_.end(), same))
      dropped_.push_back({candidate.address, std::move(reason)});
  };
  if (scheme != "https" && scheme != "http") {
    return refuse(scheme.empty() ? "not an address" : "a " + scheme + ": address, not a web address");
  }
  if (!core::IsWebAddress(candidate.address)) return refuse("not a web address");
  if (scheme == "http" && !plain_http_allowed_ && !original) {
    return refuse("plain HTTP, for a download over HTTPS");
  }
  // A page or a server naming mirrors must not make the program send
  // requests into the user's own network or to this computer's services.
  if (!original && !local_allowed_ && IsLocalNetworkAddress(candidate.address)) {
    return refuse("an address on this computer or the local network, for a download from the internet");
  }
  const std::string key = Key(candidate.address);
  if (std::find(dropped_keys_.begin(), dropped_keys_.end(), key) != dropped_keys_.end()) return;
  const auto same =
      std::find_if(usable_.begin(), usable_.end(), [&](const UsableMirror& m) { return Key(m.address) == key; });
  if (same != usable_.end()) {
    // Named twice: it keeps its better place.
    if (!same->original && candidate.priority < same->priority) {
      UsableMirror moved = *same;
      moved.priority = candidate.priority;
      usable_.erase(same);
      const auto place = std::upper_bound(usable_.begin(), usable_.end(), moved, [](const auto& a, const auto& b) {
        return !b.original && a.priority < b.priority;
      });
      usable_.insert(place, std::move(moved));
    }
    return;
  }
  UsableMirror mirror{candidate.address, original ? 0 : candidate.priority, HostKey(candidate.address), original, 0};
  // After the original and every mirror of the same or a better priority.
  const auto place = std::upper_bound(usable_.begin(), usable_.end(), mirror, [](const auto& a, const auto& b) {
    return !a.original && !b.original && a.priority < b.priority;
  });
  usable_.insert(place, std::move(mirror));
}

UsableMirror* MirrorChoice::Find(const std::string& address) {
  const std::string key = Key(address);
  for (UsableMirror& mirror : usable_) {
    if (Key(mirror.address) == key) return &mirror;
  }
  return nullptr;
}

void MirrorChoice::Exclude(const std::string& address, const std::string& reason) {
  const std::string key = Key(address);
  if (key.empty() || std::find(dropped_keys_.begin(), dropped_keys_.end(), key) != dropped_keys_.end()) return;
  if (const UsableMirror* mirror = Find(address)) {
    if (mirror->original) return;
    Drop(address, reason);
    return;
  }
  if (!usable_.empty() && usable_.front().original && Key(usable_.front().address) == key) return;
  dropped_.push_back({address, reason});
  dropped_keys_.push_back(key);
}

bool MirrorChoice::Drop(const std::string& address, const std::string& reason) {
  UsableMirror* mirror = Find(address);
  if (!mirror) return false;
  dropped_.push_back({mirror->address, reason});
  dropped_keys_.push_back(Key(address));
  usable_.erase(usable_.begin() + (mirror - usable_.data()));
  return true;
}

std::optional<std::string> MirrorChoice::NextForConnection() const {
  for (const UsableMirror& mirror : usable_) {
    if (ConnectionsToHost(mirror.host) < per_host_) return mirror.address;
  }
  return std::nullopt;
}

void MirrorChoice::ConnectionOpened(const std::string& address) {
  ++host_connections_[HostKey(address)];
  if (UsableMirror* mirror = Find(address)) ++mirror->connections;
}

void MirrorChoice::ConnectionClosed(const std::string& address) {
  const auto host = host_connections_.find(HostKey(address));
  if (host != host_connections_.end() && --host->second <= 0) host_connections_.erase(host);
  if (UsableMirror* mirror = Find(address); mirror && mirror->connections > 0) --mirror->connections;
}

int MirrorChoice::ConnectionsToHost(const std::string& host) const {
  const auto found = host_connections_.find(host);
  return found == host_connections_.end() ? 0 : found->second;
}

int MirrorChoice::MirrorsInUse() const {
  return static_cast<int>(std::count_if(usable_.begin(), usable_.end(),
                                        [](const UsableMirror& m) { return !m.original && m.connections > 0; }));
}

}  // namespace korvela::transfer
