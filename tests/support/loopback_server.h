#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace korvela::test {

// What a test server saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string version;
  std::multimap<std::string, std::string> headers;
  std::string Header(const std::string& name) const;
  // A request read from its head as it came on the wire: the request line,
  // then "Name: value" lines (CRLF or LF).
  static SeenRequest FromHead(const std::string& head);
};

// A real HTTP or HTTPS server on 127.0.0.1 with a free port, serving on its
// own thread and recording every request it receives.
class LoopbackServer {
 public:
  enum class Tls { Off, On };
  // With Tls::On the server presents the named certificate from the test
  // certificate folder ("server" for 127.0.0.1, "otherhost" for a wrong name).
  explicit LoopbackServer(Tls tls = Tls::Off, const std::string& certificate = "server");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& Http() { return *server_; }
  // Starts serving; handlers must be registered before.
  void Start();
  void Stop();

  int Port() const { return port_; }
  std::string Origin() const;  // "http://127.0.0.1:PORT" or "https://..."

  std::vector<SeenRequest> Requests() const;
  // Waits until a request for path has been seen.
  std::optional<SeenRequest> WaitForRequest(const std::string& path, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable seen_changed_;
  std::vector<SeenRequest> seen_;
};

std::string TestCertificatePath(const std::string& name);  // NAME.pem
std::string TestKeyPath(const std::string& name);          // NAME.key

}  // namespace korvela::test
