// Content faults: the content server answers one chunk object badly. Each
// fault ends the update with its own text, leaves no wrong object in the
// chunk store, and the next update against a healthy server completes with
// an install that verifies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "zelkor/common/files.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/download.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/planner.h"
#include "zelkor/test_support/content.h"
#include "zelkor/test_support/test.h"

namespace zelkor::reliability {
namespace {

using test_support::zstd_frame;

using namespace std::chrono_literals;

class ContentFault : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    const std::string pak = random_bytes(5 * 64 * 1024 + 777, 11);
    build_ = publish({{"game.exe", "#!/bin/sh\n"}, {"data/a.pak", pak}}, "2.0.0");
    const patch::ManifestChunk& chunk = build_.manifest.files.at(1).chunks.at(2);
    id_ = chunk.id;
    size_ = chunk.size;
    url_ = patch::chunk_url(build_.manifest, id_).value();
    object_ = common::read_file_bytes(content() / "objects" / devserver::object_key(id_)).value();
    chunk_bytes_ = pak.substr(2 * 64 * 1024, size_);
    ASSERT_EQ(patch::hash_bytes(chunk_bytes_), id_);
  }

  // Every object in the store decodes to its name, and the faulted chunk is not there.
  void expect_store_sound() {
    EXPECT_EQ(bad_store_objects(staging_dir()), std::vector<std::string>{});
    EXPECT_FALSE(patch::chunk_present(patch::chunk_store_path(staging_dir(), id_).value(), object_size()));
  }
  std::uint32_t object_size() const { return static_cast<std::uint32_t>(object_.size()); }

  devserver::PublishedBuild build_;
  std::string id_;
  std::uint32_t size_ = 0;
  std::string url_;
  std::string object_;       // the chunk's object as published
  std::string chunk_bytes_;  // the chunk's bytes
};

devserver::Fault status_fault(int status) {
  devserver::Fault f;
  f.status = status;
  return f;
}
devserver::Fault body_fault(std::string body) {
  devserver::Fault f;
  f.body = std::move(body);
  return f;
}

TEST_F(ContentFault, EndsTheUpdateWithItsTextAndTheNextUpdateCompletes) {
  std::string other_bytes = chunk_bytes_;
  other_bytes[100] ^= 0x01;
  devserver::Fault closed;
  closed.truncate_after = object_.size() / 2;
  const std::string body_error = fmt::format("request or response body error for url ({})", url_);

  struct Case {
    std::string name;
    devserver::Fault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404", status_fault(404), "HTTP error for " + url_},
      {"500", status_fault(500), "HTTP error for " + url_},
      {"a body cut short", body_fault(object_.substr(0, object_.size() / 2)), "zstd decode " + id_},
      {"a connection closed mid-body", closed, body_error},
      {"bytes that are not zstd", body_fault("<html>not a chunk</html>"), "zstd decode " + id_},
      {"a frame of the wrong length", body_fault(zstd_frame(chunk_bytes_.substr(0, size_ - 100))),
       fmt::format("chunk {} size mismatch: got {} expected {}", id_, size_ - 100, size_)},
      {"a frame of the wrong bytes", body_fault(zstd_frame(other_bytes)),
       fmt::format("chunk hash mismatch: expected {} got {}", id_, patch::hash_bytes(other_bytes))},
      // Decoding stops one byte past the chunk's size.
      {"a frame of far more than its size", body_fault(zstd_frame(std::string(64 << 20, 'z'))),
       fmt::format("chunk {} size mismatch: got {} expected {}", id_, size_ + 1, size_)},
      {"an object far larger than any frame of the chunk", body_fault(random_bytes(4 << 20, 5)), body_error},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    use_install_dir(root_ / fmt::format("install-{}", i));
    server_->clear_faults();
    server_->set_fault(object_path(id_), c.fault);

    auto failed = update();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    expect_store_sound();

    server_->clear_faults();
    auto healed = update();
    ASSERT_OK(healed);
    EXPECT_TRUE(healed->starts_with("Installed 2.0.0 (downloaded ")) << *healed;
    expect_verified(build_.manifest);
    EXPECT_EQ(bad_store_objects(staging_dir()), std::vector<std::string>{});
  }
}

// The job's own stall limit is a minute, so the stall is shown on the
// downloader with a short one: a transfer that stops sending ends the
// download, and a later download finishes the store.
TEST_F(ContentFault, AStalledTransferEndsTheDownloadAndALaterOneCompletes) {
  devserver::Fault before_head;
  before_head.stall_before_head = true;
  devserver::Fault mid_body;
  mid_body.stall_after = object_.size() / 3;
  const std::vector<std::pair<devserver::Fault, std::string>> cases = {
      {before_head, "GET " + url_},
      {mid_body, fmt::format("request or response body error for url ({})", url_)},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [fault, error] = cases[i];
    SCOPED_TRACE(error);
    const fs::path install = root_ / fmt::format("stall-{}", i);
    const fs::path staging = install / ".staging";
    auto plan = patch::plan_patch(install, staging, build_.manifest, std::nullopt, [](std::string_view) {});
    ASSERT_OK(plan);
    server_->set_fault(object_path(id_), fault);

    patch::DownloadOptions options;
    options.stall_limit = 3s;  // short, yet long enough for the other chunks on a busy machine
    auto stalled = common::block_on(
        runtime_, patch::download_chunks(options, build_.manifest, *plan, staging, patch::DownloadProgress::create()));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message(), error);
    server_->clear_faults();
    server_->release_stalls();
    EXPECT_EQ(bad_store_objects(staging), std::vector<std::string>{});

    auto done = common::block_on(
        runtime_, patch::download_chunks(options, build_.manifest, *plan, staging, patch::DownloadProgress::create()));
    ASSERT_OK(done);
    EXPECT_EQ(bad_store_objects(staging), std::vector<std::string>{});
    EXPECT_EQ(store_object_count(staging), build_.object_count);
  }
}

}  // namespace
}  // namespace zelkor::reliability
