// The session's secrets: after a sign-in, a game start that has to renew the
// expired access token, and the game running, no token of either pair is in
// settings.json, in any file of the application data folder or of the
// install folder, or in anything written to standard output or error.
// Needs a Secret Service (scripts/with-secret-service).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "job_fixture.h"
#include "zelkor/commands/account.h"
#include "zelkor/commands/game.h"
#include "zelkor/commands/session.h"
#include "zelkor/common/files.h"
#include "zelkor/test_support/test.h"

namespace zelkor::reliability {
namespace {

using namespace std::chrono_literals;

class Secrets : public JobFixture {
 protected:
  void SetUp() override {
    auto probe = platform::system_credential_store().read_secret(session_credential());
    if (!probe && probe.error().kind == platform::CredentialErrorKind::no_storage_access) {
      if (std::getenv("ZELKOR_REQUIRE_SECRET_SERVICE") != nullptr) {
        FAIL() << "no secret service although ZELKOR_REQUIRE_SECRET_SERVICE is set: " << probe.error().message;
      }
      GTEST_SKIP() << "no secret service reachable (run under scripts/with-secret-service)";
    }
    JobFixture::SetUp();
  }
  void TearDown() override {
    while (platform::system_credential_store().delete_credential(session_credential())) {
    }
  }
  platform::CredentialEntry session_credential() const {
    return store_.real_entry(commands::kSessionService, commands::kSessionUser);
  }
};

// Stands in for the game: leaves a mark beside itself, and nothing else.
constexpr const char* kGame = "#!/bin/sh\n: > \"$(dirname \"$0\")/started\"\n";

TEST_F(Secrets, NoTokenReachesAFileOrAStandardStream) {
  publish({{"bin/game.exe", kGame}, {"data/a.pak", random_bytes(100000, 1)}}, "1.0.0");
  {
    patch::Manifest manifest =
        patch::Manifest::deserialize(common::read_file_text(content() / "live/manifest.json").value()).value();
    manifest.launch.exe = "bin/game.exe";
    serve_manifest(manifest);
  }
  ASSERT_TRUE(update());

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto signed_in = common::block_on(runtime_, commands::login(app_, "alice", "correct horse"));
  const auto first = commands::load_tokens(*app_);
  api_->expire_access_tokens();
  auto played = common::block_on(runtime_, commands::play_game(app_));
  for (int i = 0; i < 2000 && !fs::exists(install_dir() / "bin/started"); ++i) std::this_thread::sleep_for(10ms);
  const auto renewed = commands::load_tokens(*app_);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_OK(signed_in);
  ASSERT_OK(played);
  ASSERT_TRUE(fs::exists(install_dir() / "bin/started"));
  ASSERT_TRUE(first && renewed);
  ASSERT_NE(first->access_token, renewed->access_token);  // the renewal really happened

  const std::vector<std::string> tokens = {first->access_token, first->refresh_token, renewed->access_token,
                                           renewed->refresh_token};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    ASSERT_GE(token.size(), 8u);  // long enough that finding it means something
    EXPECT_EQ(common::read_file_text(app_->app_data_dir().value() / "settings.json").value().find(token),
              std::string::npos);
    EXPECT_EQ(files_containing(app_->app_data_dir().value(), token), std::vector<std::string>{});
    EXPECT_EQ(files_containing(install_dir(), token), std::vector<std::string>{});
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(err.find(token), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(app_->app_data_dir().value() / "session.json"));
}

}  // namespace
}  // namespace zelkor::reliability
