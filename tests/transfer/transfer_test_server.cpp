#include "transfer_test_server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace korvela::transfer {
namespace {

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads up to the end of the request's headers (requests here have no body).
std::optional<std::string> ReadHead(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  listener_.Shutdown();
  thread_.join();
}

std::string ScriptedServer::Origin(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(listener_.Port());
}

std::vector<test::SeenRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::Serve() {
  for (;;) {
    const int fd = listener_.Accept();
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    Answer(fd);
    ::close(fd);
  }
}

void ScriptedServer::Answer(int fd) {
  const auto head = ReadHead(fd);
  if (!head) return;
  const auto request = test::SeenRequest::FromHead(*head);
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    index = static_cast<int>(requests_.size());
    requests_.push_back(request);
  }
  const Reply reply = handler_(request, index);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.announce_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!SendAll(fd, out.data(), out.size())) return;
  std::size_t length = reply.body.size();
  if (reply.cut_after) length = std::min(length, *reply.cut_after);
  if (reply.stall_after) length = std::min(length, *reply.stall_after);
  for (std::size_t sent = 0; sent < length;) {
    const std::size_t piece = reply.piece > 0 ? std::min(reply.piece, length - sent) : length - sent;
    if (!SendAll(fd, reply.body.data() + sent, piece)) return;
    sent += piece;
    if (reply.pause.count() > 0 && sent < length) std::this_thread::sleep_for(reply.pause);
  }
  if (reply.stall_after) {
    // Holds the connection open until the client gives up on it.
    char byte;
    while (!stopping_) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0) break;
    }
  }
}

Reply StatusReply(int status, std::vector<std::pair<std::string, std::string>> headers) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.body = ReasonPhrase(status);
  return reply;
}

Reply RangeReply(const test::SeenRequest& request, const std::string& file, const std::string& etag) {
  Reply reply;
  reply.headers = {{"ETag", etag}, {"Content-Type", "application/octet-stream"}};
  const std::string range = request.Header("Range");
  const std::string if_range = request.Header("If-Range");
  const bool same = if_range.empty() || if_range == etag;
  if (range.rfind("bytes=", 0) == 0 && same) {
    const std::size_t first = std::stoull(range.substr(6));
    if (first >= file.size()) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.size()));
      return reply;
    }
    reply.status = 206;
    reply.headers.emplace_back(
        "Content-Range",
        "bytes " + std::to_string(first) + "-" + std::to_string(file.size() - 1) + "/" + std::to_string(file.size()));
    reply.body = file.substr(first);
    return reply;
  }
  reply.body = file;
  return reply;
}

}  // namespace korvela::transfer
