// A few crash trials (scripts/crash-trials runs many): the harness is killed
// during the download, during the apply and just before a file is moved into
// place, in a first install, an update and an update that restructures the
// build, and the next update mends everything.
#include <gtest/gtest.h>

#include <cstdio>

#include "crash_trials.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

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
  // Each trial's line, for reading a failure.
  options.log = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  auto report = run_crash_trials(options);
  ASSERT_OK(report);
  for (const CrashTrial& trial : report->trials) {
    EXPECT_TRUE(trial.problems.empty()) << trial.index << " " << trial.kind << " " << trial.kill_point << ": "
                                        << testing::PrintToString(trial.problems);
  }
  // The kills landed where they were aimed.
  EXPECT_GE(report->killed_in("download"), 1u) << report->summary();
  EXPECT_GE(report->killed_in("apply"), 1u) << report->summary();
  std::size_t before_move = 0;
  for (const CrashTrial& trial : report->trials) {
    if (!trial.kill_point.starts_with("before move")) continue;
    ++before_move;
    EXPECT_EQ(trial.phase, "apply") << trial.index << " " << trial.kind << " " << trial.kill_point
                                    << (trial.first_answer.empty() ? "" : ", answered " + trial.first_answer);
  }
  EXPECT_EQ(before_move, 3u) << report->summary();
}

}  // namespace
}  // namespace zelkor::reliability
