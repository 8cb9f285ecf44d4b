// The session store with no secret service in reach. A program of its own:
// libsecret keeps the first service connection of a process for its lifetime.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "zelkor/commands/account.h"
#include "zelkor/commands/settings.h"
#include "zelkor/common/files.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"
#include "zelkor/test_support/test_app.h"

namespace zelkor::commands {
namespace {

// The exact text the store's failure carries when the session bus socket cannot be reached. Both
// the save and the sign-in must show it unchanged.
constexpr const char* kNoAccess =
    "Couldn't access platform secure storage: Could not connect: No such file or directory";

// The session bus address points at a socket that does not exist, so every call to the system
// store fails. A session file that is already there is still read. Saving new tokens, directly or
// through a sign-in against the dev server, fails with kNoAccess and leaves the file and the old
// tokens as they were. Logout still deletes the file, after which there is no session.
TEST(SessionStoreUnreachable, TheSessionFileStaysInUseAndSignInsReportTheStoresText) {
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelkor-test-bus", 1), 0);
  test_support::TempDir temp;
  common::Runtime runtime(common::Runtime::Options{2, 2});
  auto app = std::make_shared<test_support::TestApp>(runtime, platform::system_credential_store(), temp / "app");
  const fs::path session_file = temp / "app" / "session.json";
  const std::string file_text = R"({"access_token":"a","refresh_token":"r","username":"old","display_name":"Old"})";
  ASSERT_OK(common::create_dirs(temp / "app"));
  ASSERT_OK(common::write_file(session_file, file_text));

  // SessionInfo takes the display name first and the username second.
  EXPECT_EQ(get_session(*app), (SessionInfo{"Old", "old"}));
  auto saved = save_tokens(*app, StoredTokens{"new-access", "new-refresh", "new", "New"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), kNoAccess);
  EXPECT_EQ(common::read_file_bytes(session_file).value(), file_text);

  auto server = devserver::Server::start();
  ASSERT_OK(server);
  devserver::AccountApi::install(**server);
  ASSERT_OK(save_settings(*app, LauncherSettings{(*server)->url(), "/games", "live"}));
  auto signed_in = common::block_on(runtime, login(app, "new", "pw"));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(), kNoAccess);
  EXPECT_EQ(load_tokens(*app), (StoredTokens{"a", "r", "old", "Old"}));

  logout(*app);
  EXPECT_FALSE(fs::exists(session_file));
  EXPECT_EQ(get_session(*app), std::nullopt);
}

}  // namespace
}  // namespace zelkor::commands
