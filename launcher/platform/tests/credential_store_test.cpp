/*
 * Tests the credential store against a real Secret Service and against D-Bus sessions built to
 * lack one. The fixture tests give every test its own service name and probe storage in SetUp,
 * skipping when it is out of reach unless ZELKOR_REQUIRE_SECRET_SERVICE demands it. They check
 * results both through the store and through direct libsecret lookups that ignore the schema name,
 * and remove the entry in TearDown. One test runs a separate probe program in three purpose-built
 * sessions, and another checks entry validation, which never contacts storage.
 */
#include "zelkor/platform/credential_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/test_support/scratch.h"

namespace zelkor::platform {
namespace {

namespace fs = std::filesystem;

// Must match the store's no_entry message exactly.
constexpr const char* kNoEntry = "No matching entry found in secure storage";

// Looks items up the way another program would: by attributes alone.
const SecretSchema kByAttributes = {"any.Credential",
                                    SECRET_SCHEMA_DONT_MATCH_NAME,
                                    {
                                        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

// Takes ownership of the error and frees it; a null error gives the empty string, so EXPECT_EQ
// against "" passes on success.
std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

// Each test has a service name of its own: the tests run in parallel against
// one keyring, and must never touch a real launcher session.
class SecretServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes, and tests within one process,
    // from touching each other's items.
    entry_.service = fmt::format("zelkor-launcher-test-{}-{}", ::getpid(),
                                 testing::UnitTest::GetInstance()->current_test_info()->name());
    entry_.user = "session";
    // Any outcome other than no_storage_access, including no_entry, lets the test go on.
    auto probe = store_.read_secret(entry_);
    if (!probe && probe.error().kind == CredentialErrorKind::no_storage_access) {
      if (std::getenv("ZELKOR_REQUIRE_SECRET_SERVICE") != nullptr) {
        FAIL() << "no secret service although ZELKOR_REQUIRE_SECRET_SERVICE is set: " << probe.error().message;
      }
      // Skipping in SetUp also skips the test body.
      GTEST_SKIP() << "no secret service reachable (run under scripts/with-secret-service): " << probe.error().message;
    }
  }
  void TearDown() override {
    // Deletes until an attempt fails, normally with no_entry once nothing is left to match.
    while (store_.delete_credential(entry_)) {
    }
  }

  // The secret that an independent attribute lookup finds, or "(none)".
  std::string lookup_by_attributes() {
    GError* error = nullptr;
    // Returns the secret of a matching item, or null when there is none; either way no error is
    // expected.
    gchar* secret = secret_password_lookup_sync(&kByAttributes, nullptr, &error, "service", entry_.service.c_str(),
                                                "username", entry_.user.c_str(), static_cast<char*>(nullptr));
    EXPECT_EQ(gerror_text(error), "");
    std::string text = secret ? secret : "(none)";
    secret_password_free(secret);
    return text;
  }

  // The attributes of the items with the entry's attributes in the default collection.
  std::vector<std::map<std::string, std::string>> items_in_default_collection() {
    GError* error = nullptr;
    // This helper only reads attributes, so it asks for the service without opening a session.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_NE(service, nullptr) << gerror_text(error);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    EXPECT_NE(collection, nullptr) << gerror_text(error);
    // The query names only service and username, so items that carry extra attributes such as
    // origin are counted too.
    GHashTable* query = secret_attributes_build(&kByAttributes, "service", entry_.service.c_str(), "username",
                                                entry_.user.c_str(), static_cast<char*>(nullptr));
    GList* items = secret_collection_search_sync(collection, &kByAttributes, query, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(gerror_text(error), "");
    std::vector<std::map<std::string, std::string>> found;
    for (GList* node = items; node != nullptr; node = node->next) {
      // Returns a new reference to the item's attribute table, released after it is copied into
      // the map.
      GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(node->data));
      std::map<std::string, std::string>& item = found.emplace_back();
      GHashTableIter iter;
      gpointer key, value;
      g_hash_table_iter_init(&iter, attributes);
      while (g_hash_table_iter_next(&iter, &key, &value)) {
        item[static_cast<const char*>(key)] = static_cast<const char*>(value);
      }
      g_hash_table_unref(attributes);
    }
    // Frees the list together with the reference held for each item.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(collection);
    g_object_unref(service);
    return found;
  }

  CredentialStore& store_ = system_credential_store();
  CredentialEntry entry_;
};

TEST_F(SecretServiceTest, SetReadReplaceDelete) {
  auto absent = store_.read_secret(entry_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, CredentialErrorKind::no_entry);
  EXPECT_EQ(absent.error().message, kNoEntry);

  ASSERT_TRUE(store_.set_secret(entry_, R"({"access_token":"a1"})"));
  EXPECT_EQ(store_.read_secret(entry_).value_or("(error)"), R"({"access_token":"a1"})");

  // Replacing keeps one credential; the text comes back byte for byte.
  const std::string replacement = "{\"display_name\":\"Jörð ✓\",\"x\":\"\\u0001 / \"}";
  ASSERT_TRUE(store_.set_secret(entry_, replacement));
  EXPECT_EQ(store_.read_secret(entry_).value_or("(error)"), replacement);
  // A lookup by attributes alone, as another program would make, sees the same bytes.
  EXPECT_EQ(lookup_by_attributes(), replacement);

  auto items = items_in_default_collection();
  // Replacing an existing credential did not add a second item.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["service"], entry_.service);
  EXPECT_EQ(items[0]["username"], "session");

  ASSERT_TRUE(store_.delete_credential(entry_));
  EXPECT_EQ(lookup_by_attributes(), "(none)");
  auto gone = store_.read_secret(entry_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kNoEntry);
  // A second delete fails with no_entry instead of succeeding quietly.
  auto again = store_.delete_credential(entry_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CredentialErrorKind::no_entry);
  EXPECT_EQ(again.error().message, kNoEntry);
}

TEST_F(SecretServiceTest, EntriesAreAddressedByServiceAndUser) {
  // Same service, other user: a separate item, and deleting it leaves the first untouched.
  CredentialEntry other_user{entry_.service, "other"};
  ASSERT_TRUE(store_.set_secret(entry_, "mine"));
  ASSERT_TRUE(store_.set_secret(other_user, "theirs"));
  EXPECT_EQ(store_.read_secret(entry_).value_or("(error)"), "mine");
  EXPECT_EQ(store_.read_secret(other_user).value_or("(error)"), "theirs");
  ASSERT_TRUE(store_.delete_credential(other_user));
  EXPECT_EQ(store_.read_secret(entry_).value_or("(error)"), "mine");
}

TEST_F(SecretServiceTest, StoredBytesThatAreNotUtf8) {
  // set_secret accepts any bytes; only read_secret rejects data that is not UTF-8.
  ASSERT_TRUE(store_.set_secret(entry_, "\xff\xfe session"));
  auto read = store_.read_secret(entry_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialErrorKind::bad_encoding);
  EXPECT_EQ(read.error().message, "Data is not UTF-8 encoded");
}

TEST_F(SecretServiceTest, TwoMatchingItemsAreAmbiguous) {
  ASSERT_TRUE(store_.set_secret(entry_, "ours"));
  // Another program's item with the same two attributes and one more.
  GError* store_error = nullptr;
  // The extra origin attribute does not hide the item from the store, whose searches match only
  // service and username and ignore the schema name, so two items now match.
  ASSERT_TRUE(secret_password_store_sync(&kByAttributes, SECRET_COLLECTION_DEFAULT, "other program", "theirs", nullptr,
                                         &store_error, "service", entry_.service.c_str(), "username",
                                         entry_.user.c_str(), "origin", "elsewhere", static_cast<char*>(nullptr)))
      << gerror_text(store_error);

  // All three operations run before any assertion, so each one's error is checked.
  auto read = store_.read_secret(entry_);
  auto set = store_.set_secret(entry_, "new");
  auto removed = store_.delete_credential(entry_);
  ASSERT_FALSE(read);
  ASSERT_FALSE(set);
  ASSERT_FALSE(removed);
  for (const CredentialError* error : {&read.error(), &set.error(), &removed.error()}) {
    EXPECT_EQ(error->kind, CredentialErrorKind::ambiguous);
    EXPECT_TRUE(error->message.starts_with("Entry is matched by 2 credentials: [/org/freedesktop/secrets/"))
        << error->message;
    // The error names the items by object path and never contains another item's secret.
    EXPECT_EQ(error->message.find("theirs"), std::string::npos);
  }
  // Clearing by origin removes only the other program's item, after which the store finds its own
  // item again.
  secret_password_clear_sync(&kByAttributes, nullptr, nullptr, "service", entry_.service.c_str(), "origin", "elsewhere",
                             static_cast<char*>(nullptr));
  EXPECT_EQ(store_.read_secret(entry_).value_or("(error)"), "ours");
}

// Runs a shell command and answers its standard output ("(exit N)" is appended
// when it fails).
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  // pclose returns the raw wait status, which is appended as it is.
  if (status != 0) output += fmt::format("(exit {})", status);
  return output;
}

// The store in D-Bus sessions of our own making, each in a fresh process: the
// service is missing, has no default collection, or keeps it locked.
TEST(CredentialStoreSessions, ServiceOutOfReach) {
  test_support::TempDir dir;
  // A bus that knows no services at all.
  ASSERT_TRUE(common::write_file(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)"));
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  // The runtime folder is limited to its owner, as an XDG runtime folder must be.
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  // A keyring started on demand without a password, in a home of its own.
  const std::string isolated = fmt::format(
      "env -u DISPLAY HOME={0}/home XDG_DATA_HOME={0}/home XDG_RUNTIME_DIR={0}/runtime", dir.path().string());
  const std::string probe = ZELKOR_CREDENTIAL_PROBE;
  // The probe's standard error is collected in one log and printed when a case fails.
  const std::string log = fmt::format(" 2>>{}/stderr.log", dir.path().string());

  // With no service the connection fails first, so all three operations get this same message.
  const std::string unknown =
      "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by any .service "
      "files";
  const std::string locked = "Couldn't access platform secure storage: the default collection is locked";
  struct Case {
    const char* what;
    std::string command, expected;
  };
  const Case cases[] = {
      {"no secret service on the bus",
       fmt::format("dbus-run-session --config-file={}/bus.conf -- {}", dir.path().string(), probe),
       fmt::format("read: {0}\nset: {0}\ndelete: {0}\n", unknown)},
      {"no default collection", fmt::format("{} dbus-run-session -- {}", isolated, probe),
       "read: No matching entry found in secure storage\n"
       "set: Couldn't access platform secure storage: the secret service has no default collection\n"
       "delete: No matching entry found in secure storage\n"},
      {"default collection locked", fmt::format("{} {} {} lock", isolated, ZELKOR_WITH_SECRET_SERVICE, probe),
       fmt::format("read: {0}\nset: {0}\ndelete: {0}\n", locked)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.command + log), c.expected) << common::read_file_text(dir / "stderr.log").value_or("");
  }
}

TEST(CredentialEntryNames, MustBeUtf8WithoutNul) {
  struct Case {
    std::string service, user, message;
  };
  const Case cases[] = {
      {std::string("zel\0kor", 7), "session", "Attribute service is invalid: contains a NUL character"},
      {"zelkor-launcher", "\xc3(", "Attribute username is invalid: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto entry = system_credential_store().open_entry(c.service, c.user);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, CredentialErrorKind::invalid);
    EXPECT_EQ(entry.error().message, c.message);
  }
  // A valid pair comes back with both attributes unchanged.
  auto entry = system_credential_store().open_entry("zelkor-launcher", "session");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service, "zelkor-launcher");
  EXPECT_EQ(entry->user, "session");
}

}  // namespace
}  // namespace zelkor::platform
