// A fixture that runs whole update and repair jobs, as the page starts them,
// against the loopback devserver: the account and launcher API, the content
// folder with the published builds, and a test application handle whose
// settings name an install folder inside the test's own temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "zelkor/commands/settings.h"
#include "zelkor/commands/update_job.h"
#include "zelkor/common/files.h"
#include "zelkor/common/runtime.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/fixtures.h"
#include "zelkor/devserver/server.h"
#include "zelkor/patch/verify.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test_app.h"

namespace zelkor::reliability {

using devserver::SourceFile;

class JobFixture : public testing::Test {
 protected:
  void SetUp() override {
    devserver::ServerOptions options;
    options.content_root = root_ / "content";
    ASSERT_TRUE(common::create_dirs(options.content_root));
    auto server = devserver::Server::start(options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    api_.emplace(devserver::AccountApi::install(*server_));
    use_install_dir(root_ / "install");
  }

  // Points the settings at another install folder.
  void use_install_dir(const fs::path& folder) {
    install_dir_ = folder;
    ASSERT_TRUE(commands::save_settings(*app_, {server_->url(), install_dir_.string(), "live"}));
  }

  const fs::path& install_dir() const { return install_dir_; }
  fs::path staging_dir() const { return install_dir_ / ".staging"; }
  fs::path content() const { return root_ / "content"; }

  // Publishes the files as the channel's build: objects under /cdn/objects,
  // the manifest at /live/manifest.json.
  devserver::PublishedBuild publish(const std::vector<SourceFile>& files, std::string version,
                                    std::uint32_t chunk_size = 64 * 1024) {
    devserver::PublishOptions options;
    options.version = std::move(version);
    options.build_id = "build-" + options.version;
    options.chunk_base_url = server_->url("/cdn/objects");
    options.chunking = devserver::Chunking::fixed;
    options.chunk_size = chunk_size;
    auto build = devserver::publish_files(files, options, content() / "objects");
    EXPECT_TRUE(build) << build.error().message();
    serve_manifest(build->manifest);
    return *build;
  }

  // Serves a manifest, however hostile, as the channel's build.
  void serve_manifest(const patch::Manifest& manifest) {
    ASSERT_TRUE(common::create_dirs(content() / "live"));
    ASSERT_TRUE(common::write_file(content() / "live/manifest.json", manifest.serialize_pretty()));
  }

  common::Result<std::string> update() { return common::block_on(runtime_, commands::update_game(app_, "live")); }
  common::Result<std::string> repair() { return common::block_on(runtime_, commands::repair_game(app_, "live")); }

  // The install folder holds the build: verification finds nothing wrong.
  void expect_verified(const patch::Manifest& manifest) {
    auto report = patch::verify_install(install_dir_, manifest);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->ok) << "missing " << testing::PrintToString(report->missing) << " mismatched "
                            << testing::PrintToString(report->mismatched);
    EXPECT_EQ(report->examined, manifest.files.size());
  }

  // How many chunk objects the server was asked for.
  std::size_t chunk_requests() const {
    std::size_t n = 0;
    for (const auto& request : server_->requests())
      if (request.path.ends_with(".zst")) ++n;
    return n;
  }

  std::string object_path(const std::string& id) const { return "/cdn/objects/" + devserver::object_key(id); }

  test_support::TempDir root_;
  common::Runtime runtime_;
  test_support::IsolatedCredentialStore store_{"-reliability-" + std::to_string(::getpid())};
  std::shared_ptr<test_support::TestApp> app_ =
      std::make_shared<test_support::TestApp>(runtime_, store_, root_ / "appdata");
  std::unique_ptr<devserver::Server> server_;
  std::optional<devserver::AccountApi> api_;
  fs::path install_dir_;
};

}  // namespace zelkor::reliability
