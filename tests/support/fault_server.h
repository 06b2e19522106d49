#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"
#include "support/loopback_server.h"

namespace korvela::test {

// How a FaultServer misbehaves while serving its one file. Every fault is
// off by default: the server then answers HEAD and GET with Range as a
// sound download server does (206 with Content-Range, a strong ETag).
struct FaultPlan {
  // The most bytes each connection gets a second (nginx's limit_rate); 0
  // for no limit.
  std::size_t bytes_per_second = 0;
  // The status (429, 503) of a request that arrives while another answer
  // is still being sent (while `busy_above` are, when set: a server that
  // takes that many connections at once).
  std::optional<int> busy_status;
  int busy_above = 1;
  // Every request after the first gets the whole file with 200, whatever
  // range it asked for.
  bool ignore_range_after_first = false;
  // Answers to ranges that do not start at 0 name this ETag instead.
  std::optional<std::string> later_etag;
  // Each body ends this many bytes before the length its headers promise,
  // and the connection closes.
  std::size_t short_by = 0;
  // When set, only the answer to the request of this number (0 for the
  // first) is cut short.
  std::optional<int> short_request;
  // The answer to the request of this number stops after this many bytes of
  // its body and holds its connection until the client leaves: one
  // connection that stalls while the others go on.
  std::optional<std::pair<int, std::uint64_t>> stall_request;
  // The answer to the request of this number is sent at this many bytes a
  // second instead: one slow connection among fast ones.
  std::optional<std::pair<int, std::size_t>> slow_request;
  // Once the server has sent this many bytes of the file in all, every
  // answer stops sending and holds its connection until the client leaves.
  std::optional<std::uint64_t> stall_after;
  // The byte at this offset of the file is sent with its bits flipped.
  std::optional<std::uint64_t> flip_at;
  // When set, only the answer to the request of this number flips it (a
  // damage in transport that the next request does not repeat).
  std::optional<int> flip_request;
  // Link header values sent with every answer for the file.
  std::vector<std::string> links;
  // When set, every request for the file is answered with a 302 to this
  // address, the Link headers with it, as a redirector that sends each
  // client to a mirror answers.
  std::optional<std::string> redirect_to;
  // Other header lines ("Name: value") sent with every answer for the file.
  std::vector<std::string> headers;
  // When set, served at /NAME.meta4 beside the file.
  std::optional<std::string> metalink;
};

// An HTTPS server on 127.0.0.1, on a port of its own, that serves `content`
// at /NAME with the faults of its plan. Each connection is served on a
// thread of its own, one answer each, so that several connections are
// served at once as from a real mirror. The certificate is the test
// certificate for 127.0.0.1 ("ca" is its authority).
class FaultServer {
 public:
  FaultServer(std::string name, std::string content, FaultPlan plan = {});
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int Port() const { return listener_.Port(); }
  std::string Origin() const;           // "https://127.0.0.1:PORT"
  std::string FileAddress() const;      // ".../NAME"
  std::string MetalinkAddress() const;  // ".../NAME.meta4"
  static std::string Etag() { return "\"v1\""; }

  // The requests for the file, numbered as the plan counts them.
  std::vector<SeenRequest> Requests() const;
  // The requests for anything else: NAME.meta4, names it does not have.
  std::vector<SeenRequest> SideRequests() const;
  // How many bytes of the file the answer to request number `index` sent.
  std::uint64_t SentFor(int index) const;
  // The most answers that were being sent at the same moment.
  int MostConcurrent() const { return most_concurrent_; }
  // The most answers sent at once that began after the first busy one.
  int MostConcurrentAfterBusy() const { return most_after_busy_; }
  // How many answers are being sent now.
  int Active() const { return active_; }

 private:
  struct Answer;
  void Serve();
  void Handle(int fd);
  void Respond(Answer& answer, const SeenRequest& request, bool busy, int index);
  bool SendBody(Answer& answer, std::uint64_t begin, std::uint64_t end, std::optional<std::uint64_t> hold_after,
                std::size_t bytes_per_second, int index);

  std::string name_;
  std::string content_;
  FaultPlan plan_;
  LoopbackListener listener_;
  void* tls_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> most_concurrent_{0};
  std::atomic<bool> was_busy_{false};
  std::atomic<int> most_after_busy_{0};
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::vector<SeenRequest> side_requests_;
  std::map<int, std::uint64_t> sent_for_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

// A Metalink 4 document for `content` called `name`: its size, its SHA-256,
// SHA-1 piece hashes of `piece_length` bytes (none when 0), and the
// addresses with their priorities in the order given.
std::string MetalinkFor(const std::string& name, const std::string& content, std::size_t piece_length,
                        const std::vector<std::pair<std::string, int>>& urls);

}  // namespace korvela::test
