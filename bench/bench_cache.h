// Where a benchmark program run by hand keeps its large reusable inputs when
// the environment names none: a folder of the user's own
// ($XDG_CACHE_HOME/zelkor-bench, else ~/.cache/zelkor-bench), never a fixed
// name in the shared temporary folder. bench/run always names its inputs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zelkor::bench {

inline std::filesystem::path cache_dir() {
  std::filesystem::path dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    dir = std::filesystem::path(xdg) / "zelkor-bench";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    dir = std::filesystem::path(home) / ".cache" / "zelkor-bench";
  } else {
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return dir;
}

}  // namespace zelkor::bench
