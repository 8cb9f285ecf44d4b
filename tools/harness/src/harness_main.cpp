// zelkor-harness: runs the launcher's command dispatcher without a window.
//
// Standard input: one request a line, {"id":..., "cmd":..., "args":{...}}
// ("id" any JSON value, echoed; "args" optional, an object).
// Standard output: one JSON line per answer, {"id":...,"ok":value} or
// {"id":...,"err":text}, and one per emitted event,
// {"event":"patch-progress","payload":{...}}, in the order they happen.
//
// Short commands are answered before the next line is read; long ones run on
// the runtime and answer when they end. A name that is no command gets the
// shell's command-not-found text. The application data folder comes from the
// same environment as the launcher's (XDG_CONFIG_HOME, else HOME), and so does
// everything the settings name. The harness ends once standard input has
// closed and every request has been answered.
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "zelkor/common/runtime.h"
#include "zelkor/launcher/context.h"
#include "zelkor/launcher/dispatch.h"
#include "zelkor/launcher/page_assets.h"
#include "zelkor/shell/shell.h"

namespace {

using nlohmann::json;
namespace shell = zelkor::shell;

// Whole lines, written one at a time from any thread.
class Output {
 public:
  void line(const json& value) { text_line(value.dump(-1, ' ', false, json::error_handler_t::replace)); }
  void text_line(std::string text) {
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Requests given and not yet answered.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace

int main() {
  // Declared before the runtime, so that they outlive every task.
  Output out;
  Outstanding outstanding;

  auto context = zelkor::launcher::build_context(zelkor::launcher::page_assets());
  if (!context) {
    std::fprintf(stderr, "zelkor-harness: %s\n", context.error().chain().c_str());
    return 1;
  }
  auto shared_context = std::make_shared<const shell::AppContext>(std::move(*context));

  zelkor::common::Runtime runtime;
  shell::Emitter emitter([&out](std::string_view event, std::string_view payload) {
    // The payload as the page would receive it, as written.
    out.text_line("{\"event\":" + json(event).dump() + ",\"payload\":" + std::string(payload) + "}");
  });
  shell::App app = shell::App::headless(shared_context, emitter, runtime);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    json id = nullptr;
    json request = json::parse(text, nullptr, false);
    if (request.is_object() && request.contains("id")) id = request["id"];
    const char* problem = nullptr;
    if (!request.is_object()) {
      problem = "invalid request: expected a JSON object";
    } else if (!request.contains("cmd") || !request["cmd"].is_string()) {
      problem = "invalid request: \"cmd\" must be a string";
    } else if (request.contains("args") && !request["args"].is_object()) {
      problem = "invalid request: \"args\" must be an object";
    }
    if (problem != nullptr) {
      out.line(json{{"id", id}, {"err", problem}});
      continue;
    }

    const std::string cmd = request["cmd"].get<std::string>();
    outstanding.add();
    shell::Reply reply = shell::Reply::to(cmd, [&out, &outstanding, id](zelkor::common::Result<json> answer) {
      if (answer) {
        out.line(json{{"id", id}, {"ok", std::move(*answer)}});
      } else {
        out.line(json{{"id", id}, {"err", answer.error().message()}});
      }
      outstanding.done();
    });
    shell::CommandRequest command{
        .cmd = cmd,
        .args = request.contains("args") ? request["args"] : json::object(),
        .app = app,
        .reply = reply,
        .window_label = "main",
    };
    if (!zelkor::launcher::dispatch_command(std::move(command))) reply.reject(shell::command_not_found_error(cmd));
  }

  outstanding.wait_idle();
  return 0;
}
