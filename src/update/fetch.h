#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/outcome.h"

namespace korvela::update {

inline constexpr const char* kFetchUserAgent = "Mozilla/4.0 (compatible; Synapse)";

// Settings of one fetch beyond the fixed ones. The program uses the defaults;
// tests hand in their own certificate authority and shorter time-outs.
struct FetchOptions {
  // A PEM file of trusted certificate authorities; empty for the system's
  // trust store.
  std::string ca_file;
  // Time allowed to connect and finish the TLS handshake.
  std::chrono::seconds connect_timeout{30};
  // The read time-out: the request ends when no data has arrived for this
  // long, counted from its start and then from each piece of the answer.
  std::chrono::seconds read_timeout{90};
  // The whole request, however steadily data arrives: a server that sends a
  // byte now and then never meets the read time-out, and since checks run
  // one at a time it would otherwise hold back every later check for good.
  std::chrono::seconds total_timeout{300};
  // A larger body is a failed fetch: the update file is tiny, and a broken or
  // hostile server must not be able to fill the disk.
  std::size_t max_body_bytes = 1024 * 1024;
};

// One HTTP GET of `address` with a fresh client: HTTP/1.0 request line, the
// fixed user agent, no proxy, no cookies, no credentials, the server's
// certificate verified (trusted chain, matching host name), redirects not
// followed. It succeeds exactly when the transfer completed with a final
// status between 100 and 299; then the whole body replaces the file at
// `local_path` and the outcome is a success. The body goes to a temporary
// file in the same folder first and is renamed into place, so nobody ever
// sees half a file. On failure nothing is written and the outcome says why.
core::Outcome FetchToFile(const std::string& address, const std::string& local_path, const FetchOptions& options = {});

}  // namespace korvela::update
