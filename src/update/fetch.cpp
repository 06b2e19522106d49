#include "update/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/curl_body.h"

namespace korvela::update {
namespace {

struct EasyHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `bytes` to a new file beside `path` and renames it over `path`, so
// the file at `path` is always either the old one or the whole new one.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (written && closed && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

bool FetchToFile(const std::string& address, const std::string& local_path, const FetchOptions& options) {
  core::InitCurlOnce();
  EasyHandle curl(curl_easy_init());
  if (!curl) return false;
  CURL* h = curl.get();

  core::CurlBody transfer;
  transfer.limit = options.max_body_bytes;
  transfer.idle_limit = options.read_timeout;

  bool configured = true;
  auto set = [&](CURLcode code) { configured = configured && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, address.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0)));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, kFetchUserAgent));
  // An empty proxy switches off every proxy, including those named in the
  // environment.
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  // No cookie engine is switched on and no credentials are sent, not even
  // from a ~/.netrc file.
  set(curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options.ca_file.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count())));
  // The read time-out: the transfer ends when no data has come for that
  // long (CurlBody). libcurl's own low-speed rule judges an average over the
  // last seconds and so reacts late to a stall after some data; it stays as
  // the bound for a server that trickles a byte now and then.
  set(transfer.AttachTo(h));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes)));
  // Worker threads must not get signals from libcurl's name look-ups.
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  if (!configured) return false;

  transfer.last_data = std::chrono::steady_clock::now();
  if (curl_easy_perform(h) != CURLE_OK || transfer.too_large) return false;
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  if (status < 100 || status > 299) return false;
  return ReplaceFile(local_path, transfer.body);
}

}  // namespace korvela::update
