/*
 * Routes named commands from the page to their handlers through a static table of names, bodies
 * and argument keys. A short command runs at once on the calling thread. A long command is spawned
 * as a coroutine on the shell's runtime and replies when it finishes. In both cases the text
 * arguments are read by key, in order, before the body runs. A failed read rejects the reply and
 * skips the body. An unknown name is not answered here, and dispatch_command reports it by
 * returning false.
 */
#include "zelkor/launcher/dispatch.h"

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
using Texts = std::vector<std::string>;
using AppPtr = std::shared_ptr<const commands::AppHandle>;

// Success resolves with JSON null; failure rejects with the error's message text only.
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

// A session is sent in its JSON form.
void answer(const Reply& reply, const common::Result<commands::SessionInfo>& result) {
  if (result) {
    reply.resolve(result->to_json());
  } else {
    reply.reject(result.error().message());
  }
}

// The text arguments of the keys, taken in order; the first missing or
// ill-typed one is answered with the shell's argument error.
std::optional<Texts> take_arguments(const CommandRequest& request, std::span<const std::string_view> keys) {
  // Example: for login with only "username" present, the username is taken and the "password"
  // lookup fails. The reply is then rejected, and nullopt tells the caller not to run the body, so
  // the reply is answered only once.
  Texts values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    auto value = shell::string_argument(request, key);
    if (!value) {
      request.reply.reject(value.error().message());
      return std::nullopt;
    }
    values.push_back(std::move(*value));
  }
  return values;
}

// --- short commands: answered at once, on the calling thread -------------------

void logout(const ShellAppHandle& app, const Reply& reply, Texts&) {
  // Resolves with null after logging out; no result is checked.
  commands::logout(app);
  reply.resolve(nullptr);
}

void get_session(const ShellAppHandle& app, const Reply& reply, Texts&) {
  std::optional<commands::SessionInfo> session = commands::get_session(app);
  // When there is no session, the answer is JSON null rather than a rejection.
  reply.resolve(session ? session->to_json() : json(nullptr));
}

void get_api_base(const ShellAppHandle& app, const Reply& reply, Texts&) { reply.resolve(commands::get_api_base(app)); }

void get_install_dir(const ShellAppHandle& app, const Reply& reply, Texts&) {
  reply.resolve(commands::load_settings(app).install_dir);
}

void set_install_dir(const ShellAppHandle& app, const Reply& reply, Texts& args) {
  // args[0] is the "path" argument, the only key that this command's table row lists.
  answer(reply, commands::set_install_dir(app, std::move(args[0])));
}

// The patch controls ignore the handle and answer through the public respond_ functions.
void pause_patch(const ShellAppHandle&, const Reply& reply, Texts&) { respond_pause_patch(reply); }
void resume_patch(const ShellAppHandle&, const Reply& reply, Texts&) { respond_resume_patch(reply); }
void cancel_patch(const ShellAppHandle&, const Reply& reply, Texts&) { respond_cancel_patch(reply); }

// --- long commands: bodies of tasks on the shell's runtime -----------------------

asio::awaitable<void> login(AppPtr app, Reply reply, Texts args) {
  // Arguments arrive in kLoginKeys order: args[0] is the username and args[1] the password. Each
  // long body takes its parameters by value, so the coroutine frame owns them after dispatch
  // returns.
  answer(reply, co_await commands::login(app, std::move(args[0]), std::move(args[1])));
}

asio::awaitable<void> register_account(AppPtr app, Reply reply, Texts args) {
  // Indices follow kRegisterKeys: username, password, display name, invite code.
  answer(reply, co_await commands::register_account(app, std::move(args[0]), std::move(args[1]), std::move(args[2]),
                                                    std::move(args[3])));
}

asio::awaitable<void> forgot_password(AppPtr app, Reply reply, Texts args) {
  answer(reply, co_await commands::forgot_password(app, std::move(args[0])));
}

// play_game takes no arguments, so its empty list is ignored.
asio::awaitable<void> play_game(AppPtr app, Reply reply, Texts) { answer(reply, co_await commands::play_game(app)); }

asio::awaitable<void> update_game(AppPtr app, Reply reply, Texts args) {
  answer(reply, co_await commands::update_game(app, std::move(args[0])));
}

asio::awaitable<void> repair_game(AppPtr app, Reply reply, Texts args) {
  answer(reply, co_await commands::repair_game(app, std::move(args[0])));
}

// --- the table ---------------------------------------------------------------------

// A short command runs at once with the handle and its arguments; a long one
// becomes a task that takes the handle and then its arguments.
using ShortBody = void (*)(const ShellAppHandle& app, const Reply& reply, Texts& args);
using LongBody = asio::awaitable<void> (*)(AppPtr app, Reply reply, Texts args);

