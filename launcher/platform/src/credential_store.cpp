/*
 * Stores, reads and deletes launcher credentials in the freedesktop Secret Service through
 * libsecret. Each public operation validates the entry's service and user attributes, connects to
 * the service and its default collection (unlocking it when locked), and searches that collection
 * for items with exactly those two attributes. It then reads, replaces, creates or deletes the
 * single match, and reports more than one match as ambiguous instead of picking one. GLib objects,
 * lists and errors are held by owning wrappers so that every early return releases them.
 */
#include "zelkor/platform/credential_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/common/utf8.h"
#include "zelkor/platform/app_identity.h"

namespace zelkor::platform {

namespace {

// "{identifier}.Credential", NUL-terminated, made when the program is built.
constexpr auto kSchemaName = [] {
  constexpr std::string_view kSuffix = ".Credential";
  // The extra element is zeroed by the value-initialisation and never overwritten, so it is the
  // NUL terminator; the suffix is copied to start where the identifier ends.
  std::array<char, kAppIdentifier.size() + kSuffix.size() + 1> name{};
  auto end = std::copy(kAppIdentifier.begin(), kAppIdentifier.end(), name.begin());
  std::copy(kSuffix.begin(), kSuffix.end(), end);
  return name;
}();

// SECRET_SCHEMA_DONT_MATCH_NAME makes searches ignore the schema name, so items another program
// stored with the same service and username attributes also match; the attribute with a null name
// ends the list.
const SecretSchema kSchema = {kSchemaName.data(),
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Deleter that drops one GObject reference, so an ObjectPtr owns exactly one reference.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Every access failure carries this prefix, which the session tests compare against verbatim.
CredentialError no_access(std::string_view reason) {
  return {CredentialErrorKind::no_storage_access, fmt::format("Couldn't access platform secure storage: {}", reason)};
}

CredentialError no_entry() { return {CredentialErrorKind::no_entry, "No matching entry found in secure storage"}; }

// The service is out of reach (gone from the bus, never started, not answering)
// or refuses because its collection is locked; anything else is a failure of
// the service itself.
bool is_access_error(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  // Socket-level failures of a closed or refused bus connection also count as the service being
  // out of reach.
  if (error->domain == G_IO_ERROR) {
    return error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_CONNECTED ||
           error->code == G_IO_ERROR_CONNECTION_CLOSED || error->code == G_IO_ERROR_CONNECTION_REFUSED;
  }
  // In libsecret's own domain only a locked collection is an access error; every other secret
  // error becomes a platform failure.
  return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
}

// A null error, from a call that failed without setting one, still yields a platform_failure with
// a generic message.
CredentialError from_gerror(const ErrorPtr& error) {
  if (!error) return {CredentialErrorKind::platform_failure, "Platform secure storage failure: unknown error"};
  if (is_access_error(error.get())) return no_access(error->message);
  return {CredentialErrorKind::platform_failure, fmt::format("Platform secure storage failure: {}", error->message)};
}

// Attribute values are handed to libsecret as C strings, where an embedded NUL would cut the value
// short, so such values are rejected up front.
CredentialResult<void> check_attribute(const char* name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(CredentialError{CredentialErrorKind::invalid,
                                           fmt::format("Attribute {} is invalid: contains a NUL character", name)});
  }
  if (!common::is_valid_utf8(value)) {
    return std::unexpected(
        CredentialError{CredentialErrorKind::invalid, fmt::format("Attribute {} is invalid: not valid UTF-8", name)});
  }
  return {};
}

// The service is checked first, so an entry that is invalid in both attributes reports only the
// service.
CredentialResult<void> check_entry(const CredentialEntry& entry) {
  if (auto ok = check_attribute("service", entry.service); !ok) return ok;
  return check_attribute("username", entry.user);
}

// The service with an open session, and its default collection unlocked
// (null when the service has no default collection).
struct Connection {
  ObjectPtr<SecretService> service;
  ObjectPtr<SecretCollection> collection;
};

CredentialResult<Connection> connect() {
  GError* raw = nullptr;
  Connection connection;
  // libsecret shares one service object per process; this takes a reference.
  connection.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  // Each GError is wrapped right after the call that may set it, so it is freed on every return
  // path.
  ErrorPtr error(raw);
  // A null service without an error still reports an access failure, with a fixed reason.
  if (!connection.service) return std::unexpected(no_access(error ? error->message : "no secret service"));

  connection.collection.reset(secret_collection_for_alias_sync(connection.service.get(), SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, &raw));
  // raw is still null here, because a GError is only set on failure and the first call succeeded.
  error.reset(raw);
  if (error) return std::unexpected(from_gerror(error));
  // A missing default collection is passed back as a null collection; read and delete then report
  // no_entry while set reports an access error.
  if (!connection.collection || !secret_collection_get_locked(connection.collection.get())) return connection;

  // A locked collection asks the service for an unlock prompt, which the user
  // may dismiss or the service may be unable to show.
  GList* objects = g_list_append(nullptr, connection.collection.get());
  // The result counts the objects actually unlocked; 0 with no error means the prompt was
  // dismissed or could not be shown.
  gint unlocked = secret_service_unlock_sync(connection.service.get(), objects, nullptr, nullptr, &raw);
  g_list_free(objects);
  error.reset(raw);
  if (error) return std::unexpected(from_gerror(error));
  if (unlocked < 1) return std::unexpected(no_access("the default collection is locked"));
  return connection;
}

// Owns a search result: the list and one reference per item, all released by g_list_free_full.
// Copying is deleted so the list is never freed twice. first() requires a non-empty list, which
// callers check with size() first.
struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
  guint size() const { return g_list_length(list); }
  SecretItem* first() const { return static_cast<SecretItem*>(list->data); }
};

// The items of the default collection with the entry's attributes.
CredentialResult<void> find_items(const Connection& connection, const CredentialEntry& entry, SecretSearchFlags flags,
                                  Items& items) {
  // The table is built from the schema's two attributes; the trailing null char* ends the variadic
  // list and is cast so a full pointer is passed.
  std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_attributes_build(
      &kSchema, "service", entry.service.c_str(), "username", entry.user.c_str(), static_cast<char*>(nullptr)));
  GError* raw = nullptr;
  // SECRET_SEARCH_ALL returns every match rather than the first, which is what lets duplicates be
  // detected; read_secret adds SECRET_SEARCH_LOAD_SECRETS through flags.
  items.list = secret_collection_search_sync(connection.collection.get(), &kSchema, attributes.get(),
                                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(from_gerror(error));
  // The message lists only the D-Bus object paths of the matches, never their secrets. The list
  // stays owned by items and is freed by the caller.
  if (items.size() > 1) {
    std::vector<std::string> paths;
    for (GList* node = items.list; node != nullptr; node = node->next) {
      paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data)));
    }
    return std::unexpected(
        CredentialError{CredentialErrorKind::ambiguous,
                        fmt::format("Entry is matched by {} credentials: [{}]", items.size(), fmt::join(paths, ", "))});
  }
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  // Only validates and copies the two attributes; the service is not contacted.
  CredentialResult<CredentialEntry> open_entry(std::string_view service, std::string_view user) override {
    CredentialEntry entry{std::string(service), std::string(user)};
    if (auto ok = check_entry(entry); !ok) return std::unexpected(std::move(ok).error());
    return entry;
  }

  CredentialResult<std::string> read_secret(const CredentialEntry& entry) override {
    if (auto ok = check_entry(entry); !ok) return std::unexpected(std::move(ok).error());
    auto connection = connect();
    if (!connection) return std::unexpected(std::move(connection).error());
    // Without a default collection nothing can have been stored, so this is no_entry rather than
    // an access error.
    if (!connection->collection) return std::unexpected(no_entry());
    Items items;
    if (auto ok = find_items(*connection, entry, SECRET_SEARCH_LOAD_SECRETS, items); !ok) {
      return std::unexpected(std::move(ok).error());
    }
    if (items.size() == 0) return std::unexpected(no_entry());

    // The search was asked to load secrets, but if the item still has none cached, it is loaded
    // explicitly and fetched once more.
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(items.first()));
    if (!value) {
      GError* raw = nullptr;
      secret_item_load_secret_sync(items.first(), nullptr, &raw);
      ErrorPtr error(raw);
      if (error) return std::unexpected(from_gerror(error));
      value.reset(secret_item_get_secret(items.first()));
      if (!value) {
        return std::unexpected(CredentialError{CredentialErrorKind::platform_failure,
                                               "Platform secure storage failure: no secret returned"});
      }
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Building the string from the returned length keeps any embedded NUL bytes.
    std::string secret(bytes, length);
    // Secrets are stored unchecked, so the encoding is only enforced here on the way out.
    if (!common::is_valid_utf8(secret)) {
      return std::unexpected(CredentialError{CredentialErrorKind::bad_encoding, "Data is not UTF-8 encoded"});
    }
    return secret;
  }

  CredentialResult<void> set_secret(const CredentialEntry& entry, std::string_view secret) override {
    if (auto ok = check_entry(entry); !ok) return ok;
    auto connection = connect();
    if (!connection) return std::unexpected(std::move(connection).error());
    // Unlike read and delete, a missing collection is an access error here, because there is
    // nowhere to create the item.
    if (!connection->collection) return std::unexpected(no_access("the secret service has no default collection"));
    Items items;
    // An ambiguous match aborts before anything is written.
    if (auto ok = find_items(*connection, entry, SECRET_SEARCH_NONE, items); !ok) return ok;

    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    // One match has its secret replaced in place, keeping its attributes and label; no match
    // creates a new item in the default collection.
    if (items.size() == 1) {
      secret_item_set_secret_sync(items.first(), value.get(), nullptr, &raw);
    } else {
      std::unique_ptr<GHashTable, HashTableUnref> attributes(secret_attributes_build(
          &kSchema, "service", entry.service.c_str(), "username", entry.user.c_str(), static_cast<char*>(nullptr)));
      std::string label = fmt::format("Zelkor Launcher {}", entry.user);
      // The created item is not needed, so its reference is dropped as soon as the block ends.
      ObjectPtr<SecretItem> created(secret_item_create_sync(connection->collection.get(), &kSchema, attributes.get(),
                                                            label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                            nullptr, &raw));
    }
    // raw holds whatever error the branch that ran produced.
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(error));
    return {};
  }

  CredentialResult<void> delete_credential(const CredentialEntry& entry) override {
    if (auto ok = check_entry(entry); !ok) return ok;
    auto connection = connect();
    if (!connection) return std::unexpected(std::move(connection).error());
    // Without a default collection there is nothing to delete.
    if (!connection->collection) return std::unexpected(no_entry());
    Items items;
    if (auto ok = find_items(*connection, entry, SECRET_SEARCH_NONE, items); !ok) return ok;
    if (items.size() == 0) return std::unexpected(no_entry());
    GError* raw = nullptr;
    // Only reached with exactly one match, because find_items already rejected two or more and an
    // empty result returned above.
    secret_item_delete_sync(items.first(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(error));
    return {};
  }
};

}  // namespace

// One instance, built on first call, serves all callers. It keeps no state between calls, so each
// operation opens its own connection.
CredentialStore& system_credential_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace zelkor::platform
