// Crash trials: the headless harness runs an update (a first install into an
// empty folder, an update of an installed build, or an update to a build that
// restructures it: chunks moving between files, a file becoming a folder and
// a folder a file) against the loopback devserver and is killed with SIGKILL
// at a chosen point: after a number of chunk requests has reached the server,
// a while into the apply, a while after the start, or just before the Nth
// staged file is moved into place, the points spread across the measured run. A second
// harness then runs the same update against the healthy server. A trial is
// sound when that run answers "Installed ...", verification finds the build
// whole, the state file and the manifest copy parse (also right after the
// kill, when they exist) and describe the build, every stored chunk decodes to
// its id, and the player's save file is untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::reliability {

struct CrashTrialOptions {
  std::filesystem::path harness;    // the zelkor-harness program
  std::filesystem::path kill_shim;  // preloaded to kill before a move into place; empty: that point is skipped
  std::filesystem::path work;       // scratch folder; a sound trial's folder is removed
  std::size_t trials = 50;
  std::uint64_t seed = 1;
  // The published build: `files` files of `file_bytes` random bytes each.
  std::size_t files = 24;
  std::size_t file_bytes = 3 << 19;
  std::uint32_t chunk_size = 128 * 1024;
  // Told one line per measurement and per trial; may be empty.
  std::function<void(const std::string&)> log;
};

struct CrashTrial {
  std::size_t index = 0;
  std::string kind;                   // "install", "update" or "restructure"
  std::string kill_point;             // how the kill was chosen, e.g. "after 37 chunk requests"
  std::string phase;                  // the harness's last reported phase at the kill; "finished" when it ended first
  std::string first_answer;           // what the killed run answered, when it answered before the kill
  std::vector<std::string> problems;  // empty: the trial is sound
};

struct CrashTrialReport {
  std::vector<CrashTrial> trials;
  // The measured healthy runs, in milliseconds: the job from its first event to
  // its last, and its apply.
  double install_ms = 0, install_apply_ms = 0, update_ms = 0, update_apply_ms = 0, restructure_ms = 0,
         restructure_apply_ms = 0;
  // Chunk requests of each run.
  std::size_t install_chunks = 0, update_chunks = 0, restructure_chunks = 0;
  // Renames of staged files and folders into place in each run (0 without the kill shim).
  std::size_t install_moves = 0, update_moves = 0, restructure_moves = 0;

  std::size_t failures() const;
  // Trials whose kill came while the harness reported this phase.
  std::size_t killed_in(const std::string& phase) const;
  std::string summary() const;
};

// Runs the trials one after another. Fails only when the trials cannot be set
// up (server, build, the measured runs); a trial that goes wrong is reported
// in its `problems`.
common::Result<CrashTrialReport> run_crash_trials(const CrashTrialOptions& options);

}  // namespace zelkor::reliability
