// The account commands. Sign-in, registration and the password-reset request
// are long commands: coroutines for the runtime whose file, network and
// credential-store work runs on its blocking pool. The session query and
// sign-out are short commands that run on the calling thread.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "zelkor/commands/app_handle.h"
#include "zelkor/commands/session.h"
#include "zelkor/common/error.h"

namespace zelkor::commands {

// POST {api base}/api/auth/login with {"password","username"}; stores the
// session it hands out and answers its SessionInfo.
asio::awaitable<common::Result<SessionInfo>> login(std::shared_ptr<const AppHandle> app, std::string username,
                                                   std::string password);

// The command `register`: POST {api base}/api/auth/register with
// {"displayName","inviteCode","password","username"}; stores the session.
asio::awaitable<common::Result<SessionInfo>> register_account(std::shared_ptr<const AppHandle> app,
                                                              std::string username, std::string password,
                                                              std::string display_name, std::string invite_code);

// POST {api base}/api/auth/forgot-password with {"email"}; any 2xx answer is
// success and its body is not read.
asio::awaitable<common::Status> forgot_password(std::shared_ptr<const AppHandle> app, std::string email);

// The stored session's names, or none when no session is stored.
std::optional<SessionInfo> get_session(const AppHandle& app);

// Removes the stored session; nothing can fail.
void logout(const AppHandle& app);

}  // namespace zelkor::commands
