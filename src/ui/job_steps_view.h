#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "media/write_job.h"

namespace korvela::ui {

// How far one step of a job has come.
enum class StepState { Waiting, Running, Done, Stopped };

// The steps of a job, one line each, whatever steps the job has: those done,
// the one that runs, those to come. After the end the step it stopped in
// says so. Each line is named on the accessibility bus with its state
// ("Write: running").
class JobStepsView : public Gtk::Box {
 public:
  JobStepsView();

  // Lists `steps`, all waiting.
  void SetSteps(const std::vector<media::WritePhase>& steps);
  // `current` runs; the steps before it are done.
  void ShowRunning(media::WritePhase current);
  // The job ended: the step it failed or was cancelled in (empty: it was
  // written) is stopped, the one that ran last done.
  void ShowEnd(std::optional<media::WritePhase> stopped_in);

  // For tests and the accessibility bus: each step's name and state.
  std::vector<std::string> StepTexts() const;
  std::vector<StepState> States() const { return states_; }

 private:
  void Update(std::size_t index);

  std::vector<media::WritePhase> steps_;
  std::vector<StepState> states_;
  std::vector<std::unique_ptr<Gtk::Label>> labels_;
};

}  // namespace korvela::ui
