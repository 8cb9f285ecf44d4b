// The shell's parts behind its public header: the state of one run, its
// windows, and the functions each source holds (the asset scheme, the origin
// and navigation policy, the command channel and its replies, the events, the
// facilities, the windows). Everything here runs on the main thread unless it
// says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/common/runtime.h"
#include "zelkor/shell/context.h"
#include "zelkor/shell/shell.h"

namespace zelkor::shell {

// True when a navigation to `uri` stays on our own origin.
bool is_local_uri(std::string_view uri);

// The shell's argument errors. `found` is the JSON type given ("number",
// "null", ...), `expected` what was wanted ("a string").
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string argument_type_error(std::string_view command, std::string_view key, std::string_view found,
                                std::string_view expected);
// The answer to a facility command that the shell does not offer.
std::string not_offered_error(std::string_view command);

namespace detail {

// Runs `fn` on the main loop: at once when called there, otherwise queued.
// Safe from any thread.
void invoke_on(GMainContext* context, std::function<void()> fn);

// JSON text for the page: non-ASCII escaped (safe inside any script), broken
// UTF-8 replaced instead of throwing.
std::string to_script_json(const nlohmann::json& value);

struct Listener {
  std::uint64_t id;
  std::string event;
  nlohmann::json handler;  // the page's callback id
  std::uint64_t load;      // the page load that registered it
};

struct AppState;

struct WindowState {
  AppState* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  std::uint64_t load = 0;  // counts committed page loads
  std::vector<Listener> listeners;
};

// A command that arrived before the setup step returned.
struct PendingCommand {
  WindowState* window;
  std::string cmd;
  nlohmann::json args;
  Reply reply;
  bool local;
};

struct AppState : std::enable_shared_from_this<AppState> {
  std::shared_ptr<const AppContext> context;
  common::Runtime* runtime = nullptr;
  Emitter emitter;
  bool headless = true;
  // The page's own origin: ours, or the development server's in a
  // development build. Commands count as local only from it.
  std::string page_origin = std::string(kLocalOrigin);

  // Everything below is used on the main thread only.
  GMainContext* main_context = nullptr;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WindowState>> windows;
  bool dialog = false;
  bool process = false;
  SetupStep setup;
  CommandHandler handler;
  std::function<void(App&)> on_running;
  bool alive = false;    // between the loop's start and its end
  bool serving = false;  // once the setup step has returned
  std::vector<PendingCommand> pending;
  std::optional<common::Error> failure;
  int exit_code = 0;
  bool restart = false;
  std::uint64_t next_listener = 1;

  App app_handle() { return App(shared_from_this()); }
  WindowState* find_window(std::string_view label);
  // Ends the loop with the code; `restart_after` starts the program again.
  void quit(int code, bool restart_after);
};

// --- the asset scheme (assets.cpp) ---------------------------------------------

// The content type of a table key, by its extension.
std::string_view content_type_for(std::string_view key);
// The table key of a request path: "/" is the page document.
std::string asset_key(const char* path);
// Serves the embedded table on our scheme in the run's web context, which is
// registered as secure and CORS-enabled.
void register_asset_scheme(AppState& app);

// --- the origin and navigation policy (navigation.cpp) ---------------------------

// Refuses every navigation of any frame of the window's view that leaves the
// page's origin, and every new window.
void guard_navigation(WindowState& window);
// True when the view shows a page on the page's own origin.
bool shows_own_page(const WindowState& window);

// --- replies (reply.cpp) ----------------------------------------------------------

// A reply toward the page: answered on the main loop, exactly once, as a
// value of the script context the message came from.
Reply page_reply(AppState& app, std::string command, WebKitScriptMessageReply* reply, JSCContext* js);

// --- command routing (commands.cpp) -----------------------------------------------

// Registers the page's message handler on the window's content manager.
void connect_command_channel(WindowState& window);
// Serves the commands that arrived before the setup step returned; from now
// on commands are handled as they arrive.
void start_serving(AppState& app);

// Reads a required integer argument (an integral number, also when written
// with a fraction of zero); the error is the shell's argument error.
common::Result<std::int64_t> integer_argument(const CommandRequest& request, std::string_view key);

// --- events (events.cpp) ------------------------------------------------------------

// An emitter that hands every event to the main loop of `app`.
Emitter make_emitter(AppState& app);
// Delivers one event to the listeners of the current page of every window.
// `payload` is one JSON text; it goes into the script as written.
void deliver_event(AppState& app, const std::string& event, const std::string& payload);
// A new document: the old page's listeners go with it.
void forget_listeners_on_new_page(WindowState& window);

// The events facility's commands: "listen", "unlisten" and "emit".
void listen_command(WindowState& window, const CommandRequest& request);
void unlisten_command(WindowState& window, const CommandRequest& request);
void emit_command(WindowState& window, const CommandRequest& request);

// --- facilities (facilities.cpp) -------------------------------------------------------

// Runs a facility command that the permission set allowed, or answers that
// the shell does not offer it.
void run_facility(WindowState& window, const CommandRequest& request);

// The dialog facility's "open" (dialog.cpp).
void open_dialog(WindowState& window, const CommandRequest& request);

// --- windows (window.cpp) --------------------------------------------------------------

// Creates the window and its view, and opens its page.
void create_window(AppState& app, const WindowConfig& config);
// Destroys every window that is still open and releases what it holds.
void destroy_windows(AppState& app);

}  // namespace detail
}  // namespace zelkor::shell
