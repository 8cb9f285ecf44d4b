// The application shell: one GTK window per configured window with a WebKit
// view inside, the embedded page served through our own URI scheme, the
// page's command channel, events toward the page, and the dialog and process
// facilities. It knows nothing of what the program does: it hosts a page,
// serves assets, routes commands and emits events.
//
// The channel, as the page sees it:
// - window.webkit.messageHandlers.zelkor.postMessage({cmd, args}) returns a
//   promise that resolves with the command's JSON answer or rejects with its
//   error text (a string).
// - Facility commands are named "plugin:<facility>|<command>"; every other
//   name is one of the program's own commands and goes to its handler.
// - An event reaches a listener as
//   window.__zelkor.dispatch(handler, {event, id, payload}), the payload
//   being the emitted JSON text as written.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/runtime.h"
#include "zelkor/shell/context.h"

// The toolkit's own types, for programs that drive the window directly (tests).
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zelkor::shell {

namespace fs = std::filesystem;

// The name of the page's message handler.
inline constexpr std::string_view kMessageHandler = "zelkor";

// The shell's answer to a name that is no command of the program's handler,
// for programs that run the handler themselves.
std::string command_not_found_error(std::string_view command);

// Delivers events to the page's listeners. Copyable and safe to use from any
// thread; events are delivered on the shell's main loop in the order emitted.
// A payload travels as one JSON text and reaches the page as written: its
// members in their order, non-ASCII characters as they are.
// A default-constructed emitter, or one whose shell has ended, drops events.
class Emitter {
 public:
  using Sink = std::function<void(std::string_view event, std::string_view payload_json)>;

  Emitter() = default;
  // An emitter that hands every event to `sink` on the emitting thread
  // (programs without a window, tests).
  explicit Emitter(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  // `payload_json` must be one well-formed JSON value; it is not looked at.
  void emit_json(std::string_view event, std::string_view payload_json) const {
    if (sink_ && *sink_) (*sink_)(event, payload_json);
  }
  // A dynamic value, written compact (objects in the value's key order).
  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  std::shared_ptr<Sink> sink_;
};

namespace detail {
struct AppState;
struct ReplyState;
}  // namespace detail

// The application handle: what the setup step, the command handler and the
// tasks they start reach the shell through. Copyable; copies share the shell.
class App {
 public:
  // A handle without a window, for programs that run the command handler
  // headless: events go to `emitter`, tasks to `runtime` (which must outlive
  // every use of the handle); exit and restart do nothing.
  static App headless(std::shared_ptr<const AppContext> context, Emitter emitter, common::Runtime& runtime);

  const AppContext& context() const;
  Emitter emitter() const;
  // The shell's asynchronous runtime; long commands run on its workers.
  common::Runtime& runtime() const;
  // The application data folder: the roaming data folder joined with the
  // application identifier; "unknown path" when it cannot be resolved.
  common::Result<fs::path> app_data_dir() const;

  // Ends the main loop; `run` returns the code. Safe from any thread.
  void exit(int code) const;
  // Ends the main loop and starts the program again in place of this process.
  void restart() const;

  // The window of a label and its web view, or null (main thread only).
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

 private:
  friend struct detail::AppState;
  explicit App(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AppState> state_;
};

// The one-shot answer of a command request. Copies share it; the first
// answer counts and later ones are ignored. Safe from any thread: the answer
// is handed to the main loop. A request whose every copy is dropped without an
// answer is rejected with a text saying so, so the page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(common::Result<nlohmann::json> answer)>;

  // A reply that hands its answer to `sink` on the answering thread (tests and
  // headless programs). `command` names the request in the dropped text.
  static Reply to(std::string command, Sink sink);

  void resolve(nlohmann::json value) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReplyState> state_;
};

// One command request of the page.
struct CommandRequest {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();  // always an object
  App app;
  Reply reply;
  std::string window_label;  // the window that sent it
};

// Reads a required text argument; the error is the shell's argument error.
common::Result<std::string> string_argument(const CommandRequest& request, std::string_view key);

// The setup step: runs once on the main thread after the windows exist and
// before any command is handled. An error ends `run` with the setup failure.
using SetupStep = std::function<common::Status(App& app)>;
// The program's command handler, on the main thread. Answers the request
// (now, or later from a task) and returns true, or returns false for a name
// that is no command of its own; the shell then answers command-not-found.
using CommandHandler = std::function<bool(CommandRequest request)>;

enum class Facility { dialog, process };

class Builder {
 public:
  Builder() = default;

  Builder& facility(Facility facility);
  Builder& setup(SetupStep step);
  Builder& command_handler(CommandHandler handler);
  // For test programs: runs on the main loop once the setup step has returned.
  Builder& on_running(std::function<void(App& app)> hook);
  // Runs with the exit code once the main loop has ended and the windows are
  // gone, before the runtime is stopped (which waits for what runs on it).
  // The launcher ends the process here; test programs set none.
  Builder& on_loop_end(std::function<void(int code)> hook);

  // Starts the toolkit, creates the windows, runs the setup step and then the
  // main loop until the last window is closed or an exit is requested.
  // Returns the exit code, or an error when the toolkit cannot start or the
  // setup step fails ("setup step failed: {error}").
  common::Result<int> run(AppContext context);

 private:
  bool dialog_ = false;
  bool process_ = false;
  SetupStep setup_;
  CommandHandler handler_;
  std::function<void(App&)> on_running_;
  std::function<void(int)> on_loop_end_;
};

}  // namespace zelkor::shell
