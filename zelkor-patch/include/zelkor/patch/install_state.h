// The install state file: which build the install folder holds, written after
// every successful apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"

namespace zelkor::patch {

namespace fs = std::filesystem;

// The file's name directly inside the install folder.
inline constexpr std::string_view kInstallStateFileName = ".zelkor-state.json";

struct InstallState {
  std::string channel;
  std::string version;
  std::string build_id;
  std::string manifest_hash;  // hash_bytes of the applied manifest's compact form

  bool operator==(const InstallState&) const = default;
};

// Creates the missing parent folders, then writes the record's pretty JSON
// text to a temporary name beside the path and renames it over the file, so
// a crash never leaves a partial state file. Errors come back unchanged.
common::Status write_install_state(const InstallState& state, const fs::path& path);

// None when no regular file stands at the path (absent, unreadable metadata,
// a folder); otherwise the record, or the read or parse error unchanged.
common::Result<std::optional<InstallState>> read_install_state(const fs::path& path);

}  // namespace zelkor::patch
