#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/curl_easy.h"

namespace korvela::transfer {

// One libcurl multi handle and one thread that moves the data of every
// transfer of the program: each transfer hands its easy handle over and
// waits while the pump runs it, so the callbacks of all transfers run on
// the pump's thread, one at a time. A command for a transfer wakes the
// pump (curl_multi_wakeup on Multi()) and is seen at once.
class CurlPump {
 public:
  // The program's pump, made on first use and kept while anyone holds it.
  // Throws std::system_error when no thread can be started for it.
  static std::shared_ptr<CurlPump> Shared();

  CurlPump();
  // Ends the thread; every transfer still handed over ends with
  // CURLE_ABORTED_BY_CALLBACK.
  ~CurlPump();
  CurlPump(const CurlPump&) = delete;
  CurlPump& operator=(const CurlPump&) = delete;

  // Runs the easy handle to its end and returns its result; the caller
  // waits. `stop` is asked on the pump's thread whenever it wakes: once it
  // is true the request ends with CURLE_ABORTED_BY_CALLBACK.
  CURLcode Perform(CURL* easy, std::function<bool()> stop);

  // For curl_multi_wakeup from any thread.
  CURLM* Multi() const { return multi_.get(); }

 private:
  struct Handover;
  void Pump(std::stop_token stop);

  core::CurlMulti multi_;
  std::mutex mutex_;
  std::condition_variable done_;
  // Handed over, not yet added to the multi handle; guarded by mutex_.
  std::vector<Handover*> arriving_;
  // Only the pump's thread touches it.
  std::vector<Handover*> running_;
  bool ended_ = false;
  std::jthread thread_;
};

}  // namespace korvela::transfer
