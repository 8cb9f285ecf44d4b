/*
 * Tests the session store: the JSON texts of StoredTokens and SessionInfo, and then save, load,
 * clear and logout against the real credential store through SecretSessionTest, with session.json
 * as the fallback file. Each fixture test sets up a credential, a file or both. It then checks
 * what load_tokens returns and which of the two is still there. The table-driven tests empty both
 * places before each case, so each case stands alone.
 */
#include "zelkor/commands/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "secret_fixture.h"
#include "zelkor/commands/account.h"
#include "zelkor/test_support/faulty_file_system.h"
#include "zelkor/test_support/test.h"

namespace zelkor::commands {
namespace {

using SessionStoreTest = SecretSessionTest;

// Shared tokens. kTokensText is their exact compact text, with the keys in declared order and no
// spaces.
const StoredTokens kTokens{"access-1", "refresh-1", "player", "Player One"};
const std::string kTokensText =
    R"({"access_token":"access-1","refresh_token":"refresh-1","username":"player","display_name":"Player One"})";

TEST(SessionRecords, CompactTextsInDeclaredOrder) {
  EXPECT_EQ(kTokens.serialize(), kTokensText);
  const StoredTokens odd{"a\"b\\c", "\n\x01/", "é", ""};
  EXPECT_EQ(odd.serialize(),
            R"({"access_token":"a\"b\\c","refresh_token":"\n\u0001/","username":"é","display_name":""})");
  // The escaped text reads back to an equal value.
  EXPECT_EQ(StoredTokens::deserialize(odd.serialize()).value(), odd);

