/*
 * Fixture that runs a dev server over a content folder and publishes builds into it. SetUp starts
 * the server and installs the account API on it. publish writes chunk objects to objects/ and the
 * manifest to live/manifest.json. serve_manifest overwrites that manifest with any one a test
 * builds itself.
 */
#include "zelkor/test_support/published_build.h"

#include <utility>

#include "zelkor/common/files.h"

namespace zelkor::test_support {

void PublishedBuildTest::SetUp() {
  devserver::ServerOptions options;
  options.content_root = content();
  // The content folder must exist before the server is started over it.
  ASSERT_TRUE(common::create_dirs(options.content_root));
  auto server = devserver::Server::start(options);
  ASSERT_TRUE(server) << server.error().message();
  server_ = std::move(*server);
  api_.emplace(devserver::AccountApi::install(*server_));
}

devserver::PublishedBuild PublishedBuildTest::publish(const std::vector<SourceFile>& files,
                                                      devserver::PublishOptions options) {
  // Chunk URLs in the manifest point back at this server's object route, the same route
  // object_path builds.
  options.chunk_base_url = server_->url("/cdn/objects");
  auto build = devserver::publish_files(files, options, content() / "objects");
  if (!build) {
    ADD_FAILURE() << build.error().message();
    // The failure is recorded but is not fatal, so the caller gets an empty build and carries on.
    return {};
  }
  EXPECT_TRUE(devserver::write_manifest(*build, content() / "live/manifest.json"));
  return std::move(*build);
}

void PublishedBuildTest::serve_manifest(const patch::Manifest& manifest) {
  ASSERT_TRUE(common::create_dirs(content() / "live"));
  ASSERT_TRUE(common::write_file(content() / "live/manifest.json", manifest.serialize_pretty()));
}

devserver::PublishOptions PublishedBuildTest::fixed_chunks(std::string version, std::uint32_t chunk_size) {
  devserver::PublishOptions options;
  // build_id is formed before version is moved from: "2.0.0" gives "build-2.0.0".
  options.build_id = "build-" + version;
  options.version = std::move(version);
  options.chunking = devserver::Chunking::fixed;
  options.chunk_size = chunk_size;
  return options;
}

std::vector<std::string> PublishedBuildTest::chunk_requests() const {
  std::vector<std::string> paths;
  for (const auto& request : server_->requests())
    if (request.path.ends_with(".zst")) paths.push_back(request.path);
  return paths;
}

std::string PublishedBuildTest::object_path(std::string_view chunk_id) {
  return "/cdn/objects/" + devserver::object_key(chunk_id);
}

}  // namespace zelkor::test_support
