// The application handle every launcher command receives: where the
// launcher keeps its files, how it tells the page about events, and the
// runtime its long commands run on. The shell implements it; tests implement
// it over a temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/runtime.h"
#include "zelkor/platform/app_identity.h"
#include "zelkor/platform/credential_store.h"

namespace zelkor::commands {

namespace fs = std::filesystem;

// The launcher's application identifier: the name of its folder under the
// roaming application data folder.
inline constexpr std::string_view kAppIdentifier = platform::kAppIdentifier;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The path service: the application data folder (not created here). By
  // default as the system's path service finds it: the roaming application
  // data folder joined with the application identifier, or "unknown path"
  // when that folder cannot be resolved.
  virtual common::Result<fs::path> app_data_dir() const;

  // Sends an event to the page with its payload, one JSON text that reaches
  // the page as written. Callable from any thread.
  virtual common::Status emit(std::string_view event, std::string_view payload_json) const = 0;

  // The runtime that long commands run on; it outlives every command.
  virtual common::Runtime& runtime() const = 0;

  // The credential store that keeps the session. Defaults to the system's.
  virtual platform::CredentialStore& credential_store() const;
};

}  // namespace zelkor::commands
