// The game launch: finds the installed game's executable, obtains a game
// ticket for the signed-in player (renewing the token pair once when the API
// answers 401) and starts the game with the ticket and the API base in its
// environment, without waiting for it. The ticket and the tokens go nowhere
// but the requests, the game's environment and the credential store.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zelkor/commands/app_handle.h"
#include "zelkor/commands/session.h"
#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::commands {

inline constexpr std::string_view kLaunchTicketVariable = "ZELKOR_LAUNCH_TICKET";
inline constexpr std::string_view kBackendUrlVariable = "QUILLFERN_BACKEND_URL";

// Tried in this order, relative to the install folder, when the manifest's
// executable is not there.
inline constexpr std::array<std::string_view, 3> kGameExeFallbacks = {
    "Zelkor/Binaries/Win64/Zelkor-Win64-Shipping.exe",
    "Zelkor/Binaries/Win64/Zelkor.exe",
    "Zelkor.exe",
};

// The command: answers once the game process exists.
asio::awaitable<common::Status> play_game(std::shared_ptr<const AppHandle> app);

// The install folder joined with the launch part's `exe` when that is an
// existing file, else the first fallback that is. An invalid `exe` is refused
// before any candidate is tried.
common::Result<fs::path> resolve_game_exe(const fs::path& install_dir, const patch::Manifest& manifest);

// Renews the token pair with the stored refresh token (blocking) and saves
// it, keeping the names. A refused renewal clears the session and fails with
// "Session expired — please log in again".
common::Result<StoredTokens> refresh_tokens(const AppHandle& app, const std::string& api_base,
                                            const StoredTokens& tokens);

}  // namespace zelkor::commands
