#include "verify/lookup_pool.h"

#include <utility>

namespace korvela::verify {

bool LookupPool::Submit(std::function<void()> task) {
  return pool_
      .Submit([task = std::move(task)](std::stop_token) {
        task();
        return core::Outcome::Success();
      })
      .ok;
}

}  // namespace korvela::verify
