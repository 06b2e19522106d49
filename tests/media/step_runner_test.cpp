// The runner that moves a job through its steps: the order, the steps a
// worker drives, going back, Cancel before and during a step, a drive lost,
// and callbacks that arrive after the end.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/step_runner.h"

namespace korvela::media {
namespace {

using P = WritePhase;

// Four steps: Checking ends by itself; Opening waits for a call that the
// test answers (`answer`); Writing is entered by the one before, as a
// worker's; Ejecting ends the job as written.
struct Job {
  std::vector<std::string> log;
  std::vector<P> announced;
  std::optional<std::string> ended;
  std::function<void()> answer;
  StepRunner runner{[this](P step) { announced.push_back(step); },
                    [this](WriteOutcome outcome, WriteFailure, const std::string& message) {
                      ended = (outcome == WriteOutcome::Written     ? "written: "
                               : outcome == WriteOutcome::Cancelled ? "cancelled: "
                                                                    : "failed: ") +
                              message;
                    }};

  Job() {
    std::vector<JobStep> steps;
    steps.push_back({.kind = P::Checking,
                     .start =
                         [this] {
                           log.push_back("check");
                           runner.Next();
                         },
                     .cancelled_text = "nothing done"});
    steps.push_back({.kind = P::Opening,
                     .start =
                         [this] {
                           log.push_back("open");
                           answer = runner.Resume([this] { runner.Next(); });
                         },
                     .cancel = [this] { log.push_back("cancel the call"); },
                     .cancelled_text = "nothing done",
                     .drive_lost = [this] { log.push_back("drive lost while opening"); }});
    steps.push_back({.kind = P::Writing,
                     .cancel = [this] { log.push_back("stop the worker"); },
                     .cancelled_text = "incomplete",
                     .announces_itself = true});
    steps.push_back(
        {.kind = P::Ejecting,
         .start =
             [this] {
               log.push_back("eject");
               runner.End(WriteOutcome::Written, WriteFailure::None, "ejected");
             },
         .when_cancelled = [this] { runner.End(WriteOutcome::Written, WriteFailure::None, "not ejected"); }});
    runner.SetSteps(std::move(steps));
  }
};

TEST(StepRunner, StepsRunInTheirOrderAndStepsWithoutAStartAreEnteredByTheStepBefore) {
  Job job;
  EXPECT_EQ(job.runner.Kinds(), (std::vector<P>{P::Checking, P::Opening, P::Writing, P::Ejecting}));
  job.runner.Start();
  EXPECT_EQ(job.runner.Current(), P::Opening);
  job.runner.Enter(P::Writing);
  EXPECT_EQ(job.runner.Current(), P::Writing);
  // The call answers late, after its step's worker took over: Next goes on
  // from there, past no step with a start of its own.
  job.answer();
  EXPECT_EQ(job.log, (std::vector<std::string>{"check", "open", "eject"}));
  EXPECT_EQ(job.announced, (std::vector<P>{P::Checking, P::Opening, P::Writing, P::Ejecting}));
  EXPECT_EQ(job.ended, "written: ejected");
  EXPECT_FALSE(job.runner.Live());
}

TEST(StepRunner, GoingBackRunsAStepAgain) {
  Job job;
  job.runner.Start();
  job.runner.Go(P::Checking);
  EXPECT_EQ(job.log, (std::vector<std::string>{"check", "open", "check", "open"}));
  EXPECT_EQ(job.runner.Current(), P::Opening);
}

TEST(StepRunner, CancelReachesEachStepItsOwnWay) {
  const struct {
    const char* what;
    std::function<void(Job&)> before_cancel;
    std::function<void(Job&)> after_cancel;
    std::vector<std::string> log;
    std::optional<std::string> ended;
  } cases[] = {
      // The call is cancelled; the job ends when it answers, as its step says.
      {"while a call is waited for",
       {},
       [](Job& job) { job.runner.End(WriteOutcome::Cancelled, WriteFailure::None, "call cancelled"); },
       {"check", "open", "cancel the call"},
       "cancelled: call cancelled"},
      // The worker is told; its step ends the job.
      {"while the worker runs",
       [](Job& job) { job.runner.Enter(P::Writing); },
       {},
       {"check", "open", "stop the worker"},
       std::nullopt},
      // The call answered after Cancel: the next step runs its cancelled
      // part in place of its start.
      {"between two steps",
       {},
       [](Job& job) { job.answer(); },
       {"check", "open", "cancel the call"},
       "written: not ejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Job job;
    job.runner.Start();
    if (c.before_cancel) c.before_cancel(job);
    job.runner.Cancel();
    job.runner.Cancel();  // once is enough
    if (c.after_cancel) c.after_cancel(job);
    EXPECT_EQ(job.log, c.log);
    EXPECT_EQ(job.ended, c.ended);
  }

  // A step with no way to stop ends the job at once with its words.
  Job checking;
  checking.runner.SetSteps({{.kind = P::Checking, .start = [] {}, .cancelled_text = "nothing done"}});
  checking.runner.Start();
  checking.runner.Cancel();
  EXPECT_EQ(checking.ended, "cancelled: nothing done");
}

TEST(StepRunner, CallbacksAfterTheEndAndDrivesLostWhereTheyMayGoAreDropped) {
  Job job;
  job.runner.Start();
  job.runner.DriveLost();
  EXPECT_EQ(job.log.back(), "drive lost while opening");
  job.runner.End(WriteOutcome::Failed, WriteFailure::Removed, "removed");
  job.runner.End(WriteOutcome::Written, WriteFailure::None, "twice");
  EXPECT_EQ(job.ended, "failed: removed");
  job.answer();
  job.runner.Next();
  EXPECT_EQ(job.log, (std::vector<std::string>{"check", "open", "drive lost while opening"}));
  EXPECT_FALSE(job.runner.NeedsDrive());

  // Written steps need no drive: a drive that goes there is no failure.
  Job ejecting;
  ejecting.runner.SetSteps({{.kind = P::Ejecting, .start = [] {}}});
  ejecting.runner.Start();
  EXPECT_FALSE(ejecting.runner.NeedsDrive());
}

}  // namespace
}  // namespace korvela::media
