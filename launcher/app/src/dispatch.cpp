#include "zelkor/launcher/dispatch.h"

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "zelkor/commands/account.h"
#include "zelkor/commands/game.h"
#include "zelkor/commands/patch_control.h"
#include "zelkor/commands/settings.h"
#include "zelkor/commands/update_job.h"
#include "zelkor/launcher/shell_handle.h"

namespace zelkor::launcher {

namespace {

using nlohmann::json;
using shell::CommandRequest;
using shell::Reply;

void answer(const Reply& reply, const common::Status& status) {
  if (status) {
    reply.resolve(nullptr);
  } else {
    reply.reject(status.error().message());
  }
}

void answer(const Reply& reply, const common::Result<std::string>& result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error().message());
  }
}

void answer(const Reply& reply, const common::Result<commands::SessionInfo>& result) {
  if (result) {
    reply.resolve(result->to_json());
  } else {
    reply.reject(result.error().message());
  }
}

// The text arguments of the keys, taken in order; the first missing or
// ill-typed one is answered with the shell's argument error.
template <std::size_t N>
std::optional<std::array<std::string, N>> take_arguments(const CommandRequest& request,
                                                         const std::array<std::string_view, N>& keys) {
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = shell::string_argument(request, keys[i]);
    if (!value) {
      request.reply.reject(value.error().message());
      return std::nullopt;
    }
    values[i] = std::move(*value);
  }
  return values;
}

// --- long commands: each owns its request for its whole run ------------------

asio::awaitable<void> run_login(CommandRequest request) {
  auto app = shared_app_handle(request.app);
  auto args = take_arguments<2>(request, {"username", "password"});
  if (!args) co_return;
  auto& [username, password] = *args;
  answer(request.reply, co_await commands::login(app, std::move(username), std::move(password)));
}

asio::awaitable<void> run_register(CommandRequest request) {
  auto app = shared_app_handle(request.app);
  auto args = take_arguments<4>(request, {"username", "password", "displayName", "inviteCode"});
  if (!args) co_return;
  auto& [username, password, display_name, invite_code] = *args;
  answer(request.reply, co_await commands::register_account(app, std::move(username), std::move(password),
                                                            std::move(display_name), std::move(invite_code)));
}

asio::awaitable<void> run_forgot_password(CommandRequest request) {
  auto app = shared_app_handle(request.app);
  auto args = take_arguments<1>(request, {"email"});
  if (!args) co_return;
  answer(request.reply, co_await commands::forgot_password(app, std::move((*args)[0])));
}

asio::awaitable<void> run_play_game(CommandRequest request) {
  auto app = shared_app_handle(request.app);
  answer(request.reply, co_await commands::play_game(app));
}

asio::awaitable<void> run_update_game(CommandRequest request) {
  auto app = shared_app_handle(request.app);
  auto args = take_arguments<1>(request, {"channel"});
  if (!args) co_return;
  answer(request.reply, co_await commands::update_game(app, std::move((*args)[0])));
}

asio::awaitable<void> run_repair_game(CommandRequest request) {
  auto app = shared_app_handle(request.app);
  auto args = take_arguments<1>(request, {"channel"});
  if (!args) co_return;
  answer(request.reply, co_await commands::repair_game(app, std::move((*args)[0])));
}

using LongCommand = asio::awaitable<void> (*)(CommandRequest);

// Starts the task and forgets it: nothing joins, stops or counts it.
bool start_task(LongCommand body, CommandRequest request) {
  common::Runtime& runtime = request.app.runtime();
  runtime.spawn(body(std::move(request)));
  return true;
}

}  // namespace

void respond_pause_patch(const Reply& reply) { answer(reply, commands::pause_patch()); }
void respond_resume_patch(const Reply& reply) { answer(reply, commands::resume_patch()); }
void respond_cancel_patch(const Reply& reply) { answer(reply, commands::cancel_patch()); }

bool dispatch_command(CommandRequest request) {
  const std::string& cmd = request.cmd;

  if (cmd == "login") return start_task(&run_login, std::move(request));
  if (cmd == "register") return start_task(&run_register, std::move(request));
  if (cmd == "forgot_password") return start_task(&run_forgot_password, std::move(request));
  if (cmd == "play_game") return start_task(&run_play_game, std::move(request));
  if (cmd == "update_game") return start_task(&run_update_game, std::move(request));
  if (cmd == "repair_game") return start_task(&run_repair_game, std::move(request));

  if (cmd == "pause_patch") {
    respond_pause_patch(request.reply);
    return true;
  }
  if (cmd == "resume_patch") {
    respond_resume_patch(request.reply);
    return true;
  }
  if (cmd == "cancel_patch") {
    respond_cancel_patch(request.reply);
    return true;
  }

  const ShellAppHandle app(request.app);
  if (cmd == "logout") {
    commands::logout(app);
    request.reply.resolve(nullptr);
    return true;
  }
  if (cmd == "get_session") {
    std::optional<commands::SessionInfo> session = commands::get_session(app);
    request.reply.resolve(session ? session->to_json() : json(nullptr));
    return true;
  }
  if (cmd == "get_api_base") {
    request.reply.resolve(commands::get_api_base(app));
    return true;
  }
  if (cmd == "get_install_dir") {
    request.reply.resolve(commands::load_settings(app).install_dir);
    return true;
  }
  if (cmd == "set_install_dir") {
    auto path = take_arguments<1>(request, {"path"});
    if (path) answer(request.reply, commands::set_install_dir(app, std::move((*path)[0])));
    return true;
  }
  return false;
}

bool dispatch_command_once(CommandRequest&& request) { return dispatch_command(std::move(request)); }

}  // namespace zelkor::launcher
