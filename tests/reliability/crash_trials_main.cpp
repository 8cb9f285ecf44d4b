// zelkor-crash-trials: kills the headless harness at many points of an update
// and checks that the next update mends everything.
//   zelkor-crash-trials [--trials N] [--seed S] [--work DIR] [--files N] [--file-bytes N]
// Exit status 0 when every trial is sound, 1 when one is not, 2 when the
// trials could not be set up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "crash_trials.h"
#include "zelkor/test_support/scratch.h"

int main(int argc, char** argv) {
  zelkor::reliability::CrashTrialOptions options;
  options.harness = ZELKOR_HARNESS_BINARY;
  options.kill_shim = ZELKOR_KILL_SHIM;
  std::filesystem::path work;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--trials") {
      options.trials = std::strtoull(value, nullptr, 10);
    } else if (name == "--seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (name == "--work") {
      work = value;
    } else if (name == "--files") {
      options.files = std::strtoull(value, nullptr, 10);
    } else if (name == "--file-bytes") {
      options.file_bytes = std::strtoull(value, nullptr, 10);
    } else {
      std::fprintf(stderr, "zelkor-crash-trials: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  zelkor::test_support::TempDir scratch;
  options.work = work.empty() ? scratch.path() : work;
  options.log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };

  auto report = zelkor::reliability::run_crash_trials(options);
  if (!report) {
    std::fprintf(stderr, "zelkor-crash-trials: %s\n", report.error().chain().c_str());
    return 2;
  }
  std::printf("%s\n", report->summary().c_str());
  return report->failures() == 0 ? 0 : 1;
}
