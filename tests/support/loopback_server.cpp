#include "support/loopback_server.h"

#include <sstream>
#include <stdexcept>

namespace korvela::test {

SeenRequest SeenRequest::FromHead(const std::string& head) {
  SeenRequest request;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> request.method >> request.path >> request.version;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace(line.substr(0, colon), value);
  }
  return request;
}

std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

std::string TestCertificatePath(const std::string& name) {
  return std::string(KORVELA_TEST_CERT_DIR) + "/" + name + ".pem";
}

std::string TestKeyPath(const std::string& name) { return std::string(KORVELA_TEST_CERT_DIR) + "/" + name + ".key"; }

LoopbackServer::LoopbackServer(Tls tls, const std::string& certificate) : tls_(tls == Tls::On) {
  if (tls_) {
    server_ = std::make_unique<httplib::SSLServer>(TestCertificatePath(certificate).c_str(),
                                                   TestKeyPath(certificate).c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server could not be set up");
  server_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard lock(mutex_);
    seen_.push_back(
        SeenRequest{request.method, request.path, request.version, {request.headers.begin(), request.headers.end()}});
    seen_changed_.notify_all();
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Connections would queue on the bound socket anyway, but stop() only ends
  // a loop that has begun, so Start() returns once it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::Origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::optional<SeenRequest> LoopbackServer::WaitForRequest(const std::string& path, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<SeenRequest> found;
  seen_changed_.wait_for(lock, timeout, [&] {
    for (const auto& request : seen_) {
      if (request.path == path) {
        found = request;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace korvela::test
