#include "update/fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "core/atomic_file.h"
#include "core/curl_body.h"
#include "core/curl_easy.h"

namespace korvela::update {

core::Outcome FetchToFile(const std::string& address, const std::string& local_path, const FetchOptions& options) {
  core::CurlHandle curl;
  if (!curl) return core::Outcome::Failure("libcurl could not be set up");

  core::CurlBody transfer;
  transfer.limit = options.max_body_bytes;
  transfer.idle_limit = options.read_timeout;

  core::CurlRequestRules rules;
  rules.address = address;
  rules.http_version = static_cast<long>(CURL_HTTP_VERSION_1_0);
  rules.user_agent = kFetchUserAgent;
  rules.ca_file = options.ca_file;
  // Redirects are not followed; no cookie engine is switched on and no
  // credentials are sent.
  curl.Apply(rules);
  // An empty proxy switches off every proxy, including those named in the
  // environment.
  curl.Set(CURLOPT_PROXY, "");
  curl.Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  // The read time-out: the transfer ends when no data has come for that
  // long (CurlBody). libcurl's own low-speed rule judges an average over the
  // last seconds and so reacts late to a stall after some data; it stays as
  // the bound for a server that trickles a byte now and then.
  curl.Check(transfer.AttachTo(curl.Get()));
  curl.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout.count()));
  curl.Set(CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
  curl.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  if (!curl.Ok()) return core::Outcome::Failure("the request could not be set up");

  transfer.last_data = std::chrono::steady_clock::now();
  const CURLcode performed = curl_easy_perform(curl.Get());
  if (transfer.too_large) return core::Outcome::Failure("the answer is larger than the limit");
  if (performed != CURLE_OK) return core::Outcome::Failure(curl_easy_strerror(performed));
  const long status = curl.ResponseCode();
  if (status < 100 || status > 299) return core::Outcome::Failure("the server answered " + std::to_string(status));
  // The update file is fetched again at the next start, so it is not worth
  // flushing to the disk; it keeps the ordinary mode of a new file.
  return core::ReplaceFileContents(local_path, transfer.body, {.keep_mode = false, .sync = false});
}

}  // namespace korvela::update
