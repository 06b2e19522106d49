#pragma once

#include <string>

namespace korvela::browser {

enum class LoaderPhase { Pending, Initialized, Failed };

// What the main window may ask of the engine loader. Kept apart from the real
// loader so the start-up handlers can be driven by a fake in tests.
class LoaderStatus {
 public:
  virtual ~LoaderStatus() = default;
  virtual bool Initialized() const = 0;
  virtual bool Failed() const = 0;
  // Every recorded error line, each followed by a line break.
  virtual std::string ErrorText() const = 0;
};

// The loader's state machine: pending until the environment is ready or an
// error is recorded; both end states are final.
class LoaderState : public LoaderStatus {
 public:
  LoaderPhase Phase() const { return phase_; }
  bool Initialized() const override { return phase_ == LoaderPhase::Initialized; }
  bool Failed() const override { return phase_ == LoaderPhase::Failed; }
  std::string ErrorText() const override { return error_text_; }

  // Records one error line and moves to the failed state.
  void Fail(const std::string& line);
  // Moves a pending loader to the initialised state; a failed one stays failed.
  void MarkInitialized();

 private:
  LoaderPhase phase_ = LoaderPhase::Pending;
  std::string error_text_;
};

}  // namespace korvela::browser
