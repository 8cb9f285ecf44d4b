// A test with a published build to fetch: the loopback devserver over a
// content folder in the test's own temporary folder, with the account and
// launcher API on it, and builds that the fixture publisher puts into that
// folder: chunk objects under "objects", served at /cdn/objects, and the
// channel's manifest at "live/manifest.json", where the API's channel "live"
// points. For test programs that link zelkor-test-published-build.
//
//   class MyTest : public test_support::PublishedBuildTest {};
//   TEST_F(MyTest, Installs) {
//     const auto build = publish({{"game.exe", "game"}}, fixed_chunks("1.0.0", 4096));
//     ... fetch server_->url() ..., then look at chunk_requests()
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/runtime.h"
#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/fixtures.h"
#include "zelkor/devserver/server.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/test_support/scratch.h"

namespace zelkor::test_support {

namespace fs = std::filesystem;
using devserver::SourceFile;

class PublishedBuildTest : public testing::Test {
 protected:
  // `runtime`: the options of the runtime that the test runs its tasks on.
  explicit PublishedBuildTest(common::Runtime::Options runtime = {}) : runtime_(runtime) {}

  // Starts the server on the content folder and installs the API.
  void SetUp() override;

  fs::path content() const { return root_ / "content"; }

  // Publishes the files (the options' chunk address set to the server's
  // /cdn/objects) and serves the manifest as published as the live build.
  // On failure the test fails and the build is empty.
  devserver::PublishedBuild publish(const std::vector<SourceFile>& files, devserver::PublishOptions options);

  // Serves a manifest, however hostile, as the live build.
  void serve_manifest(const patch::Manifest& manifest);

  // The options of a build cut into fixed chunks of `chunk_size` bytes, its
  // build id "build-" and the version.
  static devserver::PublishOptions fixed_chunks(std::string version, std::uint32_t chunk_size);

  // The chunk objects the server was asked for, as request paths, in order.
  std::vector<std::string> chunk_requests() const;

  // The request path of a chunk's object, as faults and records name it.
  static std::string object_path(std::string_view chunk_id);

  // Destroyed server first (waking any stalled request), then the runtime
  // (letting the tasks left running end), then the folder.
  TempDir root_;
  common::Runtime runtime_;
  std::unique_ptr<devserver::Server> server_;
  std::optional<devserver::AccountApi> api_;
};

}  // namespace zelkor::test_support
