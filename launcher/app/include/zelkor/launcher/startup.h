// The program's entry and the wiring of the application shell: the dialog and
// process facilities, the setup step, the command dispatcher and the
// application context, which is built on a thread of its own with an 8 MiB
// stack. Every start-up failure ends the program with exit code 101 and its
// text on standard error.
#pragma once

#include <functional>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/shell/context.h"
#include "zelkor/shell/shell.h"

namespace zelkor::launcher {

inline constexpr int kFatalExitCode = 101;

// The program's entry: runs the launcher and returns when it ends.
void start_app();

// Configures the shell, builds the context, and runs the event loop until the
// application exits. A nonzero exit code requested through the process
// facility ends the process with that code; a start-up failure with 101.
void run();

// Observers for test programs built from the same code; the launcher itself
// sets none.
struct RunObservers {
  // Called on the main loop once the setup step has returned.
  std::function<void(shell::App& app)> on_running;
  // Called with each command request before the dispatcher sees it.
  std::function<void(const shell::CommandRequest& request)> before_command;
  // Called with the exit code once the event loop has ended, before the
  // shell's runtime stops; `run` ends the process here.
  std::function<void(int code)> on_loop_end;
};

// `run` with observers; returns the event loop's exit code instead of ending
// the process with it. The fatal paths end the process as in `run`.
int run_observed(RunObservers observers);

// The setup step: ensures the settings file, or fails with its error unchanged.
common::Status setup_app(shell::App& app);

// The body of the context thread.
common::Result<shell::AppContext> build_context_once(shell::EmbeddedAssets assets);

}  // namespace zelkor::launcher
