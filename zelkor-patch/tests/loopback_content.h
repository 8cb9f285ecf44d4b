// Builds published by the fixture publisher and served by the loopback
// content server, for the tests of the downloader, the repair sequence and
// the whole update sequence.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/common/http.h"
#include "zelkor/common/runtime.h"
#include "zelkor/devserver/fixtures.h"
#include "zelkor/devserver/server.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"
#include "zelkor/test_support/content.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::zstd_frame;

// Bytes that zstd cannot shrink much and that do not repeat across seeds.
inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

inline std::string zstd_decode(std::string_view frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<no frame>";
  std::string out(static_cast<std::size_t>(size), '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return "<bad frame>";
  out.resize(n);
  return out;
}

inline std::string read(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  return bytes ? *bytes : "<unreadable: " + bytes.error().message() + ">";
}

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_OK(common::write_file(path, bytes));
}

// Every file under the folder (links not followed), relative and "/"-separated.
inline std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::exists(root, ec)) return found;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) found.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// One content server over one object folder; builds published into it share
// their objects like builds on a real content host. The members are
// destroyed server first (waking any stalled request), then the runtime
// (letting chunk tasks left running end), then the folder.
class LoopbackContent {
 public:
  LoopbackContent() {
    devserver::ServerOptions options;
    options.content_root = objects();
    fs::create_directories(objects());
    auto started = devserver::Server::start(options);
    if (!started) {
      ADD_FAILURE() << started.error().message();
      std::abort();
    }
    server_ = std::move(*started);
    // One request before any test sends many at once: cpp-httplib sets up
    // state of its own on the first one, which ThreadSanitizer, blind to the
    // uninstrumented library's guards, would otherwise take for a race.
    auto client = common::http::Client::create("zelkor-test/0.1");
    common::http::Request warm_up;
    warm_up.url = server_->url("/");
    if (client) (void)client->send(warm_up);
    server_->clear_requests();
  }

  devserver::Server& server() { return *server_; }
  common::Runtime& runtime() { return runtime_; }
  fs::path objects() const { return dir_ / "objects"; }
  fs::path install() const { return dir_ / "install"; }
  fs::path staging() const { return dir_ / "install" / ".staging"; }
  fs::path root() const { return dir_.path(); }

  // Publishes files, fixed chunks of `chunk_size` bytes, at the given zstd level.
  devserver::PublishedBuild publish(const std::vector<devserver::SourceFile>& files, std::string version = "1.0.0",
                                    std::uint32_t chunk_size = 4096, int level = 3) {
    devserver::PublishOptions options;
    options.version = version;
    options.build_id = "build-" + version;
    options.chunk_base_url = server_->url("/cdn/");
    options.chunk_size = chunk_size;
    options.chunking = devserver::Chunking::fixed;
    options.zstd_level = level;
    auto build = devserver::publish_files(files, options, objects());
    if (!build) {
      ADD_FAILURE() << build.error().message();
      return {};
    }
    return std::move(*build);
  }

  // The request path of a chunk's object, as faults and records name it.
  std::string object_path(std::string_view id) const { return "/cdn/" + devserver::object_key(id); }

  // Chunk requests the server received, by path.
  std::vector<std::string> chunk_requests() const {
    std::vector<std::string> paths;
    for (const auto& request : server_->requests()) {
      if (request.path.starts_with("/cdn/")) paths.push_back(request.path);
    }
    return paths;
  }

  // Plans the install folder against the manifest, with or without a prior build.
  PatchPlan plan(const Manifest& manifest, const std::optional<Manifest>& prior = std::nullopt) {
    auto planned = plan_patch(install(), staging(), manifest, prior, [](std::string_view) {});
    EXPECT_TRUE(planned) << planned.error().message();
    return planned ? std::move(*planned) : PatchPlan{};
  }

  template <class R>
  auto run(asio::awaitable<R> task) {
    return common::block_on(runtime_, std::move(task));
  }

 private:
  test_support::TempDir dir_;
  common::Runtime runtime_;
  std::unique_ptr<devserver::Server> server_;
};

}  // namespace zelkor::patch::testing_support
