// The whole update sequence (plan, download, apply) against the loopback
// content server, as the update job runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "loopback_content.h"
#include "zelkor/patch/apply.h"
#include "zelkor/patch/download.h"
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

  common::Status download(const Manifest& manifest, const PatchPlan& plan) {
    return content.run(download_chunks(DownloadOptions{12, DownloadControl::create()}, manifest, plan,
                                       content.staging(), DownloadProgress::create()));
  }

  // Plan, download and apply with pruning, then the verification of the result.
  VerifyReport update(const Manifest& manifest) {
    const PatchPlan plan = content.plan(manifest, prior());
    if (auto downloaded = download(manifest, plan); !downloaded) {
      ADD_FAILURE() << downloaded.error().message();
      return {};
    }
    if (auto applied = apply_plan(content.install(), content.staging(), manifest, plan, Prune::yes, [](std::string_view) {});
        !applied) {
      ADD_FAILURE() << applied.error().message();
      return {};
    }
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
  const PatchPlan first_plan = content.plan(build.manifest);
  ASSERT_FALSE(download(build.manifest, first_plan));
  EXPECT_FALSE(fs::exists(content.install() / "a.bin"));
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
