// A few crash trials (scripts/crash-trials runs many): the harness is killed
// during the download, during the apply and just before a file is moved into
// place, in a first install, an update and an update that restructures the
// build, and the next update mends everything.
#include <gtest/gtest.h>

#include <algorithm>

#include "crash_trials.h"
#include "zelkor/test_support/scratch.h"

namespace zelkor::reliability {
namespace {

TEST(CrashTrials, TheNextUpdateMendsEveryKill) {
  test_support::TempDir work;
  CrashTrialOptions options;
  options.harness = ZELKOR_HARNESS_BINARY;
  options.kill_shim = ZELKOR_KILL_SHIM;
  options.work = work.path();
  options.trials = 12;  // each kind of run killed after chunk requests, inside the apply, by time, before a move
  options.files = 12;
  options.seed = 40;
  auto report = run_crash_trials(options);
  ASSERT_TRUE(report) << report.error().chain();
  for (const CrashTrial& trial : report->trials) {
    EXPECT_TRUE(trial.problems.empty()) << trial.index << " " << trial.kind << " " << trial.kill_point << ": "
                                        << testing::PrintToString(trial.problems);
  }
  // The kills landed where they were aimed.
  EXPECT_GE(report->killed_in("download"), 1u) << report->summary();
  EXPECT_GE(report->killed_in("apply"), 1u) << report->summary();
  const auto before_move = std::count_if(report->trials.begin(), report->trials.end(), [](const CrashTrial& t) {
    return t.kill_point.starts_with("before move") && t.phase == "apply";
  });
  EXPECT_EQ(before_move, 3) << report->summary();
}

}  // namespace
}  // namespace zelkor::reliability
