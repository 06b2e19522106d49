#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvela::transfer {

// The priority of a mirror that names none: the last of RFC 6249's range.
inline constexpr int kNoPriority = 999999;
inline constexpr int kDefaultConnectionsPerHost = 4;

// Another copy of the download's file that a metalink or a Link header
// names. `priority` as both give it: lower first.
struct MirrorCandidate {
  std::string address;
  int priority = kNoPriority;
  std::string location;  // a country code, or empty
};

struct UsableMirror {
  std::string address;
  int priority = kNoPriority;
  std::string host;  // "host:port", what the cap on connections counts by
  bool original = false;
  int connections = 0;
};

// A mirror left out, with the reason in words for the row and the log.
struct DroppedMirror {
  std::string address;
  std::string reason;
  bool operator==(const DroppedMirror&) const = default;
};

// Which of the places a file can be fetched from one download uses. The
// download manager chooses, the transfer only asks: the original address
// comes first, then the mirrors by priority (then in the order named),
// each address once; plain HTTP mirrors only for a download that was plain
// HTTP itself, mirrors on this computer or the local network only for a
// download from there itself, and nothing but HTTP(S) ever. Connections are counted per
// host and port, at most `connections_per_host` on each.
class MirrorChoice {
 public:
  // `local_network`: the original is on this computer or the local network
  // although its address does not say so (its name resolved there).
  MirrorChoice(const std::string& original, const std::vector<MirrorCandidate>& candidates,
               int connections_per_host = kDefaultConnectionsPerHost, bool local_network = false);

  // In the order they are tried; dropped ones are no longer here.
  const std::vector<UsableMirror>& Usable() const { return usable_; }
  const std::vector<DroppedMirror>& Dropped() const { return dropped_; }

  // More candidates, as a metalink fetched later names them: merged into
  // the order with the same rules. Addresses already dropped stay dropped.
  void Add(const std::vector<MirrorCandidate>& candidates);

  // Leaves a mirror out for the rest of this download (its size or content
  // differs, it sent a bad piece), with the reason. False when it was not
  // in use. Connections still open to it are the caller's to end.
  bool Drop(const std::string& address, const std::string& reason);
  // Leaves a mirror out before it is named, as one an earlier run of this
  // download left out: it is never taken up again. The original address is
  // never left out this way.
  void Exclude(const std::string& address, const std::string& reason);

  // The first mirror in order whose host has a connection to spare, for a
  // new connection; nothing when every host is at its cap.
  std::optional<std::string> NextForConnection() const;
  // A connection to `address` was opened or has ended.
  void ConnectionOpened(const std::string& address);
  void ConnectionClosed(const std::string& address);
  int ConnectionsToHost(const std::string& host) const;

  // How many mirrors besides the original are in use (with a connection
  // open), for the row's "2 mirrors".
  int MirrorsInUse() const;

  // The same address as the choice compares them: scheme and host in lower
  // case, default port and fragment left out. Empty when it is not an
  // address.
  static std::string Key(const std::string& address);

 private:
  void Consider(const MirrorCandidate& candidate, bool original);
  UsableMirror* Find(const std::string& address);

  bool plain_http_allowed_ = false;
  // Mirrors on this computer or the local network only for a download
  // that is on one itself.
  bool local_allowed_ = false;
  int per_host_;
  std::vector<UsableMirror> usable_;
  std::vector<DroppedMirror> dropped_;
  std::vector<std::string> dropped_keys_;
  std::map<std::string, int> host_connections_;
};

}  // namespace korvela::transfer
