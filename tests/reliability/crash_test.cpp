// A few crash trials (scripts/crash-trials runs many): the harness is killed
// during the download and during the apply of a first install and of an
// update, and the next update mends everything.
#include <gtest/gtest.h>

#include "crash_trials.h"
#include "zelkor/test_support/scratch.h"

namespace zelkor::reliability {
namespace {

TEST(CrashTrials, TheNextUpdateMendsEveryKill) {
  test_support::TempDir work;
  CrashTrialOptions options;
  options.harness = ZELKOR_HARNESS_BINARY;
  options.work = work.path();
  options.trials = 6;  // each kind of run killed after chunk requests and inside the apply, and one by time
  options.files = 12;
  options.seed = 40;  // puts both apply kills early in the apply (at about 40% and 5% of it)
  auto report = run_crash_trials(options);
  ASSERT_TRUE(report) << report.error().chain();
  for (const CrashTrial& trial : report->trials) {
    EXPECT_TRUE(trial.problems.empty()) << trial.index << " " << trial.kind << " " << trial.kill_point << ": "
                                        << testing::PrintToString(trial.problems);
  }
  // The kills landed where they were aimed.
  EXPECT_GE(report->killed_in("download"), 1u) << report->summary();
  EXPECT_GE(report->killed_in("apply"), 1u) << report->summary();
}

}  // namespace
}  // namespace zelkor::reliability
