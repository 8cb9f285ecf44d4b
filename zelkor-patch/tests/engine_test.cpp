// The whole update sequence (update_install: plan, download with the apply
// beside, apply) against the loopback content server, as the update job runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "loopback_content.h"
#include "zelkor/patch/download.h"
#include "zelkor/patch/install.h"
#include "zelkor/patch/verify.h"

namespace zelkor::patch {
namespace {

using devserver::Fault;
using devserver::PublishedBuild;
using devserver::SourceFile;
using testing::IsEmpty;
using namespace testing_support;

class EngineTest : public testing::Test {
 protected:
  // The prior manifest as the update reads it: the copy the last apply left.
  std::optional<Manifest> prior() {
    auto text = common::read_file_text(content.install() / ".zelkor-manifest.json");
    if (!text) return std::nullopt;
    auto manifest = Manifest::deserialize(*text);
    return manifest ? std::optional<Manifest>(std::move(*manifest)) : std::nullopt;
  }

  // The update sequence, with the steps it told (the download's return as
  // "returned"), in order.
  common::Result<InstallProgress> install(const Manifest& manifest) {
    steps.clear();
    InstallObserver observer;
    observer.step = [this](InstallStep step, const InstallProgress& progress) {
      static constexpr const char* kNames[] = {"plan", "download", "apply", "done"};
      steps.push_back(kNames[static_cast<int>(step)]);
      if (step == InstallStep::download) bytes_done = progress.bytes_done;
    };
    observer.download_returned = [this]() -> asio::awaitable<void> {
      steps.push_back("returned");
      co_return;
    };
    return content.run(update_install(content.install(), manifest, DownloadControl::create(), std::move(observer)));
  }

  // The update sequence, then the verification of the result.
  VerifyReport update(const Manifest& manifest) {
    auto installed = install(manifest);
    if (!installed) {
      ADD_FAILURE() << installed.error().message();
      return {};
    }
    EXPECT_THAT(steps, testing::ElementsAre("plan", "download", "returned", "apply", "done"));
    // Each distinct chunk once, while the plan counts every occurrence.
    EXPECT_LE(bytes_done->load(), installed->download_bytes);
    EXPECT_EQ(bytes_done->load() > 0, installed->download_bytes > 0);
    return verify_install(content.install(), manifest).value_or(VerifyReport{});
  }

  std::set<std::string> requested() {
    const auto paths = content.chunk_requests();
    return {paths.begin(), paths.end()};
  }

  // Request paths of a plan's chunks whose source is `Source`.
  template <class Source>
  std::set<std::string> planned(const PatchPlan& plan) {
    std::set<std::string> paths;
    for (const FilePlan& file : plan.files) {
      for (const ChunkPlan& chunk : file.chunks) {
        if (chunk.source.is<Source>()) paths.insert(content.object_path(chunk.id));
      }
    }
    return paths;
  }

