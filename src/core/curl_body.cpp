#include "core/curl_body.h"

#include <mutex>

namespace korvela::core {
namespace {

std::size_t CollectHeader(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<CurlBody*>(user)->last_data = std::chrono::steady_clock::now();
  return size * count;
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<CurlBody*>(user);
  transfer->last_data = std::chrono::steady_clock::now();
  const std::size_t length = size * count;
  if (length > transfer->limit - transfer->body.size()) {
    transfer->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->body.append(data, length);
  return length;
}

// Called by libcurl at least once a second, also while nothing arrives.
int CheckProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<CurlBody*>(user);
  if (transfer->stop_token.stop_requested()) {
    transfer->stopped = true;
    return 1;
  }
  return std::chrono::steady_clock::now() - transfer->last_data >= transfer->idle_limit ? 1 : 0;
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode CurlBody::AttachTo(CURL* handle) {
  for (CURLcode code : {curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L),
                        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CheckProgress),
                        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this),
                        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CollectHeader),
                        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this),
                        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CollectBody),
                        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this)}) {
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

}  // namespace korvela::core
