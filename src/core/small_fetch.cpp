#include "core/small_fetch.h"

#include <memory>

#include <strings.h>

#include "core/curl_body.h"

namespace korvela::core {
namespace {

bool IsHttps(const std::string& address) {
  return address.size() > 8 && strncasecmp(address.c_str(), "https://", 8) == 0;
}

}  // namespace

SmallFetchResult FetchSmallBody(CurlHandle& curl, const SmallFetchRules& rules) {
  using Status = SmallFetchResult::Status;
  SmallFetchResult result;
  if (rules.https_only && !IsHttps(rules.address)) {
    result.status = Status::NotHttps;
    result.error = "not an https:// address";
    return result;
  }
  if (rules.stop_token.stop_requested()) {
    result.status = Status::Stopped;
    return result;
  }
  if (!curl) {
    result.status = Status::NotSetUp;
    result.error = "no HTTP client";
    return result;
  }
  curl.Reset();

  CurlBody transfer;
  transfer.limit = rules.max_body_bytes;
  transfer.idle_limit = rules.read_timeout;
  transfer.stop_token = rules.stop_token;

  CurlRequestRules request;
  request.address = rules.address;
  if (rules.https_only) {
    request.protocols = "https";
    // Without redirects to follow, a 3xx comes back as it is, with where it
    // points (redirect_address).
    if (rules.max_redirects > 0) request.redirect_protocols = "https";
  } else if (rules.max_redirects > 0) {
    request.redirect_protocols = "http,https";
  }
  request.max_redirects = rules.max_redirects;
  if (rules.http_1_0) request.http_version = static_cast<long>(CURL_HTTP_VERSION_1_0);
  request.user_agent = rules.user_agent;
  request.ca_file = rules.ca_file;
  curl.Apply(request);
  // An empty proxy switches off every proxy, including those named in the
  // environment.
  if (rules.no_proxy) curl.Set(CURLOPT_PROXY, "");
  curl.Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(rules.connect_timeout.count()));
  // The read time-out is CurlBody's: the transfer ends when no data has come
  // for that long.
  curl.Check(transfer.AttachTo(curl.Get()));
  if (rules.low_speed_rule) {
    curl.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(rules.read_timeout.count()));
  }
  curl.Set(CURLOPT_TIMEOUT, static_cast<long>(rules.total_timeout.count()));
  curl.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(rules.max_body_bytes));
  // The list must outlive the transfer, which ends in this function.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, &curl_slist_free_all);
  for (const auto& line : rules.connect_to) {
    curl_slist* longer = curl_slist_append(connect_to.get(), line.c_str());
    if (!longer) {
      curl.Check(CURLE_OUT_OF_MEMORY);
      break;
    }
    connect_to.release();
    connect_to.reset(longer);
  }
  if (connect_to) curl.Set(CURLOPT_CONNECT_TO, connect_to.get());
  if (!curl.Ok()) {
    result.status = Status::NotSetUp;
    result.error = "the HTTP client could not be set up";
    return result;
  }

  transfer.last_data = std::chrono::steady_clock::now();
  result.curl_code = curl_easy_perform(curl.Get());
  result.cut_at_limit = transfer.too_large;
  result.http_status = curl.ResponseCode();
  if (char* effective = nullptr;
      curl_easy_getinfo(curl.Get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    result.final_address = effective;
  }
  if (char* location = nullptr;
      curl_easy_getinfo(curl.Get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    result.redirect_address = location;
  }
  const CURLcode code = result.curl_code;
  if (transfer.stopped) {
    result.status = Status::Stopped;
  } else if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.status = Status::TooLarge;
    result.error = "larger than " + std::to_string(rules.max_body_bytes) + " bytes";
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && rules.https_only) {
    result.status = Status::NotHttps;
    result.error = "redirected to an address that is not https://";
  } else if (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_HTTP_RETURNED_ERROR) {
    result.status = Status::HttpError;
    result.error = curl_easy_strerror(code);
  } else if (code != CURLE_OK) {
    result.status = Status::Unreachable;
    result.error = curl_easy_strerror(code);
  } else if (result.http_status < 200 || result.http_status > 299) {
    result.status = Status::HttpError;
    result.error = "HTTP status " + std::to_string(result.http_status);
  } else {
    result.status = Status::Ok;
  }
  result.body = std::move(transfer.body);
  return result;
}

}  // namespace korvela::core
