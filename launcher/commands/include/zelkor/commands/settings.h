// The settings store: `settings.json` in the application data folder, read
// afresh by every operation and rewritten whole by every change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zelkor/commands/app_handle.h"
#include "zelkor/common/error.h"

namespace zelkor::commands {

// The built-in API base: the default setting, and what an empty setting gives.
inline constexpr std::string_view kBuiltInApiBase = "https://api.zelkor.gg";

// What update, repair and play answer when the stored install folder is the
// empty text (set_install_dir stores it as given).
inline constexpr std::string_view kNoInstallFolderMessage = "No install folder is set";

struct LauncherSettings {
  std::string api_base;     // "apiBase", as stored
  std::string install_dir;  // "installDir"
  std::string channel;      // "channel": stored and carried along, read by nothing

  // The built-in API base, {local application data}/Zelkor/Game (or
  // ./Zelkor/Game when that folder cannot be resolved) and "live".
  static LauncherSettings defaults();

  friend bool operator==(const LauncherSettings&, const LauncherSettings&) = default;
};

// The file's exact text: pretty JSON, members in declared order, no final line break.
std::string settings_text(const LauncherSettings& settings);
// Reads the object form (all three keys, strings) or the array form (three strings).
common::Result<LauncherSettings> parse_settings(std::string_view text);

// The application data folder, created when missing, joined with the file name.
// Fails with "unknown path" or the operating system's error.
common::Result<fs::path> settings_path(const AppHandle& app);
common::Result<fs::path> session_path(const AppHandle& app);

// The stored settings, or the defaults (whole) when they cannot be read. Never writes.
LauncherSettings load_settings(const AppHandle& app);
// Rewrites settings.json with the record: written to a temporary file of
// its own in the same folder, then renamed over the old one.
common::Status save_settings(const AppHandle& app, const LauncherSettings& settings);
// Writes the defaults when the file's metadata cannot be read; an existing
// file is left as it is, whatever it holds.
common::Status ensure_settings_file(const AppHandle& app);
// The stored API base with trailing "/" removed; the built-in one when the
// setting is empty.
std::string get_api_base(const AppHandle& app);
// Stores the install folder exactly as given, keeping the other two settings as loaded.
common::Status set_install_dir(const AppHandle& app, std::string path);

}  // namespace zelkor::commands
