#include "ui/job_steps_view.h"

#include <algorithm>

#include "toolkit/accessible_text.h"

namespace korvela::ui {
namespace {

// The mark before a step's name: the state is also in the line's
// accessible name, so the marks need not be read out.
const char* Mark(StepState state) {
  switch (state) {
    case StepState::Waiting:
      return "\u2003";  // as wide as the marks, so the names line up
    case StepState::Running:
      return "\u25B8";
    case StepState::Done:
      return "\u2713";
    case StepState::Stopped:
      return "\u2715";
  }
  return "";
}

const char* StateWord(StepState state) {
  switch (state) {
    case StepState::Waiting:
      return "to come";
    case StepState::Running:
      return "running";
    case StepState::Done:
      return "done";
    case StepState::Stopped:
      return "stopped";
  }
  return "";
}

constexpr const char* kStateClasses[] = {"step-waiting", "step-running", "step-done", "step-stopped"};

}  // namespace

JobStepsView::JobStepsView() : Gtk::Box(Gtk::Orientation::VERTICAL, 2) {
  set_name("JobSteps");
  toolkit::SetAccessibleName(*this, "Steps");
}

void JobStepsView::SetSteps(const std::vector<media::WritePhase>& steps) {
  for (auto& label : labels_) remove(*label);
  labels_.clear();
  steps_ = steps;
  states_.assign(steps_.size(), StepState::Waiting);
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    auto label = std::make_unique<Gtk::Label>();
    label->set_xalign(0);
    append(*label);
    labels_.push_back(std::move(label));
    Update(index);
  }
}

void JobStepsView::ShowRunning(media::WritePhase current) {
  const auto found = std::find(steps_.begin(), steps_.end(), current);
  if (found == steps_.end()) return;
  const auto next = static_cast<std::size_t>(found - steps_.begin());
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    StepState state = states_[index];
    // The step left behind is done; a step gone back to (an unmount tried
    // again) runs again and those after it are to come once more. Steps
    // jumped over (the close after a failure) stay as they were.
    if (index < next && state == StepState::Running) state = StepState::Done;
    if (index == next) state = StepState::Running;
    if (index > next) state = StepState::Waiting;
    if (state != states_[index]) {
      states_[index] = state;
      Update(index);
    }
  }
}

void JobStepsView::ShowEnd(std::optional<media::WritePhase> stopped_in) {
  for (std::size_t index = 0; index < steps_.size(); ++index) {
    StepState state = states_[index];
    if (state == StepState::Running) state = StepState::Done;
    if (stopped_in && steps_[index] == *stopped_in) state = StepState::Stopped;
    if (state != states_[index]) {
      states_[index] = state;
      Update(index);
    }
  }
}

std::vector<std::string> JobStepsView::StepTexts() const {
  std::vector<std::string> texts;
  for (std::size_t index = 0; index < steps_.size(); ++index)
    texts.push_back(media::StepName(steps_[index]) + ": " + StateWord(states_[index]));
  return texts;
}

void JobStepsView::Update(std::size_t index) {
  Gtk::Label& label = *labels_[index];
  const StepState state = states_[index];
  label.set_text(std::string(Mark(state)) + " " + media::StepName(steps_[index]));
  for (const char* css : kStateClasses) label.remove_css_class(css);
  label.add_css_class(kStateClasses[static_cast<int>(state)]);
  toolkit::ReplaceAccessibleName(label, media::StepName(steps_[index]) + ": " + StateWord(state));
}

}  // namespace korvela::ui
