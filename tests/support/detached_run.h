#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace korvela::test {

// Runs `work` on a thread of its own and gives its result as a future, so
// that a test can wait a bounded time for work that only a stop can end.
// Should the stop fail, the test reports it and the thread is left to the
// end of the process: `work` must own everything it uses.
template <typename Work>
std::future<std::invoke_result_t<Work&>> RunDetached(Work work) {
  std::promise<std::invoke_result_t<Work&>> promise;
  auto result = promise.get_future();
  std::thread([work = std::move(work), promise = std::move(promise)]() mutable {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      work();
      promise.set_value();
    } else {
      promise.set_value(work());
    }
  }).detach();
  return result;
}

}  // namespace korvela::test
