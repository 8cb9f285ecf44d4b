// The system credential store: secrets addressed by a service and a user name.
// On Linux this is the Secret Service (gnome-keyring, KWallet, KeePassXC...)
// over D-Bus, through libsecret.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"

namespace zelkor::platform {

enum class CredentialErrorKind {
  platform_failure,   // "Platform secure storage failure: {}"
  no_storage_access,  // "Couldn't access platform secure storage: {}"
  no_entry,           // "No matching entry found in secure storage"
  bad_encoding,       // "Data is not UTF-8 encoded"
  too_long,           // "Attribute '{}' is longer than platform limit of {} chars"
  invalid,            // "Attribute {} is invalid: {}"
  ambiguous,          // "Entry is matched by {} credentials: {}"
};

// A failure of the credential store. `message` is the whole text; it never
// holds a secret.
struct CredentialError {
  CredentialErrorKind kind;
  std::string message;

  // So that ZELKOR_TRY passes it on from a function that answers common::Result.
  operator common::Error() const { return common::Error(message); }  // NOLINT(google-explicit-constructor)
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// Addresses one credential. Opening an entry checks the names; it does not
// touch the store.
struct CredentialEntry {
  std::string service;
  std::string user;
};

// The four operations on credentials. The system's store is the one to use;
// the interface lets a test put another in its place.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Fails with Invalid when a name is not UTF-8 text free of NUL characters.
  virtual CredentialResult<CredentialEntry> open_entry(std::string_view service, std::string_view user) = 0;
  // The secret as text; no_entry when no credential exists, bad_encoding when the
  // stored bytes are not UTF-8.
  virtual CredentialResult<std::string> read_secret(const CredentialEntry& entry) = 0;
  // Creates the credential or replaces its secret.
  virtual CredentialResult<void> set_secret(const CredentialEntry& entry, std::string_view secret) = 0;
  // Removes the credential; NoEntry when none exists.
  virtual CredentialResult<void> delete_credential(const CredentialEntry& entry) = 0;
};

// The Secret Service store. Credentials live in the default collection as
// items of the schema "gg.zelkor.launcher.Credential" with the string
// attributes `service` and `username`, labelled "Zelkor Launcher {user}".
// Every call blocks on D-Bus (and may wait for an unlock prompt): call it
// where blocking is allowed. Safe to use from any thread.
//
// Errors: no session bus, no Secret Service on it, no default collection to
// write to, or a default collection that stays locked give no_storage_access;
// several items with the entry's attributes give Ambiguous; any other failure
// of the service gives platform_failure. The platform's own message follows.
CredentialStore& system_credential_store();

}  // namespace zelkor::platform
