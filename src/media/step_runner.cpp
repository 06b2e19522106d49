#include "media/step_runner.h"

#include <algorithm>

namespace korvela::media {

void StepRunner::SetSteps(std::vector<JobStep> steps) { steps_ = std::move(steps); }

std::vector<WritePhase> StepRunner::Kinds() const {
  std::vector<WritePhase> kinds;
  for (const JobStep& step : steps_) kinds.push_back(step.kind);
  return kinds;
}

std::size_t StepRunner::IndexOf(WritePhase kind) const {
  const auto found = std::find_if(steps_.begin(), steps_.end(), [&](const JobStep& step) { return step.kind == kind; });
  return static_cast<std::size_t>(found - steps_.begin());
}

void StepRunner::Start() {
  if (started_ || steps_.empty()) return;
  started_ = true;
  RunStep(0);
}

void StepRunner::Next() {
  if (!Live()) return;
  // The steps a worker moves through have no start of their own.
  std::size_t next = current_ + 1;
  while (next < steps_.size() && !steps_[next].start) ++next;
  if (next >= steps_.size()) return;
  RunStep(next);
}

void StepRunner::Go(WritePhase kind) {
  if (!Live()) return;
  const std::size_t index = IndexOf(kind);
  if (index < steps_.size()) RunStep(index);
}

void StepRunner::Enter(WritePhase kind) {
  if (!Live()) return;
  const std::size_t index = IndexOf(kind);
  if (index >= steps_.size()) return;
  current_ = index;
  on_step_(kind);
}

void StepRunner::RunStep(std::size_t index) {
  current_ = index;
  const JobStep& step = steps_[index];
  if (!step.announces_itself) {
    on_step_(step.kind);
    // A listener of the step may have cancelled, or ended the job.
    if (!Live()) return;
  }
  if (cancel_requested_) {
    if (step.when_cancelled) return step.when_cancelled();
    return End(WriteOutcome::Cancelled, WriteFailure::None, step.cancelled_text);
  }
  if (step.start) step.start();
}

void StepRunner::End(WriteOutcome outcome, WriteFailure failure, const std::string& message) {
  if (ended_) return;
  ended_ = true;
  on_end_(outcome, failure, message);
}

void StepRunner::Cancel() {
  if (!Live() || cancel_requested_) return;
  cancel_requested_ = true;
  const JobStep& step = steps_[current_];
  if (step.cancel) return step.cancel();
  End(WriteOutcome::Cancelled, WriteFailure::None, step.cancelled_text);
}

void StepRunner::Abandon() {
  if (!Live()) return;
  ended_ = true;
  if (const JobStep& step = steps_[current_]; step.cancel) step.cancel();
}

}  // namespace korvela::media
