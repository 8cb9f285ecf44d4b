// The credential store with no secret service in reach. A program of its own:
// libsecret keeps the first service connection of a process for its lifetime.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "zelkor/platform/credential_store.h"

namespace zelkor::platform {
namespace {

TEST(CredentialStoreUnreachable, EveryOperationReportsNoAccess) {
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelkor-test-bus", 1), 0);
  CredentialStore& store = system_credential_store();
  CredentialEntry entry{"zelkor-launcher-test-unreachable", "session"};

  auto read = store.read_secret(entry);
  auto set = store.set_secret(entry, "secret-text-42");
  auto removed = store.delete_credential(entry);
  ASSERT_FALSE(read);
  ASSERT_FALSE(set);
  ASSERT_FALSE(removed);
  for (const CredentialError* error : {&read.error(), &set.error(), &removed.error()}) {
    EXPECT_EQ(error->kind, CredentialErrorKind::no_storage_access);
    EXPECT_EQ(error->message, "Couldn't access platform secure storage: Could not connect: No such file or directory");
  }
  EXPECT_EQ(common::Error(set.error()).message().find("secret-text-42"), std::string::npos);
}

}  // namespace
}  // namespace zelkor::platform
