#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace korvela::core {

// libcurl's global set-up, done once before the first handle so that
// transfers starting on several threads at once never race on it. It is never
// undone: a transfer may still be running while the program ends.
void InitCurlOnce();

// A response body collected in memory by one transfer, with the rules every
// fetch of ours shares: a size limit (the transfer ends once the body would
// pass it), a read time-out (it ends when no data has come for that long),
// and a stop token another thread may signal (default-constructed where no
// one can stop the transfer).
struct CurlBody {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  std::chrono::steady_clock::duration idle_limit{};
  std::stop_token stop_token;
  bool stopped = false;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();

  // Points the handle's header, body and progress callbacks at this object;
  // the first error libcurl gives, or CURLE_OK.
  CURLcode AttachTo(CURL* handle);
};

}  // namespace korvela::core
