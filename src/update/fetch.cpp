#include "update/fetch.h"

#include <string>

#include "core/atomic_file.h"
#include "core/small_fetch.h"

namespace korvela::update {

core::Outcome FetchToFile(const std::string& address, const std::string& local_path, const FetchOptions& options) {
  core::CurlHandle curl;
  if (!curl) return core::Outcome::Failure("libcurl could not be set up");

  core::SmallFetchRules rules;
  rules.address = address;
  rules.http_1_0 = true;
  rules.user_agent = kFetchUserAgent;
  rules.ca_file = options.ca_file;
  // Redirects are not followed; no cookie engine is switched on, no
  // credentials are sent and no proxy is used.
  rules.no_proxy = true;
  rules.connect_timeout = options.connect_timeout;
  rules.read_timeout = options.read_timeout;
  rules.low_speed_rule = true;
  rules.total_timeout = options.total_timeout;
  rules.max_body_bytes = options.max_body_bytes;

  const core::SmallFetchResult fetched = core::FetchSmallBody(curl, rules);
  if (fetched.status == core::SmallFetchResult::Status::NotSetUp) {
    return core::Outcome::Failure("the request could not be set up");
  }
  if (fetched.cut_at_limit) return core::Outcome::Failure("the answer is larger than the limit");
  if (fetched.curl_code != CURLE_OK) return core::Outcome::Failure(curl_easy_strerror(fetched.curl_code));
  // Any final status from 100 to 299 counts as an answer.
  const long status = fetched.http_status;
  if (status < 100 || status > 299) return core::Outcome::Failure("the server answered " + std::to_string(status));
  // The update file is fetched again at the next start, so it is not worth
  // flushing to the disk; it keeps the ordinary mode of a new file.
  return core::ReplaceFileContents(local_path, fetched.body, {.keep_mode = false, .sync = false});
}

}  // namespace korvela::update
