#include "zelkor/shell/shell.h"

#include <errno.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "zelkor/common/json.h"
#include "zelkor/platform/known_folders.h"

namespace zelkor::shell {

using common::Result;
using common::Status;
using nlohmann::json;

namespace {

// Runs `fn` on the main loop: at once when called there, otherwise queued.
void invoke_on(GMainContext* context, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// JSON text for the page: non-ASCII escaped (safe inside any script), broken
// UTF-8 replaced instead of throwing.
std::string to_script_json(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

// WebKit rejects a reply's promise with an Error that carries the text; the
// page is owed the text itself. This script, run in the page before its own,
// makes the channel's promise reject with the plain text. It adds no name to
// the page's global scope.
constexpr std::string_view kPlainRejections = R"((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelkor;
  if (!channel) return;
  const post = channel.postMessage;
  const unwrap = (reason) => Promise.reject(reason instanceof Error ? reason.message : reason);
  Object.defineProperty(channel, 'postMessage', {
    value(message) { return post.call(this, message).then(undefined, unwrap); },
  });
})();)";

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::size_t slash = key.rfind('/');
  std::size_t dot = key.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(key.substr(dot));
    for (char& c : ext) c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// The table key of a request path: "/" is the page document.
std::string asset_key(const char* path) {
  if (path == nullptr || *path == '\0' || std::string_view(path) == "/") return "/index.html";
  char* decoded = g_uri_unescape_string(path, nullptr);
  std::string key = decoded != nullptr ? decoded : path;
  g_free(decoded);
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  return key;
}

void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
                    std::vector<unsigned char> body) {
  auto* owned = new std::vector<unsigned char>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::vector<unsigned char>*>(data); },
      owned);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The headers as the page's fetch() sees them; no content-security policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void Emitter::emit(std::string_view event, const json& payload) const {
  if (sink_ && *sink_) (*sink_)(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool is_local_uri(std::string_view uri) { return is_on_origin(uri, kLocalOrigin); }

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

std::string argument_type_error(std::string_view command, std::string_view key, std::string_view found,
                                std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command, found,
                     expected);
}

std::string command_not_found_error(std::string_view command) { return fmt::format("command {} not found", command); }

std::string not_offered_error(std::string_view command) {
  return fmt::format("Command {} is not offered by this shell", command);
}

Result<std::string> string_argument(const CommandRequest& request, std::string_view key) {
  auto found = request.args.find(key);
  if (found == request.args.end()) return common::fail(missing_argument_error(request.cmd, key));
  if (!found->is_string()) return common::fail(argument_type_error(request.cmd, key, found->type_name(), "a string"));
  return found->get<std::string>();
}

// ---------------------------------------------------------------------------
// Replies

namespace detail {

struct ReplyState {
  std::string command;
  std::atomic<bool> answered{false};
  Reply::Sink sink;

  ReplyState(std::string command_name, Reply::Sink answer_sink)
      : command(std::move(command_name)), sink(std::move(answer_sink)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  ~ReplyState() {
    if (!answered.exchange(true)) sink(common::fail(fmt::format("command {} ended without an answer", command)));
  }

  void answer(Result<json> result) {
    if (answered.exchange(true)) return;
    sink(std::move(result));
  }
};

}  // namespace detail

Reply Reply::to(std::string command, Sink sink) {
  return Reply(std::make_shared<detail::ReplyState>(std::move(command), std::move(sink)));
}

void Reply::resolve(json value) const {
  if (state_) state_->answer(std::move(value));
}
void Reply::reject(std::string text) const {
  if (state_) state_->answer(common::fail(std::move(text)));
}
bool Reply::answered() const { return !state_ || state_->answered.load(); }

// ---------------------------------------------------------------------------
// The application state

namespace detail {

struct Listener {
  std::uint64_t id;
  std::string event;
  json handler;        // the page's callback id
  std::uint64_t load;  // the page load that registered it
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

struct PendingCommand {
  WindowState* window;
  std::string cmd;
  json args;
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

