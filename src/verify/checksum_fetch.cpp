#include "verify/checksum_fetch.h"

#include <chrono>

#include "core/small_fetch.h"

namespace korvela::verify {

struct HttpsFetcher::Handle {
  core::CurlHandle curl;
};

HttpsFetcher::HttpsFetcher(ChecksumFetchOptions options, std::stop_token stop)
    : options_(std::move(options)), stop_(std::move(stop)), handle_(std::make_unique<Handle>()) {}

HttpsFetcher::~HttpsFetcher() = default;

FetchedText HttpsFetcher::Fetch(const std::string& address) {
  core::SmallFetchRules rules;
  rules.address = address;
  rules.https_only = true;
  // Redirects are followed here, hop by hop: whose checksum an answer is
  // depends on every host it passed through, not only on the last.
  rules.max_redirects = 0;
  rules.user_agent = options_.user_agent;
  rules.ca_file = options_.ca_file;
  rules.connect_timeout = options_.connect_timeout;
  rules.read_timeout = options_.read_timeout;
  rules.total_timeout = options_.total_timeout;
  rules.max_body_bytes = options_.max_body_bytes;
  rules.stop_token = stop_;
  rules.connect_to = options_.connect_to;
  // The handle is reset, not made anew: the open connections stay, so the
  // next address on the same host needs no new handshake.
  std::vector<std::string> hops{address};
  const auto deadline = std::chrono::steady_clock::now() + options_.total_timeout;
  core::SmallFetchResult fetched = core::FetchSmallBody(handle_->curl, rules);
  for (long redirects = 0; fetched.status == core::SmallFetchResult::Status::HttpError && fetched.http_status >= 300 &&
                           fetched.http_status < 400 && !fetched.redirect_address.empty();
       ++redirects) {
    if (redirects >= options_.max_redirects) {
      fetched.error = "too many redirects";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fetched.status = core::SmallFetchResult::Status::Unreachable;
      fetched.error = "the redirects took longer than the time allowed";
      break;
    }
    rules.address = fetched.redirect_address;
    rules.total_timeout = left;
    hops.push_back(rules.address);
    fetched = core::FetchSmallBody(handle_->curl, rules);
    if (fetched.status == core::SmallFetchResult::Status::NotHttps) {
      fetched.error = "redirected to an address that is not https://";
    }
  }

  using Core = core::SmallFetchResult::Status;
  FetchedText result;
  result.http_status = fetched.http_status;
  result.error = std::move(fetched.error);
  result.final_address = std::move(fetched.final_address);
  if (result.final_address.empty() && fetched.status != core::SmallFetchResult::Status::Unreachable &&
      fetched.status != core::SmallFetchResult::Status::NotHttps) {
    result.final_address = hops.back();
  }
  result.hops = std::move(hops);
  switch (fetched.status) {
    case Core::Ok:
      result.status = FetchedText::Status::Ok;
      result.body = std::move(fetched.body);
      break;
    case Core::NotHttps:
      result.status = FetchedText::Status::NotHttps;
      break;
    case Core::TooLarge:
      result.status = FetchedText::Status::TooLarge;
      break;
    case Core::HttpError:
      result.status = FetchedText::Status::HttpError;
      break;
    case Core::Stopped:
      result.status = FetchedText::Status::Stopped;
      break;
    case Core::NotSetUp:
    case Core::Unreachable:
      result.status = FetchedText::Status::Unreachable;
      break;
  }
  return result;
}

}  // namespace korvela::verify
