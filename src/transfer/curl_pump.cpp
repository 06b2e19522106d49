#include "transfer/curl_pump.h"

#include <pthread.h>

#include <algorithm>

namespace korvela::transfer {

struct CurlPump::Handover {
  CURL* easy = nullptr;
  std::function<bool()> stop;
  CURLcode result = CURLE_OK;
  bool done = false;  // guarded by the pump's mutex
};

std::shared_ptr<CurlPump> CurlPump::Shared() {
  static std::mutex mutex;
  static std::weak_ptr<CurlPump> current;
  std::lock_guard lock(mutex);
  auto pump = current.lock();
  if (!pump) {
    pump = std::make_shared<CurlPump>();
    current = pump;
  }
  return pump;
}

CurlPump::CurlPump() : multi_(curl_multi_init()) {
  // Started last: the thread sees every member made.
  thread_ = std::jthread([this](std::stop_token stop) { Pump(stop); });
}

CurlPump::~CurlPump() {
  thread_.request_stop();
  if (multi_) curl_multi_wakeup(multi_.get());
  if (thread_.joinable()) thread_.join();
}

CURLcode CurlPump::Perform(CURL* easy, std::function<bool()> stop) {
  if (!multi_) return CURLE_FAILED_INIT;
  Handover handover;
  handover.easy = easy;
  handover.stop = std::move(stop);
  std::unique_lock lock(mutex_);
  if (ended_) return CURLE_ABORTED_BY_CALLBACK;
  arriving_.push_back(&handover);
  curl_multi_wakeup(multi_.get());
  done_.wait(lock, [&] { return handover.done; });
  return handover.result;
}

void CurlPump::Pump(std::stop_token stop) {
  // Named so that a profile tells the network's thread from the others.
  pthread_setname_np(pthread_self(), "korvela-pump");
  CURLM* multi = multi_.get();
  // Whether a handover was marked done since the waiters were last told.
  // Only then are they woken: every transfer's thread waits on done_, and
  // waking them all on each turn of the loop (a turn for every burst of
  // data) cost more CPU than the data's own copies.
  bool any_done = false;
  const auto tell_done = [&] {
    if (!any_done) return;
    any_done = false;
    done_.notify_all();
  };
  const auto finish = [&](Handover* handover, CURLcode result) {
    curl_multi_remove_handle(multi, handover->easy);
    std::erase(running_, handover);
    std::lock_guard lock(mutex_);
    handover->result = result;
    handover->done = true;
    any_done = true;
  };
  while (multi) {
    {
      std::lock_guard lock(mutex_);
      if (stop.stop_requested()) ended_ = true;
      for (auto* handover : arriving_) {
        if (ended_ || curl_multi_add_handle(multi, handover->easy) != CURLM_OK) {
          handover->result = ended_ ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT;
          handover->done = true;
          any_done = true;
        } else {
          running_.push_back(handover);
        }
      }
      arriving_.clear();
    }
    tell_done();
    if (stop.stop_requested()) break;
    // Commands first: a transfer told to stop ends now, not after the next
    // burst of data.
    for (auto* handover : std::vector<Handover*>(running_)) {
      if (handover->stop && handover->stop()) finish(handover, CURLE_ABORTED_BY_CALLBACK);
    }
    int active = 0;
    if (curl_multi_perform(multi, &active) != CURLM_OK) {
      for (auto* handover : std::vector<Handover*>(running_)) finish(handover, CURLE_FAILED_INIT);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found = std::find_if(running_.begin(), running_.end(),
                                      [&](const Handover* handover) { return handover->easy == message->easy_handle; });
      if (found != running_.end()) finish(*found, message->data.result);
    }
    tell_done();
    // A quarter of a second at most while transfers run, so that each one's
    // stall is judged on time; with none, until one is handed over (which
    // wakes the pump).
    if (curl_multi_poll(multi, nullptr, 0, running_.empty() ? 60000 : 250, nullptr) != CURLM_OK) {
      for (auto* handover : std::vector<Handover*>(running_)) finish(handover, CURLE_FAILED_INIT);
      tell_done();
    }
  }
  // Whatever is still handed over ends here.
  for (auto* handover : std::vector<Handover*>(running_)) finish(handover, CURLE_ABORTED_BY_CALLBACK);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (auto* handover : arriving_) {
      handover->result = CURLE_ABORTED_BY_CALLBACK;
      handover->done = true;
    }
    arriving_.clear();
  }
  done_.notify_all();
}

}  // namespace korvela::transfer