  WindowState* find_window(std::string_view label) {
    for (auto& window : windows) {
      if (window->label == label) return window.get();
    }
    return nullptr;
  }

  void quit(int code, bool restart_after) {
    if (!alive) return;
    exit_code = code;
    restart = restart_after;
    if (loop != nullptr) g_main_loop_quit(loop);
  }

  // A reply toward the page: answered on the main loop, exactly once. The
  // answer is made a value of the script context the message came from.
  // (A script context of our own, made before WebKit starts, would keep the
  // web view from ever loading.)
  Reply page_reply(std::string command, WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    std::weak_ptr<AppState> weak = weak_from_this();
    GMainContext* target = main_context;
    return Reply(std::make_shared<ReplyState>(std::move(command), [weak, target, reply, js](Result<json> answer) {
      invoke_on(target, [weak, reply, js, answer = std::move(answer)] {
        auto self = weak.lock();
        if (self && self->alive) {
          if (answer) {
            JSCValue* value = jsc_value_new_from_json(js, to_script_json(*answer).c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(reply, answer.error().message().c_str());
          }
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    }));
  }

  // -- events ---------------------------------------------------------------

  // `payload` is one JSON text; it goes into the script as written (JSON is
  // a part of the script language, U+2028 and U+2029 included).
  void deliver(const std::string& event, const std::string& payload) {
    if (!alive) return;
    for (auto& window : windows) {
      if (window->view == nullptr) continue;  // closed
      for (const Listener& listener : window->listeners) {
        if (listener.event != event || listener.load != window->load) continue;
        std::string script =
            fmt::format("window.__zelkor && window.__zelkor.dispatch({}, {{\"event\":{},\"id\":{},\"payload\":{}}});",
                        to_script_json(listener.handler), to_script_json(event), listener.id, payload);
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    }
  }

  Emitter make_emitter() {
    std::weak_ptr<AppState> weak = weak_from_this();
    GMainContext* target = main_context;
    return Emitter([weak, target](std::string_view event, std::string_view payload) {
      invoke_on(target, [weak, event = std::string(event), payload = std::string(payload)] {
        if (auto self = weak.lock()) self->deliver(event, payload);
      });
    });
  }

  // -- commands -------------------------------------------------------------

  void receive(WindowState* window, std::string cmd, json args, Reply reply, bool local) {
    if (!serving) {
      pending.push_back({window, std::move(cmd), std::move(args), std::move(reply), local});
      return;
    }
    handle(window, std::move(cmd), std::move(args), std::move(reply), local);
  }

  void handle(WindowState* window, std::string cmd, json args, Reply reply, bool local) {
    bool facility = is_facility_command(cmd);
    if (auto allowed = check_command(context->permissions, cmd, window->label, local, facility); !allowed) {
      reply.reject(allowed.error().message());
      return;
    }
    try {
      CommandRequest request{cmd, std::move(args), app_handle(), reply, window->label};
      if (facility) {
        run_facility(window, request);
        return;
      }
      bool handled = false;
      if (handler) handled = handler(std::move(request));
      if (!handled) reply.reject(command_not_found_error(cmd));
    } catch (const std::exception& error) {
      reply.reject(fmt::format("command {} failed: {}", cmd, error.what()));
    } catch (...) {
      reply.reject(fmt::format("command {} failed", cmd));
    }
  }

  void run_facility(WindowState* window, const CommandRequest& request) {
    const std::string& cmd = request.cmd;
    const json& args = request.args;
    const Reply& reply = request.reply;
    std::string_view name = std::string_view(cmd).substr(kFacilityCommandPrefix.size());
    const AppContext& ctx = *context;
    auto integer_arg = [&](std::string_view key) -> Result<std::int64_t> {
      auto found = args.find(key);
      if (found == args.end()) return common::fail(missing_argument_error(cmd, key));
      if (found->is_number_integer()) return found->get<std::int64_t>();
      if (found->is_number_float()) {
        double value = found->get<double>();
        if (std::trunc(value) == value && std::abs(value) < 9.0e15) return static_cast<std::int64_t>(value);
      }
      return common::fail(argument_type_error(cmd, key, found->type_name(), "an integer"));
    };

    if (name == "event|listen") {
      auto event = string_argument(request, "event");
      if (!event) return reply.reject(event.error().message());
      auto found = args.find("handler");
      if (found == args.end()) return reply.reject(missing_argument_error(cmd, "handler"));
      if (!found->is_number()) return reply.reject(argument_type_error(cmd, "handler", found->type_name(), "a number"));
      std::uint64_t id = next_listener++;
      window->listeners.push_back({id, *event, *found, window->load});
      return reply.resolve(id);
    }
    if (name == "event|unlisten") {
      auto event = string_argument(request, "event");
      if (!event) return reply.reject(event.error().message());
      auto id = integer_arg("eventId");
      if (!id) return reply.reject(id.error().message());
      std::erase_if(window->listeners, [&](const Listener& listener) {
        return listener.event == *event && static_cast<std::int64_t>(listener.id) == *id;
      });
      return reply.resolve(nullptr);
    }
    if (name == "event|emit") {
      auto event = string_argument(request, "event");
      if (!event) return reply.reject(event.error().message());
      deliver(*event, args.value("payload", json()).dump(-1, ' ', false, json::error_handler_t::replace));
      return reply.resolve(nullptr);
    }
    if (name == "app|name") return reply.resolve(ctx.package.name);
    if (name == "app|version") return reply.resolve(to_string(ctx.package.version));
    if (name == "app|identifier") return reply.resolve(ctx.config.identifier);
    if (dialog && name == "dialog|open") return open_dialog(window, args, reply);
    if (process && name == "process|exit") {
      auto code = integer_arg("code");
      if (!code) return reply.reject(code.error().message());
      reply.resolve(nullptr);
      return quit(static_cast<int>(*code), false);
    }
    if (process && name == "process|restart") {
      reply.resolve(nullptr);
      return quit(0, true);
    }
    reply.reject(not_offered_error(cmd));
  }

  void open_dialog(WindowState* window, const json& args, const Reply& reply) {
    json options = args.value("options", json::object());
    if (!options.is_object()) options = json::object();
    bool directory = options.value("directory", false) == true;
    bool multiple = options.value("multiple", false) == true;
    std::string title = options.contains("title") && options["title"].is_string()
                            ? options["title"].get<std::string>()
                            : std::string(directory ? "Choose a folder" : "Open");

    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), window->window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options["defaultPath"].get<std::string>().c_str());
    }
    struct Pending {
      Reply reply;
      bool multiple;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
          auto* waiting = static_cast<Pending*>(data);
          json answer;  // null: cancelled, or any response but accept
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
            json chosen = json::array();
            for (GSList* item = files; item != nullptr; item = item->next) {
              chosen.push_back(static_cast<const char*>(item->data));
            }
            g_slist_free_full(files, g_free);
            if (waiting->multiple) {
              answer = std::move(chosen);
            } else if (!chosen.empty()) {
              answer = chosen.front();
            }
          }
          waiting->reply.resolve(std::move(answer));
          g_object_unref(native);
        }),
        new Pending{reply, multiple}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // -- windows --------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                             gpointer data) {
    auto* window = static_cast<WindowState*>(data);
    AppState* self = window->app;
    char* text = jsc_value_to_json(value, 0);
    // A message that is not strict JSON is refused like one without a command.
    json message = common::json::parse_value(text != nullptr ? text : "null").value_or(json());
    g_free(text);
    std::string cmd;
    if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
      cmd = message["cmd"].get<std::string>();
    }
    Reply reply = self->page_reply(cmd, message_reply, jsc_value_get_context(value));
    if (cmd.empty()) {
      reply.reject("invalid command message: expected {cmd, args}");
      return TRUE;
    }
    json args = message.value("args", json::object());
    if (!args.is_object()) {
      reply.reject(fmt::format("invalid args for command `{}`: expected an object", cmd));
      return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(window->view);
    bool local = uri != nullptr && is_on_origin(uri, self->page_origin);
    self->receive(window, std::move(cmd), std::move(args), std::move(reply), local);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    const std::string& origin = static_cast<WindowState*>(data)->app->page_origin;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page opens no windows of its own, and no frame leaves our origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !is_on_origin(uri, origin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document: the old page's listeners go with it.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<WindowState*>(data);
    ++window->load;
    window->listeners.clear();
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<WindowState*>(data);
    AppState* self = window->app;
    window->window = nullptr;
    window->view = nullptr;
    bool any_left = false;
    for (auto& other : self->windows) any_left = any_left || other->window != nullptr;
    if (!any_left) self->quit(0, false);
  }

  void create_window(const WindowConfig& config) {
    auto state = std::make_unique<WindowState>();
    WindowState* window = state.get();
    window->app = this;
    window->label = config.label;

    window->manager = webkit_user_content_manager_new();
    std::string handler_name(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(window->manager, handler_name.c_str(),
                                                                           nullptr);
    std::string signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(window->manager, signal.c_str(), G_CALLBACK(on_message), window);
    const std::string plain_rejections(kPlainRejections);
    WebKitUserScript* script = webkit_user_script_new(plain_rejections.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->manager, script);
    webkit_user_script_unref(script);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                "user-content-manager", window->manager, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window = GTK_WINDOW(widget);
    GtkWindow* w = window->window;
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, static_cast<gint>(std::lround(config.width)),
                                static_cast<gint>(std::lround(config.height)));
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_accept_focus(w, config.focusable);
    gtk_window_set_focus_on_map(w, config.focus && config.focusable);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_keep_below(w, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (config.x && config.y) {
      gtk_window_move(w, static_cast<gint>(std::lround(*config.x)), static_cast<gint>(std::lround(*config.y)));
    }
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
      geometry.min_width = static_cast<gint>(std::lround(config.min_width.value_or(0)));
      geometry.min_height = static_cast<gint>(std::lround(config.min_height.value_or(0)));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      geometry.max_width = static_cast<gint>(std::lround(config.max_width.value_or(G_MAXSHORT)));
      geometry.max_height = static_cast<gint>(std::lround(config.max_height.value_or(G_MAXSHORT)));
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (config.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(widget);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
      gtk_widget_set_app_paintable(widget, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(window->view, &clear);
    }
    if (config.theme) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *config.theme == Theme::dark,
                   nullptr);
    }
    if (const auto& icon = context->default_window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() >= std::size_t{4} * icon->width * icon->height) {
      // The pixbuf refers to the pixels in place; they outlive the window.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                   static_cast<int>(icon->width * 4), nullptr, nullptr);
      gtk_window_set_icon(w, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(window->view));
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), window);

    std::string url = start_url(context->config, config);
    webkit_web_view_load_uri(window->view, url.c_str());

    if (config.maximized) gtk_window_maximize(w);
    if (config.fullscreen) gtk_window_fullscreen(w);
    if (config.visible) {
      gtk_widget_show_all(widget);
    } else {
      gtk_widget_show(GTK_WIDGET(window->view));
    }
    windows.push_back(std::move(state));
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<AppState*>(data);
    std::string key = asset_key(webkit_uri_scheme_request_get_path(request));
    std::optional<std::vector<unsigned char>> body;
    if (self->context) body = self->context->assets.lookup(key);
    if (!body) {
      static constexpr std::string_view kNotFound = "Not Found";
      finish_request(request, 404, "Not Found", "text/plain; charset=utf-8",
                     std::vector<unsigned char>(kNotFound.begin(), kNotFound.end()));
      return;
    }
    finish_request(request, 200, "OK", content_type_for(key), std::move(*body));
  }

