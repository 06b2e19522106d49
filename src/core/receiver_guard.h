#pragma once

#include <memory>
#include <utility>

namespace korvela::core {

// "Is the object this callback was made for still there?" A receiver holds
// a ReceiverGuard as a member (declared last, so it goes first) and gives
// each callback it hands out a Watch(); the callback asks Alive() before
// touching the receiver. Guard and watches are used on one thread, the one
// the receiver lives on (the GUI thread, with a core::GuiPoster).
// What a callback carries: says whether its receiver is still there.
class ReceiverWatch {
 public:
  ReceiverWatch() = default;
  bool Alive() const { return !flag_.expired(); }

 private:
  friend class ReceiverGuard;
  explicit ReceiverWatch(std::weak_ptr<const bool> flag) : flag_(std::move(flag)) {}
  std::weak_ptr<const bool> flag_;
};

class ReceiverGuard {
 public:
  ReceiverGuard() = default;
  ReceiverGuard(const ReceiverGuard&) = delete;
  ReceiverGuard& operator=(const ReceiverGuard&) = delete;
  ~ReceiverGuard() { Revoke(); }

  ReceiverWatch Watch() const { return ReceiverWatch(flag_); }

  // From here on every watch says the receiver is gone: for a destructor
  // that must refuse callbacks before it takes its members apart.
  void Revoke() { flag_.reset(); }

  // `task` wrapped so that it runs only while the receiver is there.
  template <typename Task>
  auto Guarded(Task task) const {
    return [watch = Watch(), task = std::move(task)](auto&&... args) mutable {
      if (watch.Alive()) task(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const bool> flag_ = std::make_shared<const bool>(true);
};

}  // namespace korvela::core