// One table row: the name the page sends, either kind of body, and the argument keys. The
// variant's alternative decides how dispatch_command runs the row.
struct Command {
  std::string_view name;
  std::variant<ShortBody, LongBody> body;
  std::span<const std::string_view> keys;  // text arguments, taken in this order
};

using namespace std::string_view_literals;
constexpr std::array kNoKeys = std::array<std::string_view, 0>{};
constexpr std::array kLoginKeys = {"username"sv, "password"sv};
constexpr std::array kRegisterKeys = {"username"sv, "password"sv, "displayName"sv, "inviteCode"sv};
constexpr std::array kEmailKey = {"email"sv};
constexpr std::array kPathKey = {"path"sv};
constexpr std::array kChannelKey = {"channel"sv};

// The names are unique, so the first match find_command returns is the only one. The row order is
// also the order that command_names reports.
constexpr std::array<Command, 14> kCommands = {{
    {"login", LongBody{&login}, kLoginKeys},
    {"register", LongBody{&register_account}, kRegisterKeys},
    {"forgot_password", LongBody{&forgot_password}, kEmailKey},
    {"logout", ShortBody{&logout}, kNoKeys},
    {"get_session", ShortBody{&get_session}, kNoKeys},
    {"get_api_base", ShortBody{&get_api_base}, kNoKeys},
    {"get_install_dir", ShortBody{&get_install_dir}, kNoKeys},
    {"set_install_dir", ShortBody{&set_install_dir}, kPathKey},
    {"play_game", LongBody{&play_game}, kNoKeys},
    {"update_game", LongBody{&update_game}, kChannelKey},
    {"repair_game", LongBody{&repair_game}, kChannelKey},
    {"pause_patch", ShortBody{&pause_patch}, kNoKeys},
    {"resume_patch", ShortBody{&resume_patch}, kNoKeys},
    {"cancel_patch", ShortBody{&cancel_patch}, kNoKeys},
}};

// Built at compile time from the table, so the name list cannot drift from the rows.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  std::transform(kCommands.begin(), kCommands.end(), names.begin(), [](const Command& c) { return c.name; });
  return names;
}();

const Command* find_command(std::string_view name) {
  auto found = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  // Returns a pointer into the static table, valid for the whole program, or nullptr for an
  // unknown name.
  return found != kCommands.end() ? &*found : nullptr;
}

// The task owns its request for its whole run.
asio::awaitable<void> run_task(const Command* command, CommandRequest request) {
  // The shared handle lets the body keep the app handle alive across suspensions.
  AppPtr app = shared_app_handle(request.app);
  // Arguments are read inside the task, so an argument error is answered from the runtime rather
  // than from the dispatching caller.
  std::optional<Texts> args = take_arguments(request, command->keys);
  if (!args) co_return;
  // std::get cannot throw here, because dispatch_command spawns only rows that hold a LongBody.
  // The reply is copied into the body, while the request stays in this frame.
  asio::awaitable<void> body = std::get<LongBody>(command->body)(std::move(app), request.reply, std::move(*args));
  co_await std::move(body);
}

void run_at_once(const Command& command, const CommandRequest& request) {
  // A handle on the stack is enough, because the short body finishes before this function returns.
  const ShellAppHandle app(request.app);
  std::optional<Texts> args = take_arguments(request, command.keys);
  // On an argument error, take_arguments has already rejected the reply, so nothing more is done.
  if (args) std::get<ShortBody>(command.body)(app, request.reply, *args);
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

// Each answers a pause, resume or cancel request from the result of the matching patch control.
void respond_pause_patch(const Reply& reply) { answer(reply, commands::pause_patch()); }
void respond_resume_patch(const Reply& reply) { answer(reply, commands::resume_patch()); }
void respond_cancel_patch(const Reply& reply) { answer(reply, commands::cancel_patch()); }

bool dispatch_command(CommandRequest request) {
  const Command* command = find_command(request.cmd);
  // Unknown names get no reply here; returning false leaves the request to the caller.
  if (command == nullptr) return false;
  if (std::holds_alternative<LongBody>(command->body)) {
    // Started and forgotten: nothing joins, stops or counts it.
    common::Runtime& runtime = request.app.runtime();
    // The request is moved into the task and must not be used after this line.
    runtime.spawn(run_task(command, std::move(request)));
  } else {
    // A short body replies before dispatch_command returns.
    run_at_once(*command, request);
  }
  return true;
}

// Takes an rvalue, so a wrapping handler can pass on a request it already owns.
bool dispatch_command_once(CommandRequest&& request) { return dispatch_command(std::move(request)); }

}  // namespace zelkor::launcher