  // The loop is running: windows first, then the setup step, then commands.
  void start() {
    for (const WindowConfig& config : context->config.windows) {
      if (config.create) create_window(config);
    }
    if (setup) {
      App app = app_handle();
      Status status;
      try {
        status = setup(app);
      } catch (const std::exception& error) {
        status = common::fail(fmt::format("setup step threw: {}", error.what()));
      }
      if (!status) {
        std::string text = fmt::format("setup step failed: {}", status.error().message());
        failure = std::move(status).error().context(std::move(text));
        quit(1, false);
        return;
      }
    }
    serving = true;
    std::vector<PendingCommand> queued = std::move(pending);
    for (PendingCommand& command : queued) {
      handle(command.window, std::move(command.cmd), std::move(command.args), std::move(command.reply), command.local);
    }
    if (on_running) {
      App app = app_handle();
      on_running(app);
    }
  }

  void teardown() {
    alive = false;
    serving = false;
    pending.clear();
    for (auto& window : windows) {
      if (window->window != nullptr) {
        g_signal_handlers_disconnect_by_data(window->window, window.get());
        gtk_widget_destroy(GTK_WIDGET(window->window));
      }
      window->window = nullptr;
      window->view = nullptr;
      g_signal_handlers_disconnect_by_data(window->manager, window.get());
      g_object_unref(window->manager);
    }
    // Let the toolkit finish what the destruction queued.
    while (g_main_context_pending(main_context)) g_main_context_iteration(main_context, FALSE);
    windows.clear();
    if (web_context != nullptr) g_object_unref(web_context);
    web_context = nullptr;
    if (loop != nullptr) g_main_loop_unref(loop);
    loop = nullptr;
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// App

App App::headless(std::shared_ptr<const AppContext> context, Emitter emitter, common::Runtime& runtime) {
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

Result<fs::path> App::app_data_dir() const {
  fs::path roaming = ZELKOR_TRY(platform::roaming_app_data());
  return roaming / state_->context->config.identifier;
}

void App::exit(int code) const {
  if (state_->headless) return;
  std::weak_ptr<detail::AppState> weak = state_;
  invoke_on(state_->main_context, [weak, code] {
    if (auto self = weak.lock()) self->quit(code, false);
  });
}

void App::restart() const {
  if (state_->headless) return;
  std::weak_ptr<detail::AppState> weak = state_;
  invoke_on(state_->main_context, [weak] {
    if (auto self = weak.lock()) self->quit(0, true);
  });
}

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

Result<int> Builder::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return common::fail("unable to start the window toolkit: no display could be opened");
  }
  common::Runtime runtime;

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
  state->emitter = state->make_emitter();
  state->page_origin = page_origin(state->context->config);

  // A context of our own, so that the scheme and its security settings belong
  // to this run alone.
  state->web_context = webkit_web_context_new();
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(state->web_context, scheme.c_str(), &detail::AppState::on_scheme_request,
                                         state.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  state->loop = g_main_loop_new(state->main_context, FALSE);
  state->alive = true;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<detail::AppState*>(data)->start();
        return G_SOURCE_REMOVE;
      },
      state.get(), nullptr);
  g_main_loop_run(state->loop);

  std::optional<common::Error> failure = std::move(state->failure);
  int code = state->exit_code;
  bool restart = state->restart;
  state->teardown();
  // Handles that tasks still hold keep the state, but nothing of the shell's.
  state->setup = nullptr;
  state->handler = nullptr;
  state->on_running = nullptr;

  if (failure) return common::fail(std::move(*failure));
  if (restart) {
    // The program takes no arguments: start it afresh in place of this process.
    const char* self_name = program_invocation_name;
    execl("/proc/self/exe", self_name, static_cast<char*>(nullptr));
    return common::fail(common::Error::os(errno).context("restart failed"));
  }
  if (on_loop_end_) on_loop_end_(code);
  return code;
}

}  // namespace zelkor::shell
