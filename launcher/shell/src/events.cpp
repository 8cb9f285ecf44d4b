// Events toward the page: the emitter accepts them from any thread and hands
// them to the main loop, which delivers them to the listeners of each
// window's current page through window.__zelkor.dispatch. Listeners are
// registered by the events facility and carry the page load they belong to,
// so a reload never receives the old page's events.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "shell_internal.h"

namespace zelkor::shell {

using nlohmann::json;

void Emitter::emit(std::string_view event, const json& payload) const {
  if (sink_ && *sink_) (*sink_)(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace detail {

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WindowState*>(data);
  ++window->load;
  window->listeners.clear();
}

}  // namespace

// JSON is a part of the script language (U+2028 and U+2029 included), so the
// payload goes into the script as written.
void deliver_event(AppState& app, const std::string& event, const std::string& payload) {
  if (!app.alive) return;
  for (auto& window : app.windows) {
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

Emitter make_emitter(AppState& app) {
  std::weak_ptr<AppState> weak = app.weak_from_this();
  GMainContext* target = app.main_context;
  return Emitter([weak, target](std::string_view event, std::string_view payload) {
    invoke_on(target, [weak, event = std::string(event), payload = std::string(payload)] {
      if (auto self = weak.lock()) deliver_event(*self, event, payload);
    });
  });
}

void forget_listeners_on_new_page(WindowState& window) {
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
}

void listen_command(WindowState& window, const CommandRequest& request) {
  const Reply& reply = request.reply;
  auto event = string_argument(request, "event");
  if (!event) return reply.reject(event.error().message());
  auto found = request.args.find("handler");
  if (found == request.args.end()) return reply.reject(missing_argument_error(request.cmd, "handler"));
  if (!found->is_number()) {
    return reply.reject(argument_type_error(request.cmd, "handler", found->type_name(), "a number"));
  }
  std::uint64_t id = window.app->next_listener++;
  window.listeners.push_back({id, *event, *found, window.load});
  reply.resolve(id);
}

void unlisten_command(WindowState& window, const CommandRequest& request) {
  const Reply& reply = request.reply;
  auto event = string_argument(request, "event");
  if (!event) return reply.reject(event.error().message());
  auto id = integer_argument(request, "eventId");
  if (!id) return reply.reject(id.error().message());
  std::erase_if(window.listeners, [&](const Listener& listener) {
    return listener.event == *event && static_cast<std::int64_t>(listener.id) == *id;
  });
  reply.resolve(nullptr);
}

void emit_command(WindowState& window, const CommandRequest& request) {
  auto event = string_argument(request, "event");
  if (!event) return request.reply.reject(event.error().message());
  deliver_event(*window.app, *event,
                request.args.value("payload", json()).dump(-1, ' ', false, json::error_handler_t::replace));
  request.reply.resolve(nullptr);
}

}  // namespace detail
}  // namespace zelkor::shell
