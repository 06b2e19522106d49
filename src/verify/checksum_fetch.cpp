#include "verify/checksum_fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include "core/curl_body.h"
#include "core/curl_easy.h"

namespace korvela::verify {
namespace {

bool IsHttps(const std::string& address) {
  return address.size() > 8 && strncasecmp(address.c_str(), "https://", 8) == 0;
}

}  // namespace

struct HttpsFetcher::Handle {
  core::CurlHandle curl;
};

HttpsFetcher::HttpsFetcher(ChecksumFetchOptions options, const std::atomic<bool>* stop)
    : options_(std::move(options)), stop_(stop), handle_(std::make_unique<Handle>()) {}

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
  core::CurlHandle& curl = handle_->curl;
  if (!curl) {
    result.error = "no HTTP client";
    return result;
  }
  // A reset keeps the open connections, so the next address on the same host
  // needs no new handshake.
  curl.Reset();

  core::CurlBody transfer;
  transfer.limit = options_.max_body_bytes;
  transfer.idle_limit = options_.read_timeout;
  transfer.stop = stop_;

  core::CurlRequestRules rules;
  rules.address = address;
  rules.protocols = "https";
  rules.redirect_protocols = "https";
  rules.max_redirects = options_.max_redirects;
  rules.user_agent = options_.user_agent;
  rules.ca_file = options_.ca_file;
  curl.Apply(rules);
  curl.Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  curl.Set(CURLOPT_TIMEOUT, static_cast<long>(options_.total_timeout.count()));
  curl.Check(transfer.AttachTo(curl.Get()));
  curl.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  if (!curl.Ok()) {
    result.error = "the HTTP client could not be set up";
    return result;
  }

  transfer.last_data = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(curl.Get());
  result.http_status = curl.ResponseCode();
  if (char* effective = nullptr;
      curl_easy_getinfo(curl.Get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    result.final_address = effective;
  }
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
