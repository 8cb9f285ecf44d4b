// A test that runs whole update and repair jobs, as the page starts them,
// against builds published on the loopback devserver (PublishedBuildTest):
// a test application handle whose settings name that server as the API and
// an install folder inside the test's own temporary folder. For the test
// programs of the launcher commands and above, which link zelkor-test-job-run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/test_support/published_build.h"
#include "zelkor/test_support/test_app.h"

namespace zelkor::test_support {

class JobRunTest : public PublishedBuildTest {
 protected:
  // `store_suffix` is added to every credential service name (see
  // IsolatedCredentialStore), so that each test program keeps its own.
  explicit JobRunTest(std::string store_suffix) : store_(std::move(store_suffix)) {}

  // PublishedBuildTest's, then the settings: the server, "install", "live".
  void SetUp() override;

  // Points the settings at another install folder.
  void use_install_dir(const fs::path& folder);

  const fs::path& install_dir() const { return install_dir_; }
  fs::path staging_dir() const { return install_dir_ / ".staging"; }

  using PublishedBuildTest::publish;
  // Publishes the files as the live build, in fixed chunks of `chunk_size` bytes.
  devserver::PublishedBuild publish(const std::vector<SourceFile>& files, std::string version,
                                    std::uint32_t chunk_size = 64 * 1024);

  // The jobs, run to their answer on the test's runtime.
  common::Result<std::string> update(std::string channel = "live");
  common::Result<std::string> repair(std::string channel = "live");

  // The install folder holds each file with these bytes.
  void expect_installed(const std::vector<SourceFile>& files) const;
  // The install folder holds the build: verification finds nothing wrong.
  void expect_verified(const patch::Manifest& manifest) const;

  IsolatedCredentialStore store_;
  std::shared_ptr<TestApp> app_ = std::make_shared<TestApp>(runtime_, store_, root_ / "appdata");
  fs::path install_dir_;
};

}  // namespace zelkor::test_support