  LoopbackContent content;
  std::vector<std::string> steps;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done;
};

TEST_F(EngineTest, InstallsABuildThenUpdatesReusingLocalAndCachedChunks) {
  const std::string shared = random_bytes(4096, 9);
  std::vector<SourceFile> files = {
      {"Game.exe", random_bytes(3 * 4096, 1)}, {"data/levels.pak", random_bytes(3 * 4096, 2) + shared},
      {"data/shared.bin", shared + shared},  // one chunk in two files, twice in one
      {"readme.txt", "first build"},           {"empty.dat", ""},
  };
  const PublishedBuild first = content.publish(files);
  ASSERT_EQ(update(first.manifest), (VerifyReport{{}, {}, 5, true}));
  for (const SourceFile& file : files) EXPECT_EQ(read(content.install() / file.path), file.bytes) << file.path;
  EXPECT_EQ(content.chunk_requests().size(), first.object_count);  // the shared chunk once

  // The next build keeps Game.exe, edits the end of levels.pak, drops
  // readme.txt and adds a file made of a chunk of Game.exe and a new one.
  const std::string fresh_tail = random_bytes(4096, 3), fresh_extra = random_bytes(4096, 4);
  files[1].bytes = files[1].bytes.substr(0, 3 * 4096) + fresh_tail;
  files.erase(files.begin() + 3);
  files.push_back({"data/extra.bin", files[0].bytes.substr(4096, 4096) + fresh_extra});
  const PublishedBuild second = content.publish(files, "2.0.0");

  // Without the store's copies, kept chunks come from the installed files;
  // one new chunk was stored by an earlier job that never applied.
  fs::remove_all(content.staging() / "cas");
  const ManifestChunk& stored_early = second.manifest.files.back().chunks[1];
  put(chunk_store_path(content.staging(), stored_early.id).value(),
      read(content.objects() / devserver::object_key(stored_early.id)));
  content.server().clear_requests();

  const PatchPlan plan = content.plan(second.manifest, prior());
  EXPECT_TRUE(plan.files[0].unchanged);
  EXPECT_EQ(planned<ChunkSource::Cached>(plan), std::set<std::string>{content.object_path(stored_early.id)});
  EXPECT_EQ(planned<ChunkSource::Download>(plan),
            std::set<std::string>{content.object_path(second.manifest.files[1].chunks[3].id)});
  EXPECT_EQ(planned<ChunkSource::Local>(plan).size(), 4u);  // 3 of levels.pak, 1 of Game.exe

  ASSERT_EQ(update(second.manifest), (VerifyReport{{}, {}, 5, true}));
  EXPECT_EQ(requested(), planned<ChunkSource::Download>(plan));
  EXPECT_EQ(content.chunk_requests().size(), 1u);
  for (const SourceFile& file : files) EXPECT_EQ(read(content.install() / file.path), file.bytes) << file.path;
  EXPECT_FALSE(fs::exists(content.install() / "readme.txt"));
}

TEST_F(EngineTest, ARunAfterAnInterruptedOneFetchesNothingThatWasStored) {
  const std::vector<SourceFile> files = {{"a.bin", random_bytes(10 * 4096, 1)}, {"b.bin", random_bytes(6 * 4096, 2)}};
  const PublishedBuild build = content.publish(files);
  const ManifestChunk& broken = build.manifest.files[0].chunks[4];
  Fault missing;
  missing.status = 404;
  content.server().set_fault(content.object_path(broken.id), missing);

  // The first run stops at the download; nothing is applied.
  ASSERT_FALSE(install(build.manifest));
  EXPECT_THAT(steps, testing::ElementsAre("plan", "download", "returned"));
  EXPECT_FALSE(fs::exists(content.install() / "a.bin"));
  EXPECT_FALSE(fs::exists(content.install() / ".zelkor-state.json"));
  content.server().clear_faults();

  // Chunk tasks of the failed run may still be finishing: whatever is stored
  // when the next run looks is never fetched again.
  std::set<std::string> stored;
  for (const ManifestFile& file : build.manifest.files) {
    for (const ManifestChunk& chunk : file.chunks) {
      if (chunk_present(chunk_store_path(content.staging(), chunk.id).value(), chunk.stored)) {
        stored.insert(content.object_path(chunk.id));
      }
    }
  }
  EXPECT_FALSE(stored.contains(content.object_path(broken.id)));
  content.server().clear_requests();

  ASSERT_EQ(update(build.manifest), (VerifyReport{{}, {}, 2, true}));
  const std::set<std::string> second_run = requested();
  EXPECT_TRUE(second_run.contains(content.object_path(broken.id)));
  for (const std::string& path : second_run) EXPECT_FALSE(stored.contains(path)) << path;

  // And once installed, a further run finds every file intact and sends nothing.
  content.server().clear_requests();
  ASSERT_EQ(update(build.manifest), (VerifyReport{{}, {}, 2, true}));
  EXPECT_THAT(content.chunk_requests(), IsEmpty());
}

}  // namespace
}  // namespace zelkor::patch
