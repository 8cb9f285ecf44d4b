// Replies: the one-shot answer of a command request, and the reply toward the
// page that carries it to the script context the message came from.
#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "shell_internal.h"

namespace zelkor::shell {

using common::Result;
using nlohmann::json;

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

// The answer is made a value of the script context the message came from.
// (A script context of our own, made before WebKit starts, would keep the
// web view from ever loading.)
Reply page_reply(AppState& app, std::string command, WebKitScriptMessageReply* reply, JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  std::weak_ptr<AppState> weak = app.weak_from_this();
  GMainContext* target = app.main_context;
  return Reply::to(std::move(command), [weak, target, reply, js](Result<json> answer) {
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
  });
}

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

}  // namespace zelkor::shell