  // SessionInfo keeps only the display name and the username. Both its serialize and its
  // to_json().dump() give the same compact text with displayName first.
  const SessionInfo info = SessionInfo::from_tokens(kTokens);
  EXPECT_EQ(info.serialize(), R"({"displayName":"Player One","username":"player"})");
  EXPECT_EQ(info.to_json().dump(), R"({"displayName":"Player One","username":"player"})");
}

// With no credential and no file, loading gives nullopt. Clearing and logout then go through
// without error and create no file.
TEST_F(SessionStoreTest, NothingStoredGivesNoSessionAndClearingReportsNothing) {
  EXPECT_EQ(load_tokens(*app_), std::nullopt);
  EXPECT_EQ(get_session(*app_), std::nullopt);
  clear_tokens(*app_);
  logout(*app_);
  EXPECT_EQ(load_tokens(*app_), std::nullopt);
  EXPECT_FALSE(fs::exists(session_file_));
}

TEST_F(SessionStoreTest, SaveWritesTheCredentialOnlyAndDeletesTheSessionFile) {
  // An older session file sits in place before the save, so the test can show that saving removes
  // it.
  write_session_file(R"({"access_token":"old","refresh_token":"old","username":"old","display_name":"Old"})");
  ASSERT_TRUE(save_tokens(*app_, kTokens));
  EXPECT_EQ(stored_secret(), kTokensText);
  EXPECT_FALSE(fs::exists(session_file_));
  EXPECT_EQ(load_tokens(*app_), kTokens);
  EXPECT_EQ(get_session(*app_), SessionInfo::from_tokens(kTokens));
  // Every entry the session code opened through the isolated store must use the one service and
  // user name, whatever the test's own service suffix is.
  for (const auto& [service, user] : store_.opened()) {
    EXPECT_EQ(service, "zelkor-launcher");
    EXPECT_EQ(user, "session");
  }

  // A second save replaces the first credential and creates no file again.
  const StoredTokens renewed{"access-2", "refresh-2", "player", "Player One"};
  ASSERT_TRUE(save_tokens(*app_, renewed));
  EXPECT_EQ(load_tokens(*app_), renewed);
  EXPECT_FALSE(fs::exists(session_file_));
}

TEST_F(SessionStoreTest, TheSessionFileStandsInWhenTheCredentialHoldsNoReadableSession) {
  const std::string other = R"({"access_token":"f","refresh_token":"g","username":"h","display_name":"H"})";
  const StoredTokens other_tokens{"f", "g", "h", "H"};
  // A case sets the credential text, the file text, or nullopt for neither, and gives the tokens
  // load_tokens should return.
  struct Case {
    std::optional<std::string> credential;
    std::optional<std::string> file;
    std::optional<StoredTokens> loaded;
  };
  // The file is used only when the credential is missing or does not parse as complete tokens. A
  // readable credential wins over the file. The file may have surrounding whitespace, extra
  // members, members in any order, or be a four-string array. A non-string display name, a
  // repeated key or a leading byte-order mark makes it unreadable, and the result is nullopt.
  const std::vector<Case> cases = {
      {std::nullopt, other, other_tokens},
      {kTokensText, other, kTokens},
      {R"({"access_token":"a","refresh_token":"r","username":"u"})", other, other_tokens},
      {R"({"access_token":"a","refresh_token":"r","username":"u"})", std::nullopt, std::nullopt},
      {"not json", other, other_tokens},
      {std::nullopt, R"( {"display_name":"H","extra":[{}],"username":"h","refresh_token":"g","access_token":"f"} )",
       other_tokens},
      {std::nullopt, R"(["f","g","h","H"])", other_tokens},
      {std::nullopt, R"({"access_token":"f","refresh_token":"g","username":"h","display_name":7})", std::nullopt},
      {std::nullopt, R"({"access_token":"f","refresh_token":"g","username":"h","username":"h","display_name":"H"})",
       std::nullopt},
      {std::nullopt, "\xEF\xBB\xBF" + other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credential.value_or("(no credential)") + " / " + c.file.value_or("(no file)"));
    (void)platform::system_credential_store().delete_credential(real_entry());
    fs::remove(session_file_);
    if (c.credential) store_secret(*c.credential);
    if (c.file) write_session_file(*c.file);
    EXPECT_EQ(load_tokens(*app_), c.loaded);
    // A file that was written must still exist after the load.
    if (c.file) {
      EXPECT_TRUE(fs::exists(session_file_)) << "loading never deletes the file";
    }
  }
}

// clear_tokens removes both the credential and the file, so a later load finds nothing.
TEST_F(SessionStoreTest, ClearRemovesTheCredentialAndTheSessionFile) {
  ASSERT_TRUE(save_tokens(*app_, kTokens));
  write_session_file(kTokensText);
  clear_tokens(*app_);
  EXPECT_EQ(stored_secret(), "(none)");
  EXPECT_FALSE(fs::exists(session_file_));
  EXPECT_EQ(load_tokens(*app_), std::nullopt);
}

// Clearing removes whatever is at the session file's path the way a plain remove would. A symlink
// goes, but its target stays. An empty folder goes. A folder with contents stays.
TEST_F(SessionStoreTest, ClearingTakesWhatStandsInTheFilesPlaceAsRemoveWould) {
  const fs::path outside = temp_ / "outside.json";
  ASSERT_OK(common::write_file(outside, kTokensText));
  struct Case {
    std::string name;
    std::function<void()> make;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&] { fs::create_symlink(outside, session_file_); }, false},
      {"an empty folder", [&] { fs::create_directory(session_file_); }, false},
      {"a folder holding a file", [&] {
         fs::create_directory(session_file_);
         ASSERT_OK(common::write_file(session_file_ / "kept", "x"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(common::create_dirs(app_data_));
    c.make();
    clear_tokens(*app_);
    // symlink_status checks the path itself, so a symlink that is left behind counts even if its
    // target were gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(session_file_)), c.stays);
    EXPECT_TRUE(fs::exists(outside)) << "a link is removed as itself";
    // Tidies the path, including any folder that was kept, so the next case starts empty.
    fs::remove_all(session_file_);
  }

  // The removal goes through the file seam, and its failure is ignored.
  test_support::FaultyFileSystem disk;
  // Every remove of a path containing session.json fails with EACCES while `use` is in scope.
  disk.fail({.op = test_support::FileOp::remove, .error = EACCES, .path_contains = "session.json", .nth = std::nullopt});
  const common::ScopedFileSystem use(disk);
  write_session_file(kTokensText);
  ASSERT_OK(save_tokens(*app_, kTokens));
  // The credential is still deleted although removing the file fails, and clear_tokens reports
  // nothing.
  clear_tokens(*app_);
  EXPECT_TRUE(fs::exists(session_file_));
  EXPECT_EQ(stored_secret(), "(none)");
}

}  // namespace
}  // namespace zelkor::commands
