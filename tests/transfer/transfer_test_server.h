#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"
#include "support/loopback_server.h"

namespace korvela::transfer {

// One answer of a ScriptedServer, and how it misbehaves while sending it.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length is sent unless this is false; the body then ends when
  // the connection closes.
  bool announce_length = true;
  // Closes the connection after this many bytes of the body.
  std::optional<std::size_t> cut_after;
  // Sends this many bytes of the body and then nothing more, until the
  // client gives up and closes the connection.
  std::optional<std::size_t> stall_after;
  // Sends the body in pieces of this many bytes with a pause after each.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
};

// An HTTP server on 127.0.0.1 whose every answer is written by the test: it
// can drop a connection half-way, stall, ignore ranges or lie about them.
// It serves one connection at a time and closes each after one answer.
class ScriptedServer {
 public:
  // Gets each request and how many came before it.
  using Handler = std::function<Reply(const test::SeenRequest& request, int index)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return listener_.Port(); }
  // "http://HOST:PORT"; "localhost" reaches the same server under another
  // host name.
  std::string Origin(const std::string& host = "127.0.0.1") const;
  std::vector<test::SeenRequest> Requests() const;

 private:
  void Serve();
  void Answer(int fd);

  Handler handler_;
  test::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<test::SeenRequest> requests_;
  std::thread thread_;
};

// A short answer with that status, its body a few words.
Reply StatusReply(int status, std::vector<std::pair<std::string, std::string>> headers = {});

// The answer of a server that honours Range and If-Range for `file`.
Reply RangeReply(const test::SeenRequest& request, const std::string& file, const std::string& etag);

}  // namespace korvela::transfer
