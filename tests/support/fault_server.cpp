#include "support/fault_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace korvela::test {
namespace {

SSL_CTX* Context(void* tls) { return static_cast<SSL_CTX*>(tls); }

std::string Hex(const unsigned char* bytes, unsigned size) {
  std::string hex;
  char digits[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

std::string DigestHex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
  return Hex(out, size);
}

// "bytes=A-" or "bytes=A-B" of a file of `size` bytes, as [begin, end).
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseRange(const std::string& header, std::uint64_t size) {
  unsigned long long begin = 0;
  unsigned long long last = 0;
  char extra = 0;
  if (std::sscanf(header.c_str(), "bytes=%llu-%llu%c", &begin, &last, &extra) == 2) {
    return std::pair<std::uint64_t, std::uint64_t>{begin, std::min<std::uint64_t>(last + 1, size)};
  }
  if (std::sscanf(header.c_str(), "bytes=%llu-%c", &begin, &extra) == 1) {
    return std::pair<std::uint64_t, std::uint64_t>{begin, size};
  }
  return std::nullopt;
}

}  // namespace

// One connection: its socket and TLS session.
struct FaultServer::Answer {
  int fd = -1;
  SSL* ssl = nullptr;
  bool Send(const char* data, std::size_t size) {
    while (size > 0) {
      const int sent = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }
};

FaultServer::FaultServer(std::string name, std::string content, FaultPlan plan)
    : name_(std::move(name)), content_(std::move(content)), plan_(std::move(plan)) {
  // A client that leaves mid-answer must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context || SSL_CTX_use_certificate_chain_file(context, TestCertificatePath("server").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, TestKeyPath("server").c_str(), SSL_FILETYPE_PEM) != 1) {
    if (context) SSL_CTX_free(context);
    throw std::runtime_error("fault server: the test certificate could not be loaded");
  }
  tls_ = context;
  acceptor_ = std::thread([this] { Serve(); });
}

FaultServer::~FaultServer() {
  stopping_ = true;
  listener_.Shutdown();
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  SSL_CTX_free(Context(tls_));
}

std::string FaultServer::Origin() const { return listener_.Origin("https"); }
std::string FaultServer::FileAddress() const { return Origin() + "/" + name_; }
std::string FaultServer::MetalinkAddress() const { return FileAddress() + ".meta4"; }

std::vector<SeenRequest> FaultServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<SeenRequest> FaultServer::SideRequests() const {
  std::lock_guard lock(mutex_);
  return side_requests_;
}

std::uint64_t FaultServer::SentFor(int index) const {
  std::lock_guard lock(mutex_);
  const auto found = sent_for_.find(index);
  return found == sent_for_.end() ? 0 : found->second;
}

void FaultServer::Serve() {
  for (;;) {
    const int fd = listener_.Accept();
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // Only this thread touches the list; the destructor joins them all.
    connections_.emplace_back([this, fd] {
      Handle(fd);
      ::close(fd);
    });
  }
}

void FaultServer::Handle(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  Answer answer{fd, SSL_new(Context(tls_))};
  if (!answer.ssl) return;
  SSL_set_fd(answer.ssl, fd);
  std::string head;
  if (SSL_accept(answer.ssl) == 1) {
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      const int got = SSL_read(answer.ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    const SeenRequest request = SeenRequest::FromHead(head);
    if (request.path != "/" + name_) {
      // Anything but the file (NAME.meta4, a name it does not have) is
      // answered at once and counted apart: the plans' request numbers and
      // the answers at the same moment are the file's.
      {
        std::lock_guard lock(mutex_);
        side_requests_.push_back(request);
      }
      Respond(answer, request, false, -1);
      SSL_shutdown(answer.ssl);
      SSL_free(answer.ssl);
      return;
    }
    int index = 0;
    {
      std::lock_guard lock(mutex_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    const int now = ++active_;
    const bool busy = now > plan_.busy_above;
    int most = most_concurrent_;
    while (now > most && !most_concurrent_.compare_exchange_weak(most, now)) {
    }
    if (busy && plan_.busy_status) {
      was_busy_ = true;
    } else if (was_busy_) {
      int after = most_after_busy_;
      while (now > after && !most_after_busy_.compare_exchange_weak(after, now)) {
      }
    }
    Respond(answer, request, busy, index);
    --active_;
    SSL_shutdown(answer.ssl);
  }
  SSL_free(answer.ssl);
}

void FaultServer::Respond(Answer& answer, const SeenRequest& request, bool busy, int index) {
  const auto reply = [&](int status, const std::string& reason, const std::vector<std::string>& headers,
                         const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& header : headers) out += header + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (request.method != "HEAD") out += body;
    answer.Send(out.data(), out.size());
  };
  if (plan_.metalink && request.path == "/" + name_ + ".meta4") {
    return reply(200, "OK", {"Content-Type: application/metalink4+xml"}, *plan_.metalink);
  }
  if (request.path != "/" + name_) return reply(404, "Not Found", {}, "not here\n");
  if (busy && plan_.busy_status) {
    return reply(*plan_.busy_status, "Busy", {"Retry-After: 1"}, "one connection at a time\n");
  }
  if (plan_.redirect_to) {
    std::vector<std::string> headers{"Location: " + *plan_.redirect_to};
    for (const std::string& link : plan_.links) headers.push_back("Link: " + link);
    return reply(302, "Found", headers, "");
  }
  const std::uint64_t size = content_.size();
  std::uint64_t begin = 0;
  std::uint64_t end = size;
  bool partial = false;
  const std::string range = request.Header("Range");
  if (!range.empty() && !(plan_.ignore_range_after_first && index > 0)) {
    const auto asked = ParseRange(range, size);
    if (!asked || asked->first >= size || asked->first >= asked->second) {
      return reply(416, "Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(size)}, "");
    }
    begin = asked->first;
    end = asked->second;
    partial = true;
  }
  const std::string etag = (begin > 0 && plan_.later_etag) ? *plan_.later_etag : Etag();
  std::string out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  out += "Accept-Ranges: bytes\r\nETag: " + etag + "\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n";
  out += "Content-Type: application/octet-stream\r\n";
  if (partial) {
    out += "Content-Range: bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" +
           std::to_string(size) + "\r\n";
  }
  for (const std::string& link : plan_.links) out += "Link: " + link + "\r\n";
  for (const std::string& header : plan_.headers) out += header + "\r\n";
  out += "Content-Length: " + std::to_string(end - begin) + "\r\nConnection: close\r\n\r\n";
  if (!answer.Send(out.data(), out.size()) || request.method == "HEAD") return;
  const bool cut = !plan_.short_request || *plan_.short_request == index;
  const std::uint64_t body_end = end - (cut ? std::min<std::uint64_t>(plan_.short_by, end - begin) : 0);
  std::optional<std::uint64_t> hold_after;
  if (plan_.stall_request && plan_.stall_request->first == index) hold_after = plan_.stall_request->second;
  const std::size_t rate =
      plan_.slow_request && plan_.slow_request->first == index ? plan_.slow_request->second : plan_.bytes_per_second;
  SendBody(answer, begin, body_end, hold_after, rate, index);
}

bool FaultServer::SendBody(Answer& answer, std::uint64_t begin, std::uint64_t end,
                           std::optional<std::uint64_t> hold_after, std::size_t bytes_per_second, int index) {
  constexpr std::size_t kChunk = 16 * 1024;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  std::string chunk;
  for (std::uint64_t at = begin; at < end && !stopping_;) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
    if (hold_after) {
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *hold_after - std::min(*hold_after, at - begin)));
      if (size == 0) {
        while (!stopping_) {
          pollfd waiting{answer.fd, POLLRDHUP, 0};
          if (::poll(&waiting, 1, 20) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        }
        return false;
      }
    }
    if (plan_.stall_after) {
      // Connections take their chunks out of the server's allowance one at
      // a time, so together they never send more than it.
      std::uint64_t sent = sent_;
      std::uint64_t allowed = 0;
      do {
        allowed = std::min<std::uint64_t>(size, *plan_.stall_after - std::min(sent, *plan_.stall_after));
      } while (allowed > 0 && !sent_.compare_exchange_weak(sent, sent + allowed));
      size = static_cast<std::size_t>(allowed);
      if (size == 0) {
        // Holds the connection until the client gives up on it.
        while (!stopping_) {
          pollfd waiting{answer.fd, POLLRDHUP, 0};
          if (::poll(&waiting, 1, 20) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        }
        return false;
      }
    }
    chunk.assign(content_, static_cast<std::size_t>(at), size);
    if (plan_.flip_at && *plan_.flip_at >= at && *plan_.flip_at < at + size &&
        (!plan_.flip_request || *plan_.flip_request == index)) {
      chunk[static_cast<std::size_t>(*plan_.flip_at - at)] ^= static_cast<char>(0xff);
    }
    if (!answer.Send(chunk.data(), chunk.size())) return false;
    if (!plan_.stall_after) sent_ += size;
    at += size;
    {
      std::lock_guard lock(mutex_);
      sent_for_[index] += size;
    }
    done += size;
    if (bytes_per_second > 0) {
      const auto due = started + std::chrono::microseconds(done * 1'000'000 / bytes_per_second);
      while (!stopping_ && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
      }
    }
  }
  return true;
}

std::string MetalinkFor(const std::string& name, const std::string& content, std::size_t piece_length,
                        const std::vector<std::pair<std::string, int>>& urls) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
  out += "  <file name=\"" + name + "\">\n    <size>" + std::to_string(content.size()) + "</size>\n";
  out += "    <hash type=\"sha-256\">" + DigestHex(EVP_sha256(), content) + "</hash>\n";
  if (piece_length > 0) {
    out += "    <pieces length=\"" + std::to_string(piece_length) + "\" type=\"sha-1\">\n";
    for (std::size_t at = 0; at < content.size(); at += piece_length) {
      out += "      <hash>" + DigestHex(EVP_sha1(), std::string_view(content).substr(at, piece_length)) + "</hash>\n";
    }
    out += "    </pieces>\n";
  }
  for (const auto& [address, priority] : urls) {
    out += "    <url priority=\"" + std::to_string(priority) + "\">" + address + "</url>\n";
  }
  out += "  </file>\n</metalink>\n";
  return out;
}

}  // namespace korvela::test
