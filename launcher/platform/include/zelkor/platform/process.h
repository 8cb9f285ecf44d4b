// Starting a program that outlives its start (the game), and ending this
// process at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/common/os.h"

namespace zelkor::platform {

namespace fs = std::filesystem;

// An environment variable added to a started program's environment.
struct EnvVar {
  std::string name;
  std::string value;
};

// Starts the program at `exe` with no arguments (argv[0] is the path alone), in
// `working_dir`, with this process's environment plus `extra_env` (which
// replaces variables of the same name, and is appended in its order), standard
// streams inherited and every other descriptor closed. Signal dispositions and
// the signal mask start at their defaults.
//
// The owner's execute bit is added to the file first: downloaded files carry no
// modes. It is set only on a regular file opened without following a link:
// a link's target is never changed. A relative `exe` is taken relative to the current folder, not to
// `working_dir`.
//
// Nobody waits for the program to finish, yet it never lingers as a zombie: a
// detached thread reaps it when it exits (a program still running when this
// process ends is reparented and reaped by the system). Answers the child's
// process id, for diagnostics only; do not wait for it.
//
// Failures (the file is missing or not executable, the folder is missing, the
// process cannot be created) are the operating system's "{} (os error {})".
common::Result<common::ProcessId> spawn_detached(const fs::path& exe, const fs::path& working_dir,
                                                 const std::vector<EnvVar>& extra_env);

// Ends this process now with the exit code: the standard streams are
// flushed, and nothing else runs (no exit handlers, no destructors, no wait
// for threads or the transfers, blocking calls and tasks still under way).
// Whatever is on disk stays as it is, as after a kill.
[[noreturn]] void end_process_now(int code);

}  // namespace zelkor::platform
