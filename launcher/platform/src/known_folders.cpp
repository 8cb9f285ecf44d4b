#include "zelkor/platform/known_folders.h"

#include <cstdlib>
#include <string>

namespace zelkor::platform {

namespace {

// The folder named by an XDG variable, or else the home folder joined with
// the fallback. Relative values of the XDG variables are ignored, as the XDG
// base directory rules ask.
common::Result<fs::path> xdg_folder(const char* variable, const fs::path& home_fallback) {
  if (const char* value = std::getenv(variable); value != nullptr) {
    fs::path path(value);
    if (path.is_absolute()) return path;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / home_fallback;
  }
  return common::fail(std::string(kUnknownPath));
}

}  // namespace

common::Result<fs::path> roaming_app_data() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

common::Result<fs::path> local_app_data() { return xdg_folder("XDG_DATA_HOME", fs::path(".local") / "share"); }

}  // namespace zelkor::platform
