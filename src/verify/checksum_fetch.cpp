#include "verify/checksum_fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include "core/curl_body.h"

namespace korvela::verify {
namespace {

bool IsHttps(const std::string& address) { return address.size() > 8 && strncasecmp(address.c_str(), "https://", 8) == 0; }

}  // namespace

struct HttpsFetcher::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpsFetcher::HttpsFetcher(ChecksumFetchOptions options, const std::atomic<bool>* stop)
    : options_(std::move(options)), stop_(stop), handle_(std::make_unique<Handle>()) {
  core::InitCurlOnce();
  handle_->curl = curl_easy_init();
}

HttpsFetcher::~HttpsFetcher() = default;

FetchedText HttpsFetcher::Fetch(const std::string& address) {
  FetchedText result;
  if (!IsHttps(address)) {
    result.status = FetchedText::Status::NotHttps;
    result.error = "not an https:// address";
    return result;
  }
  if (stop_ && stop_->load()) {
    result.status = FetchedText::Status::Stopped;
    return result;
  }
  CURL* h = handle_->curl;
  if (!h) {
    result.error = "no HTTP client";
    return result;
  }
  // A reset keeps the open connections, so the next address on the same host
  // needs no new handshake.
  curl_easy_reset(h);

  core::CurlBody transfer;
  transfer.limit = options_.max_body_bytes;
  transfer.idle_limit = options_.read_timeout;
  transfer.stop = stop_;

  bool configured = true;
  auto set = [&](CURLcode code) { configured = configured && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, address.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects));
  if (!options_.user_agent.empty()) set(curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options_.ca_file.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str()));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options_.total_timeout.count())));
  set(transfer.AttachTo(h));
  set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes)));
  // Worker threads must not get signals from libcurl's name look-ups.
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  if (!configured) {
    result.error = "the HTTP client could not be set up";
    return result;
  }

  transfer.last_data = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.http_status);
  if (transfer.stopped) {
    result.status = FetchedText::Status::Stopped;
  } else if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.status = FetchedText::Status::TooLarge;
    result.error = "larger than " + std::to_string(options_.max_body_bytes) + " bytes";
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    result.status = FetchedText::Status::NotHttps;
    result.error = "redirected to an address that is not https://";
  } else if (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_HTTP_RETURNED_ERROR) {
    result.status = FetchedText::Status::HttpError;
    result.error = curl_easy_strerror(code);
  } else if (code != CURLE_OK) {
    result.status = FetchedText::Status::Unreachable;
    result.error = curl_easy_strerror(code);
  } else if (result.http_status < 200 || result.http_status > 299) {
    result.status = FetchedText::Status::HttpError;
    result.error = "HTTP status " + std::to_string(result.http_status);
  } else {
    result.status = FetchedText::Status::Ok;
    result.body = std::move(transfer.body);
  }
  return result;
}

}  // namespace korvela::verify
