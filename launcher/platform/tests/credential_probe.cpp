// A helper program for the credential store's tests: runs each operation once
// on a test entry, in whatever D-Bus session it was started in, and prints one
// line per operation: "{operation}: {result}". With the argument "lock" it
// first stores a credential and locks the default collection.
#include <libsecret/secret.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zelkor/platform/credential_store.h"

using zelkor::platform::CredentialEntry;
using zelkor::platform::CredentialStore;
using zelkor::platform::system_credential_store;

namespace {

template <class T>
std::string describe(const zelkor::platform::CredentialResult<T>& result) {
  return result ? std::string("ok") : result.error().message;
}

bool lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(service);
  return locked;
}

}  // namespace

int main(int argc, char** argv) {
  CredentialStore& store = system_credential_store();
  CredentialEntry entry{"zelkor-launcher-test-probe", "session"};
  if (argc > 1 && std::strcmp(argv[1], "lock") == 0) {
    if (auto stored = store.set_secret(entry, "before-lock"); !stored) {
      std::printf("setup: %s\n", stored.error().message.c_str());
      return 1;
    }
    if (!lock_default_collection()) {
      std::printf("setup: could not lock the default collection\n");
      return 1;
    }
  }
  std::printf("read: %s\n", describe(store.read_secret(entry)).c_str());
  std::printf("set: %s\n", describe(store.set_secret(entry, "probe-secret")).c_str());
  std::printf("delete: %s\n", describe(store.delete_credential(entry)).c_str());
  return 0;
}
