/*
 * Starts the launcher. It configures a shell builder with the dialog and process facilities, a
 * setup step that ensures the settings file, and the command handler. It then builds the
 * application context on its own thread and runs the shell with it. Unrecoverable failures print
 * to stderr and exit through fatal, and run ends the process as soon as the event loop ends.
 */
#include "zelkor/launcher/startup.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "startup_internal.h"
#include "zelkor/commands/settings.h"
#include "zelkor/common/os.h"
#include "zelkor/launcher/context.h"
#include "zelkor/launcher/dispatch.h"
#include "zelkor/launcher/page_assets.h"
#include "zelkor/launcher/shell_handle.h"
#include "zelkor/platform/process.h"

namespace zelkor::launcher {

namespace {

// Writes one line to stderr and exits with kFatalExitCode; it never returns.
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitCode);
}

// What moves into the context thread and what comes out of it.
struct ContextJob {
  // Both are optional: the thread moves the assets out and resets them, and context stays empty if
  // the thread never ran.
  std::optional<shell::EmbeddedAssets> assets;
  std::optional<common::Result<shell::AppContext>> context;
};

void context_thread(ContextJob& job) {
  job.context.emplace(build_context_once(std::move(*job.assets)));
  job.assets.reset();
  // The detailed error chain is printed here, because the caller reports only a fixed message.
  if (!*job.context) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", std::string(kContextThreadName).c_str(),
                 job.context->error().chain().c_str());
  }
}

}  // namespace

common::Status setup_app(shell::App& app) { return commands::ensure_settings_file(ShellAppHandle(app)); }

common::Result<shell::AppContext> build_context_once(shell::EmbeddedAssets assets) {
  return build_context(std::move(assets));
}

shell::AppContext build_context_on_thread(shell::EmbeddedAssets assets) {
  ContextJob job;
  job.assets.emplace(std::move(assets));

  // job lives on this stack and is captured by reference, which relies on the thread having
  // finished before this function reads job, as its declaration says it waits.
  auto started = common::run_on_new_thread(kContextThreadName, kContextThreadStack, [&job] { context_thread(job); });
  if (!started) fatal(fmt::format("unable to create thread with 8MiB stack: {}", started.error().message()));

  // Either the thread never produced a result or the build failed; both end the process.
  if (!job.context || !*job.context) fatal(std::string(kContextFailedMessage));
  return std::move(**job.context);
}

int run_observed(RunObservers observers) {
  shell::Builder builder;
  builder.facility(shell::Facility::dialog);
  builder.facility(shell::Facility::process);
  builder.setup(&setup_app);
  if (observers.before_command) {
    // The observer sees each request before dispatch takes ownership of it.
    builder.command_handler([observe = std::move(observers.before_command)](shell::CommandRequest request) {
      observe(request);
      return dispatch_command_once(std::move(request));
    });
  } else {
    builder.command_handler(&dispatch_command);
  }
  if (observers.on_running) builder.on_running(std::move(observers.on_running));
  if (observers.on_loop_end) builder.on_loop_end(std::move(observers.on_loop_end));

  // The context is built after the builder is configured and before run.
  shell::AppContext context = build_context_on_thread(page_assets());

  auto code = builder.run(std::move(context));
  if (!code) fatal(fmt::format("{}: {}", kRunFailedMessage, code.error().message()));
  return *code;
}

void run() {
  // Closing the window ends the process at once, whatever runs: a job stops
  // where it stands, and the next start recovers as after a kill.
  RunObservers observers;
  // Ends the process as soon as the loop ends, so run_observed does not return while this observer
  // is set.
  observers.on_loop_end = [](int code) { platform::end_process_now(code); };
  const int code = run_observed(std::move(observers));
  // Reached only if the loop-end observer did not end the process.
  platform::end_process_now(code);
}

void start_app() { run(); }

}  // namespace zelkor::launcher
