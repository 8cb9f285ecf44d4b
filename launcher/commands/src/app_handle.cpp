/*
 * Default path and credential-store services of AppHandle, which a subclass such as the shell may
 * override.
 */
#include "zelkor/commands/app_handle.h"

#include "zelkor/platform/known_folders.h"

namespace zelkor::commands {

common::Result<fs::path> AppHandle::app_data_dir() const {
  // A failure to resolve the roaming folder is passed on unchanged.
  fs::path roaming = ZELKOR_TRY(platform::roaming_app_data());
  return roaming / kAppIdentifier;
}

platform::CredentialStore& AppHandle::credential_store() const { return platform::system_credential_store(); }

}  // namespace zelkor::commands
