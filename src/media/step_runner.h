#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/receiver_guard.h"
#include "media/write_job.h"

namespace korvela::media {

// One step of a job, as data: which step it is, how it starts, what Cancel
// does while it runs and what a cancel that came before it leaves. A step
// ends by calling the runner: Next(), Go() to another step, or End().
struct JobStep {
  WritePhase kind = WritePhase::Checking;
  // Starts the step. Empty: the step before drives it (a worker that goes
  // on from writing to its sync and read-back moves with Enter()).
  std::function<void()> start = {};
  // Called by Cancel() while this step runs: the step's own way to stop
  // what it waits for (a call on the drive service, a worker), which then
  // ends the step. Empty: the job ends at once with `cancelled_text`.
  std::function<void()> cancel = {};
  // Runs in place of `start` when Cancel() came before the step: it says
  // what that left (nothing written, or written and not ejected). Empty:
  // the job ends cancelled with `cancelled_text`.
  std::function<void()> when_cancelled = {};
  std::string cancelled_text = {};
  // What the step does when its drive goes, or another medium comes in
  // (the job then ends with that as the reason). Empty: the drive may go
  // now, it has been written.
  std::function<void()> drive_lost = {};
  // The step tells that it has begun itself, once what Cancel must reach
  // (its worker) is there.
  bool announces_itself = false;
};

// Runs a job's steps in their order, one at a time, on the GUI thread: every
// job kind is a list of steps, and the runner holds what they share (which
// step runs, whether the job was cancelled or has ended), so that no job has
// a state machine of its own. The callbacks a step hands out go through
// Resume(), which drops them once the job has ended or gone.
class StepRunner {
 public:
  using StepChanged = std::function<void(WritePhase)>;
  using JobEnded = std::function<void(WriteOutcome, WriteFailure, const std::string&)>;

  StepRunner(StepChanged on_step, JobEnded on_end) : on_step_(std::move(on_step)), on_end_(std::move(on_end)) {}

  void SetSteps(std::vector<JobStep> steps);
  // The kinds of the job's steps, in their order.
  std::vector<WritePhase> Kinds() const;

  // Starts the first step.
  void Start();
  // The running step is done: the next one starts.
  void Next();
  // Goes on at the step of `kind` (a retry, the close after a failure).
  void Go(WritePhase kind);
  // The running step's work has moved on to the step of `kind`, which has
  // no start of its own; also how a step that announces itself does so.
  void Enter(WritePhase kind);
  // Ends the job, once.
  void End(WriteOutcome outcome, WriteFailure failure, const std::string& message);
  // Asks the running step to stop, once.
  void Cancel();
  // The running step cares whether its drive is still there.
  bool NeedsDrive() const { return Live() && steps_[current_].drive_lost != nullptr; }
  // The drive went: the running step stops as it must.
  void DriveLost() {
    if (NeedsDrive()) steps_[current_].drive_lost();
  }
  // The job goes while it runs: the running step stops what it waits for,
  // and nothing of it is told.
  void Abandon();

  WritePhase Current() const { return current_ < steps_.size() ? steps_[current_].kind : WritePhase::Checking; }
  bool Started() const { return started_; }
  bool Ended() const { return ended_; }
  bool Live() const { return started_ && !ended_; }
  bool CancelRequested() const { return cancel_requested_; }

  // `task` wrapped so that it runs only while the job lives.
  template <typename Task>
  auto Resume(Task task) {
    return [watch = guard_.Watch(), this, task = std::move(task)](auto&&... args) mutable {
      if (watch.Alive() && Live()) task(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  void RunStep(std::size_t index);
  std::size_t IndexOf(WritePhase kind) const;

  std::vector<JobStep> steps_;
  std::size_t current_ = 0;
  bool started_ = false;
  bool ended_ = false;
  bool cancel_requested_ = false;
  StepChanged on_step_;
  JobEnded on_end_;
  core::ReceiverGuard guard_;
};

}  // namespace korvela::media
