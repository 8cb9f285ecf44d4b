/*
 * Loads, saves and builds defaults for the launcher settings (API base, install folder and
 * channel), kept as pretty JSON in settings.json in the app-data folder. session.json's path comes
 * from the same helper. Loading never fails: a missing path, an unreadable file or bad JSON gives
 * the defaults. Each change reads the current settings, alters one field and writes the whole
 * record back.
 */
#include "zelkor/commands/settings.h"

#include "zelkor/common/files.h"
#include "zelkor/common/json.h"
#include "zelkor/common/os.h"
#include "zelkor/common/utf8.h"
#include "zelkor/platform/known_folders.h"

namespace zelkor::common::json {

template <>
struct Record<commands::LauncherSettings> {
  static constexpr std::string_view name = "LauncherSettings";
  static constexpr auto fields = std::make_tuple(required("apiBase", &commands::LauncherSettings::api_base),
                                                 required("installDir", &commands::LauncherSettings::install_dir),
                                                 required("channel", &commands::LauncherSettings::channel));
};

}  // namespace zelkor::common::json

namespace zelkor::commands {

namespace {

common::Result<fs::path> app_data_file(const AppHandle& app, std::string_view name) {
  fs::path folder = ZELKOR_TRY(app.app_data_dir());
  // Forming either path creates the app-data folder, so asking for a path already writes to disk.
  // A failure there fails the path.
  ZELKOR_TRY(common::create_dirs(folder));
  return folder / name;
}

}  // namespace

LauncherSettings LauncherSettings::defaults() {
  auto local = platform::local_app_data();
  // Without a local app-data folder, the default install folder is relative to the working
  // directory: ./Zelkor/Game.
  const fs::path base = local ? *local : fs::path(".");
  return LauncherSettings{
      .api_base = std::string(kBuiltInApiBase),
      .install_dir = common::to_utf8_lossy((base / "Zelkor" / "Game").native()),
      .channel = "live",
  };
}

std::string settings_text(const LauncherSettings& settings) { return common::json::write_pretty(settings); }

common::Result<LauncherSettings> parse_settings(std::string_view text) {
  return common::json::parse<LauncherSettings>(text);
}

common::Result<fs::path> settings_path(const AppHandle& app) { return app_data_file(app, "settings.json"); }

common::Result<fs::path> session_path(const AppHandle& app) { return app_data_file(app, "session.json"); }

LauncherSettings load_settings(const AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return LauncherSettings::defaults();
  auto text = common::read_file_text(*path);
  if (!text) return LauncherSettings::defaults();
  auto settings = parse_settings(*text);
  if (!settings) return LauncherSettings::defaults();
  return std::move(*settings);
}

common::Status save_settings(const AppHandle& app, const LauncherSettings& settings) {
  fs::path path = ZELKOR_TRY(settings_path(app));
  // A temporary file beside it, renamed over it: a crash or a full disk
  // mid-write leaves the old settings, never a truncated file.
  return common::write_file_replace(path, settings_text(settings));
}

common::Status ensure_settings_file(const AppHandle& app) {
  fs::path path = ZELKOR_TRY(settings_path(app));
  // Whatever status finds at the path is kept, even a file that would not parse.
  if (common::file_system().status(path)) return {};
  return save_settings(app, LauncherSettings::defaults());
}

std::string get_api_base(const AppHandle& app) {
  std::string base = load_settings(app).api_base;
  if (base.empty()) return std::string(kBuiltInApiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

common::Status set_install_dir(const AppHandle& app, std::string path) {
  // If the current file cannot be read, the defaults plus the new folder are written over it.
  LauncherSettings settings = load_settings(app);
  settings.install_dir = std::move(path);
  return save_settings(app, settings);
}

}  // namespace zelkor::commands
