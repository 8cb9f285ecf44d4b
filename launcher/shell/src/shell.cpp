// The run: the application handle, the builder, and the main loop that
// creates the windows, runs the setup step and then serves commands.
#include "zelkor/shell/shell.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>

#include "shell_internal.h"
#include "zelkor/platform/known_folders.h"

namespace zelkor::shell {

using common::Result;
using common::Status;
using nlohmann::json;

namespace detail {

// Copies the callable onto the heap because g_main_context_invoke_full passes only a raw pointer.
// The destroy notify deletes the copy once the source is finished with it, whether or not it ran.
// GLib runs the function at once when the calling thread owns or can acquire the context;
// otherwise it queues it at default priority, in call order with other default-priority sources.
void invoke_on(GMainContext* context, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after one call makes each invoke_on a one-shot task.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string to_script_json(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

// Linear search by exact label; returns the first match, or nullptr when no window carries it,
// such as once teardown has cleared the list.
WindowState* AppState::find_window(std::string_view label) {
  for (auto& window : windows) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

// Does nothing before the loop starts or after teardown, so an exit task that runs late is
// ignored. It only records the code and the restart flag; Builder::run reads both after
// g_main_loop_run returns. A second call before the loop ends overwrites the first one's values.
void AppState::quit(int code, bool restart_after) {
  if (!alive) return;
  exit_code = code;
  restart = restart_after;
  if (loop != nullptr) g_main_loop_quit(loop);
}

namespace {

// Runs the setup step; its failure ends the run.
bool run_setup(AppState& app) {
  // A run without a setup step counts as a successful setup.
  if (!app.setup) return true;
  App handle = app.app_handle();
  Status status;
  // A thrown exception is turned into a failed status, so both kinds of failure take the same path
  // below.
  try {
    status = app.setup(handle);
  } catch (const std::exception& error) {
    status = common::fail(fmt::format("setup step threw: {}", error.what()));
  }
  // On failure the error is kept in app.failure, and Builder::run returns it in place of the exit
  // code; the lifecycle test sees "setup step failed: Permission denied (os error 13)".
  if (status) return true;
  std::string text = fmt::format("setup step failed: {}", status.error().message());
  app.failure = std::move(status).error().context(std::move(text));
  app.quit(1, false);
  return false;
}

// The loop is running: windows first, then the setup step, then commands.
void start(AppState& app) {
  // Windows are created before the setup step so that it can reach them through App::window and
  // App::web_view. Only configurations with create set get a window.
  for (const WindowConfig& config : app.context->config.windows) {
    if (config.create) create_window(app, config);
  }
  // After a failed setup, start_serving is never reached: commands queued in pending are never
  // handled, and quit has already been requested.
  if (!run_setup(app)) return;
  // Serving starts before the running hook, so the hook's own commands are handled as they arrive.
  start_serving(app);
  if (app.on_running) {
    App handle = app.app_handle();
    app.on_running(handle);
  }
}

// Clears alive first, so page replies and quit tasks that run later do nothing. It drops the
// queued commands, destroys the windows before their web context, and nulls each pointer so that a
// second teardown does no harm.
void teardown(AppState& app) {
  app.alive = false;
  app.serving = false;
  app.pending.clear();
  destroy_windows(app);
  if (app.web_context != nullptr) g_object_unref(app.web_context);
  app.web_context = nullptr;
  if (app.loop != nullptr) g_main_loop_unref(app.loop);
  app.loop = nullptr;
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// App

App App::headless(std::shared_ptr<const AppContext> context, Emitter emitter, common::Runtime& runtime) {
  // A state with no main context, loop or windows: exit and restart return at once, and window
  // lookups find nothing.
  auto state = std::make_shared<detail::AppState>();
  state->context = std::move(context);
  state->emitter = std::move(emitter);
  state->runtime = &runtime;
  state->headless = true;
  return App(std::move(state));
}

const AppContext& App::context() const { return *state_->context; }
Emitter App::emitter() const { return state_->emitter; }
common::Runtime& App::runtime() const { return *state_->runtime; }

// ZELKOR_TRY returns the lookup's error unchanged. With XDG_CONFIG_HOME=/tmp/h, the lifecycle test
// gets /tmp/h/gg.zelkor.shell-test.
Result<fs::path> App::app_data_dir() const {
  fs::path roaming = ZELKOR_TRY(platform::roaming_app_data());
  return roaming / state_->context->config.identifier;
}

// Callable from any thread, because the quit is posted to the main context. The weak pointer skips
// the task when the state is gone by the time it runs.
void App::exit(int code) const {
  if (state_->headless) return;
  std::weak_ptr<detail::AppState> weak = state_;
  detail::invoke_on(state_->main_context, [weak, code] {
    if (auto self = weak.lock()) self->quit(code, false);
  });
}

// Quits with code 0 and the restart flag set; Builder::run then replaces the process image instead
// of returning.
void App::restart() const {
  if (state_->headless) return;
  std::weak_ptr<detail::AppState> weak = state_;
  detail::invoke_on(state_->main_context, [weak] {
    if (auto self = weak.lock()) self->quit(0, true);
  });
}

// Returns null for an unknown label and also after the window's widget is destroyed, because
// on_destroy clears the pointer.
GtkWindow* App::window(std::string_view label) const {
  detail::WindowState* window = state_->find_window(label);
  return window != nullptr ? window->window : nullptr;
}

WebKitWebView* App::web_view(std::string_view label) const {
  detail::WindowState* window = state_->find_window(label);
  return window != nullptr ? window->view : nullptr;
}

// ---------------------------------------------------------------------------
// Builder

Builder& Builder::facility(Facility facility) {
  (facility == Facility::dialog ? dialog_ : process_) = true;
  return *this;
}

// Each setter replaces whatever an earlier call set, and returns the builder so calls can be
// chained.
Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_running(std::function<void(App&)> hook) {
  on_running_ = std::move(hook);
  return *this;
}

Builder& Builder::on_loop_end(std::function<void(int code)> hook) {
  on_loop_end_ = std::move(hook);
  return *this;
}

// Fails before anything else is made when GTK cannot open a display. The Runtime lives on this
// stack frame, so it exists only for the duration of the run.
Result<int> Builder::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return common::fail("unable to start the window toolkit: no display could be opened");
  }
  common::Runtime runtime;

  // The builder's settings are copied into the state, so the builder can be run again with the
  // same settings.
  auto state = std::make_shared<detail::AppState>();
  state->context = std::make_shared<const AppContext>(std::move(context));
  state->runtime = &runtime;
  state->headless = false;
  state->main_context = g_main_context_default();
  state->dialog = dialog_;
  state->process = process_;
  state->setup = setup_;
  state->handler = handler_;
  state->on_running = on_running_;
  // The emitter is made from the filled-in state, and the page origin decides which messages count
  // as local.
  state->emitter = detail::make_emitter(*state);
  state->page_origin = page_origin(state->context->config);

  // A context of our own, so that the scheme and its security settings belong
  // to this run alone.
  state->web_context = webkit_web_context_new();
  // Registered before start creates any view, so the first page load already finds the scheme.
  detail::register_asset_scheme(*state);

  state->loop = g_main_loop_new(state->main_context, FALSE);
  state->alive = true;
  // The idle callback runs start as the first task once the loop is running. The raw pointer stays
  // valid because this frame holds the shared_ptr until the loop returns.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        detail::start(*static_cast<detail::AppState*>(data));
        return G_SOURCE_REMOVE;
      },
      state.get(), nullptr);
  // Blocks until AppState::quit calls g_main_loop_quit.
  g_main_loop_run(state->loop);

  // Outcome fields are read before teardown so that nothing teardown triggers can change them.
  std::optional<common::Error> failure = std::move(state->failure);
  int code = state->exit_code;
  bool restart = state->restart;
  detail::teardown(*state);
  // Handles that tasks still hold keep the state, but nothing of the shell's.
  state->setup = nullptr;
  state->handler = nullptr;
  state->on_running = nullptr;

  // A setup failure outranks both a restart request and an exit code, and on_loop_end is not
  // called for it.
  if (failure) return common::fail(std::move(*failure));
  if (restart) {
    // The program takes no arguments: start it afresh in place of this process.
    const char* self_name = program_invocation_name;
    // execl returns only on failure, with errno set; on success nothing after this line runs, not
    // even on_loop_end.
    execl("/proc/self/exe", self_name, static_cast<char*>(nullptr));
    return common::fail(common::Error::os(errno).context("restart failed"));
  }
  // The hook gets the exit code just before run returns it.
  if (on_loop_end_) on_loop_end_(code);
  return code;
}

}  // namespace zelkor::shell
