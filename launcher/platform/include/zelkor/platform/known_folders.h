// The user's application data folders, the XDG counterparts of the Windows
// known folders RoamingAppData and LocalAppData.
#pragma once

#include <filesystem>
#include <string_view>

#include "zelkor/common/error.h"

namespace zelkor::platform {

namespace fs = std::filesystem;

// The error text when a known folder cannot be resolved.
inline constexpr std::string_view kUnknownPath = "unknown path";

// $XDG_CONFIG_HOME when it is set to an absolute path, otherwise $HOME/.config
// when HOME is set and not empty; otherwise fails with "unknown path".
common::Result<fs::path> roaming_app_data();

// $XDG_DATA_HOME when it is set to an absolute path, otherwise
// $HOME/.local/share when HOME is set and not empty; otherwise "unknown path".
common::Result<fs::path> local_app_data();

}  // namespace zelkor::platform
