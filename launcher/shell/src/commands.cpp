// Command routing: the page's message handler turns each message into a
// request, which waits until the setup step has returned; then the permission
// set decides it before the command handler or a facility sees it. Also the
// shell's argument readers and error texts.
#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>

#include "shell_internal.h"
#include "zelkor/common/json.h"

namespace zelkor::shell {

using common::Result;
using nlohmann::json;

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

namespace detail {

Result<std::int64_t> integer_argument(const CommandRequest& request, std::string_view key) {
  auto found = request.args.find(key);
  if (found == request.args.end()) return common::fail(missing_argument_error(request.cmd, key));
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) {
    double value = found->get<double>();
    if (std::trunc(value) == value && std::abs(value) < 9.0e15) return static_cast<std::int64_t>(value);
  }
  return common::fail(argument_type_error(request.cmd, key, found->type_name(), "an integer"));
}

namespace {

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

// The permission set first; then a facility, or the program's handler.
void handle(PendingCommand command) {
  WindowState& window = *command.window;
  AppState& app = *window.app;
  const std::string& cmd = command.cmd;
  const Reply& reply = command.reply;
  bool facility = is_facility_command(cmd);
  if (auto allowed = check_command(app.context->permissions, cmd, window.label, command.local, facility); !allowed) {
    reply.reject(allowed.error().message());
    return;
  }
  try {
    CommandRequest request{cmd, std::move(command.args), app.app_handle(), reply, window.label};
    if (facility) {
      run_facility(window, request);
      return;
    }
    bool handled = false;
    if (app.handler) handled = app.handler(std::move(request));
    if (!handled) reply.reject(command_not_found_error(cmd));
  } catch (const std::exception& error) {
    reply.reject(fmt::format("command {} failed: {}", cmd, error.what()));
  } catch (...) {
    reply.reject(fmt::format("command {} failed", cmd));
  }
}

// Holds a command until the setup step has returned.
void receive(PendingCommand command) {
  AppState& app = *command.window->app;
  if (!app.serving) {
    app.pending.push_back(std::move(command));
    return;
  }
  handle(std::move(command));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                    gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  char* text = jsc_value_to_json(value, 0);
  // A message that is not strict JSON is refused like one without a command.
  json message = common::json::parse_value(text != nullptr ? text : "null").value_or(json());
  g_free(text);
  std::string cmd;
  if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
    cmd = message["cmd"].get<std::string>();
  }
  Reply reply = page_reply(*window->app, cmd, message_reply, jsc_value_get_context(value));
  if (cmd.empty()) {
    reply.reject("invalid command message: expected {cmd, args}");
    return TRUE;
  }
  json args = message.value("args", json::object());
  if (!args.is_object()) {
    reply.reject(fmt::format("invalid args for command `{}`: expected an object", cmd));
    return TRUE;
  }
  receive({window, std::move(cmd), std::move(args), std::move(reply), shows_own_page(*window)});
  return TRUE;
}

}  // namespace

void connect_command_channel(WindowState& window) {
  std::string handler_name(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(window.manager, handler_name.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + handler_name;
  g_signal_connect(window.manager, signal.c_str(), G_CALLBACK(on_message), &window);
  const std::string plain_rejections(kPlainRejections);
  WebKitUserScript* script = webkit_user_script_new(plain_rejections.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(window.manager, script);
  webkit_user_script_unref(script);
}

void start_serving(AppState& app) {
  app.serving = true;
  std::vector<PendingCommand> queued = std::move(app.pending);
  for (PendingCommand& command : queued) handle(std::move(command));
}

}  // namespace detail
}  // namespace zelkor::shell
