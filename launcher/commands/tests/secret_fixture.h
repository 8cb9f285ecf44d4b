// The fixture of tests that keep a session in the real Secret Service. Each
// test's credential has a service name of its own (see
// test_support::IsolatedCredentialStore), and is removed afterwards.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "zelkor/commands/session.h"
#include "zelkor/common/files.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"
#include "zelkor/test_support/test_app.h"

namespace zelkor::commands {

class SecretSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    auto probe = platform::system_credential_store().read_secret(real_entry());
    if (!probe && probe.error().kind == platform::CredentialErrorKind::no_storage_access) {
      if (std::getenv("ZELKOR_REQUIRE_SECRET_SERVICE") != nullptr) {
        FAIL() << "no secret service although ZELKOR_REQUIRE_SECRET_SERVICE is set: " << probe.error().message;
      }
      GTEST_SKIP() << "no secret service reachable (run under scripts/with-secret-service): " << probe.error().message;
    }
  }
  void TearDown() override {
    while (platform::system_credential_store().delete_credential(real_entry())) {
    }
  }

  // The credential the system store really holds for the session.
  platform::CredentialEntry real_entry() const { return store_.real_entry(kSessionService, kSessionUser); }
  // Its secret, or "(none)".
  std::string stored_secret() const {
    auto secret = platform::system_credential_store().read_secret(real_entry());
    return secret ? *secret : "(none)";
  }
  void store_secret(const std::string& text) {
    ASSERT_TRUE(platform::system_credential_store().set_secret(real_entry(), text));
  }
  void write_session_file(const std::string& text) {
    ASSERT_OK(common::create_dirs(app_data_));
    ASSERT_OK(common::write_file(session_file_, text));
  }

  test_support::TempDir temp_;
  fs::path app_data_ = temp_ / "roaming" / "gg.zelkor.launcher";
  fs::path session_file_ = app_data_ / "session.json";
  test_support::IsolatedCredentialStore store_{
      fmt::format("-test-{}-{}", ::getpid(), testing::UnitTest::GetInstance()->current_test_info()->name())};
  common::Runtime runtime_{common::Runtime::Options{2, 4}};
  std::shared_ptr<test_support::TestApp> app_ = std::make_shared<test_support::TestApp>(runtime_, store_, app_data_);
};

}  // namespace zelkor::commands
