/*
 * Tests plan_patch, which compares a manifest with an install folder and decides, for each file,
 * whether it is already correct and where each chunk's bytes come from. A chunk can be intact in
 * place, held in the staging chunk store, found as a byte range of a prior build's file, or
 * downloaded. The helpers write manifest files that really exist on disk, place store entries of a
 * chosen length, and render each source as a short string relative to the root so plans compare as
 * lists. The cases fix the precedence of sources, the byte totals, the checks made before a file
 * or range is used, progress reporting, refusals, and that planning writes nothing.
 */
#include "zelkor/patch/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "zelkor/common/files.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"
#include "zelkor/test_support/content.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

using common::write_file;
using test_support::TempDir;
using testing::ElementsAre;

ManifestChunk chunk(std::string id, std::uint32_t size, std::uint32_t stored) {
  return ManifestChunk{std::move(id), size, stored};
}

ManifestFile file(std::string path, std::uint64_t size, std::string hash, std::vector<ManifestChunk> chunks) {
  return ManifestFile{std::move(path), size, std::move(hash), std::move(chunks)};
}

using test_support::manifest_of;

// A manifest file whose content is on disk: one chunk per piece of `content`.
ManifestFile installed(const fs::path& root, const std::string& path, const std::vector<std::string>& pieces) {
  // Each piece becomes one chunk whose id is the hash of its bytes and whose stored size is 7, so
  // each fetched chunk of an installed file adds 7 to download_bytes.
  std::string content;
  std::vector<ManifestChunk> chunks;
  for (const std::string& piece : pieces) {
    content += piece;
    chunks.push_back(chunk(hash_bytes(piece), static_cast<std::uint32_t>(piece.size()), 7));
  }
  fs::create_directories((root / path).parent_path());
  EXPECT_OK(write_file(root / path, content));
  // Size and hash are those of the joined content, so the file counts as unchanged unless a test
  // edits the returned record.
  return file(path, content.size(), hash_bytes(content), std::move(chunks));
}

// Paths of cached and local sources are made relative to root, and a local source adds its offset,
// e.g. "local A@10".
std::string describe(const ChunkSource& source, const fs::path& root) {
  return std::visit(
      [&](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ChunkSource::Intact>) return "intact";
        if constexpr (std::is_same_v<S, ChunkSource::Download>) return "download";
        if constexpr (std::is_same_v<S, ChunkSource::Cached>) return "cached " + fs::relative(s.path, root).string();
        if constexpr (std::is_same_v<S, ChunkSource::Local>)
          return "local " + fs::relative(s.path, root).string() + "@" + std::to_string(s.offset);
      },
      source.kind);
}

std::vector<std::string> sources(const FilePlan& plan, const fs::path& root) {
  std::vector<std::string> out;
  for (const ChunkPlan& c : plan.chunks) out.push_back(describe(c.source, root));
  return out;
}

// The content is not a real frame, yet an entry of matching length is enough for the planner to
// choose it, as the store-precedence test shows.
void store_chunk(const fs::path& staging, const std::string& id, std::size_t length) {
  fs::path path = chunk_store_path(staging, id).value();
  fs::create_directories(path.parent_path());
  ASSERT_OK(write_file(path, std::string(length, 'z')));
}

// Stages inside the install root and ignores progress.
Result<PatchPlan> plan(const fs::path& root, const Manifest& manifest, const std::optional<Manifest>& prior = {}) {
  return plan_patch(root, root / ".staging", manifest, prior, [](std::string_view) {});
}

TEST(Planner, FirstLocationOfAnIdWinsAndOffsetsCountEveryChunk) {
  TempDir root;
  // Prior file A = p q p, B = q: p -> (A, 0), q -> (A, 10); the second p moves the offset to 40.
  std::string p(10, 'p'), q(20, 'q'), s(5, 's');
  ManifestFile a = installed(root.path(), "A", {p, q, p, s});
  ManifestFile b = installed(root.path(), "dir/B", {q});
  Manifest prior = manifest_of({a, b});

  // X asks for q, p, s and one new chunk: q is found at A@10, not in B, because the first location
  // wins; s lies after p q p at 10+20+10 = 40. The local total is 20+10+5 and only the new chunk's
  // stored 3 bytes are downloaded.
  ManifestFile x = file("X", 99, "b3:none", {a.chunks[1], a.chunks[0], a.chunks[3], chunk("b3:new", 4, 3)});
  auto result = plan(root.path(), manifest_of({x}), prior);
  ASSERT_OK(result);
  EXPECT_THAT(sources(result->files[0], root.path()), ElementsAre("local A@10", "local A@0", "local A@40", "download"));
  EXPECT_EQ(result->local_bytes, 20u + 10u + 5u);
  EXPECT_EQ(result->download_bytes, 3u);
}

TEST(Planner, ChunkStoreBeatsPriorFilesOnlyWhenTheStoredLengthMatches) {
  TempDir root;
  std::string p(10, 'p'), q(20, 'q');
  ManifestFile a = installed(root.path(), "A", {p, q});
  // Both chunks are in the store, but q's stored file has the wrong length.
  store_chunk(root / ".staging", a.chunks[0].id, a.chunks[0].stored);
  store_chunk(root / ".staging", a.chunks[1].id, a.chunks[1].stored + 1);

  ManifestFile changed = a;
  changed.hash = "b3:changed";
  auto result = plan(root.path(), manifest_of({changed}), manifest_of({a}));
  ASSERT_TRUE(result);
  // A store entry lives at .staging/cas/, then the first two and next two hex digits after "b3:",
  // then the full hex plus .zst. Chunk 0's entry wins over its range in A, while chunk 1's entry,
  // one byte too long, gives way to A@10.
  std::string hex = a.chunks[0].id.substr(3);
  EXPECT_THAT(sources(result->files[0], root.path()),
              ElementsAre("cached .staging/cas/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex + ".zst",
                          "local A@10"));
  EXPECT_EQ(result->local_bytes, 30u);
  EXPECT_EQ(result->download_bytes, 0u);
}

// Without a prior manifest no file range is a source but the store still is: chunk 1 is cached and
// chunk 0 downloads, though A on disk holds both.
TEST(Planner, WithoutAPriorManifestNothingIsLocal) {
  TempDir root;
  ManifestFile a = installed(root.path(), "A", {"aaaa", "bbbb"});
  store_chunk(root / ".staging", a.chunks[1].id, a.chunks[1].stored);
  a.hash = "b3:other";  // the installed copy no longer matches
  auto result = plan(root.path(), manifest_of({a}));
  ASSERT_TRUE(result);
  EXPECT_EQ(describe(result->files[0].chunks[0].source, root.path()), "download");
  EXPECT_TRUE(result->files[0].chunks[1].source.is<ChunkSource::Cached>());
}

TEST(Planner, PriorFilesThatAreGoneOrFoldersOrInvalidGiveNoLocations) {
  TempDir top;
  fs::path root = top / "install";
  fs::create_directories(root / "folder");
  ASSERT_OK(write_file(top / "outside", "oooo"));
  // Each prior entry fails differently: gone is absent, folder is a directory, and ../outside
  // leaves the install root though a file exists there; none yields a location, so all three
  // chunks download.
  Manifest prior =
      manifest_of({file("gone", 4, "h", {chunk("b3:g", 4, 4)}), file("folder", 4, "h", {chunk("b3:f", 4, 4)}),
                   file("../outside", 4, "h", {chunk("b3:o", 4, 4)})});

  ManifestFile wanted = file("new", 12, "h", {chunk("b3:g", 4, 4), chunk("b3:f", 4, 4), chunk("b3:o", 4, 4)});
  auto result = plan(root, manifest_of({wanted}), prior);
  ASSERT_TRUE(result);
  EXPECT_THAT(sources(result->files[0], root), ElementsAre("download", "download", "download"));
}

TEST(Planner, UnchangedFilesNeedTheLengthAndTheExactHash) {
  TempDir root;
  ManifestFile same = installed(root.path(), "same", {"hello ", "world"});
  ManifestFile upper = installed(root.path(), "upper", {"abc"});
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ManifestFile empty = installed(root.path(), "empty", {});
  ManifestFile empty_wrong = installed(root.path(), "empty2", {});
  // Same length as expected but the hash of other content, so only the hash check can tell it
  // apart.
  empty_wrong.hash = hash_bytes("x");

  auto result = plan(root.path(), manifest_of({same, upper, empty, empty_wrong}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->files[0].unchanged);
  EXPECT_THAT(sources(result->files[0], root.path()), ElementsAre("intact", "intact"));
  EXPECT_EQ(result->files[0].chunks[1].id, same.chunks[1].id);
  EXPECT_FALSE(result->files[1].unchanged);  // hash compared case-sensitively
  EXPECT_TRUE(result->files[2].unchanged);
  EXPECT_FALSE(result->files[3].unchanged);
  // Chunks of unchanged files add nothing to the totals.
  EXPECT_EQ(result->local_bytes, 0u);
  // The 7 is upper's single chunk; empty2 is changed but has no chunks, so it adds nothing.
  EXPECT_EQ(result->download_bytes, 7u);
}

TEST(Planner, AFileOfAnotherLengthIsNeverOpened) {
  TempDir root;
  ASSERT_OK(write_file(root / "big", std::string(1000, 'x')));
  ASSERT_OK(write_file(root / "fit", std::string(3, 'x')));
  int fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Watches record open and read events on both files; a size mismatch must settle big as changed
  // without opening it, while fit is opened to be hashed.
  ASSERT_GE(inotify_add_watch(fd, (root / "big").c_str(), IN_OPEN | IN_ACCESS), 0);
  int fit_watch = inotify_add_watch(fd, (root / "fit").c_str(), IN_OPEN | IN_ACCESS);

  auto result = plan(root.path(), manifest_of({file("big", 999, "h", {}), file("fit", 3, "h", {})}));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->files[0].unchanged);

  std::map<int, int> events;  // watch descriptor -> count
  alignas(inotify_event) char buffer[4096];
  // The nonblocking descriptor lets the loop drain every queued event and stop once none are left;
  // each record is a header followed by len bytes of name, which the stride skips.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      ++events[reinterpret_cast<inotify_event*>(p)->wd];
    }
  }
  close(fd);
  EXPECT_EQ(events.size(), 1u) << "only the file of the right length is read";
  EXPECT_GT(events[fit_watch], 0);
}

TEST(Planner, TotalsCountEveryOccurrence) {
  TempDir root;
  ManifestChunk shared = chunk("b3:shared", 100, 40);
  // shared appears three times at 40 stored bytes each, plus 1 for x, so 121: totals count each
  // occurrence, and the later use in b is still a download.
  auto result =
      plan(root.path(),
           manifest_of({file("a", 300, "h", {shared, shared, chunk("b3:x", 100, 1)}), file("b", 100, "h", {shared})}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->download_bytes, 40u * 3 + 1);
  EXPECT_EQ(result->files[1].chunks[0].source.is<ChunkSource::Download>(), true);
}

TEST(Planner, ProgressIsCalledOncePerFileBeforeItIsExamined) {
  TempDir root;
  ManifestFile same = installed(root.path(), "same", {"x"});
  std::vector<std::string> seen;
  Manifest m = manifest_of({same, file("a/b", 1, "h", {}), file("../bad", 1, "h", {}), file("never", 1, "h", {})});
  auto result = plan_patch(root.path(), root / ".staging", m, std::nullopt,
                           [&](std::string_view path) { seen.emplace_back(path); });
  ASSERT_FALSE(result);
  // Each path is reported before it is checked, so ../bad is reported and then planning stops with
  // its validation error, and never is not reported.
  EXPECT_THAT(seen, ElementsAre("same", "a/b", "../bad"));
  EXPECT_EQ(result.error().message(), validate_manifest_path("../bad").error().message());
}

TEST(Planner, RefusedIdsEndPlanningButOnlyForChangedFiles) {
  TempDir root;
  ManifestFile same = installed(root.path(), "same", {"x"});
  same.chunks[0].id = "b3:../../evil";  // never looked at: the file is intact
  auto ok = plan(root.path(), manifest_of({same}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->files[0].unchanged);

  // A changed file's chunk id is turned into a store path, and an id that chunk_store_path refuses
  // ends planning with that same error.
  auto refused = plan(root.path(), manifest_of({file("changed", 1, "h", {chunk("b3:a/b", 1, 1)})}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), chunk_store_path(root / ".staging", "b3:a/b").error().message());
}

TEST(Planner, EmptyManifestAndNoWrites) {
  TempDir root;
  ManifestFile a = installed(root.path(), "A", {"abc"});
  // Planning only reads: the entry count under the root is the same after planning a changed file
  // and a file in new folders, and no staging folder appears.
  auto before = std::distance(fs::recursive_directory_iterator(root.path()), fs::recursive_directory_iterator());
  auto empty = plan(root.path(), manifest_of({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  EXPECT_EQ(empty->download_bytes + empty->local_bytes, 0u);
  a.hash = "b3:changed";
  ASSERT_TRUE(plan(root.path(), manifest_of({a, file("new/deep/file", 3, "h", {chunk("b3:n", 3, 3)})})));
  auto after = std::distance(fs::recursive_directory_iterator(root.path()), fs::recursive_directory_iterator());
  EXPECT_EQ(before, after);
  EXPECT_FALSE(fs::exists(root / ".staging"));
}

// A prior file that no longer holds what the prior manifest says is no
// source: its chunks are fetched, and the totals say so.
TEST(Planner, LocalChunksAreTakenOnlyWhenTheirBytesHashToTheirId) {
  // A is laid out as p, q, r at offsets 0, 1000 and 3000.
  const std::string p(1000, 'p'), q(2000, 'q'), r(1500, 'r');
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
    std::vector<std::string> expected;  // the sources of the new file's chunks p, q, r
  };
  // Cutting A to 3100 bytes leaves r's range short. Writing q + p + r puts q's bytes where p is
  // expected and mixes the middle range, while r still sits at 3000.
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, {"local A@0", "local A@1000", "local A@3000"}},
      {"cut short inside r",
       [&](const fs::path& f) { fs::resize_file(f, 3100); },
       {"local A@0", "local A@1000", "download"}},
      {"one byte of q changed",
       [&](const fs::path& f) { ASSERT_OK(write_file(f, p + "x" + q.substr(1) + r)); },
       {"local A@0", "download", "local A@3000"}},
      {"replaced by a file of another build",
       [&](const fs::path& f) { ASSERT_OK(write_file(f, q + p + r)); },
       {"download", "download", "local A@3000"}},
      {"gone", [](const fs::path& f) { fs::remove(f); }, {"download", "download", "download"}},
      {"unreadable: a folder",
       [](const fs::path& f) { fs::remove(f), fs::create_directories(f / "x"); },
       {"download", "download", "download"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ManifestFile a = installed(root.path(), "A", {p, q, r});
    c.damage(root / "A");
    // B has another hash but the same chunks, so every chunk is looked for in A's recorded ranges.
    ManifestFile b = file("B", 4500, "b3:other", a.chunks);
    auto result = plan(root.path(), manifest_of({b}), manifest_of({a}));
    ASSERT_OK(result);
    EXPECT_EQ(sources(result->files[0], root.path()), c.expected);
    std::uint64_t local = 0, download = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      (c.expected[k] == "download" ? download : local) += c.expected[k] == "download" ? 7 : b.chunks[k].size;
    }
    EXPECT_EQ(result->local_bytes, local);
    EXPECT_EQ(result->download_bytes, download);
  }
}

TEST(Planner, AManifestListingOnePathTwiceIsRefused) {
  const struct {
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {{"x.pak", "y.pak", "x.pak"}, "duplicate path x.pak in manifest"},
      {{"d/x.pak", "d//x.pak"}, "duplicate path d//x.pak in manifest"},
      {{"d/x.pak", "d/./x.pak"}, "duplicate path d/./x.pak in manifest"},
      {{"a\\b", "a\\b"}, "duplicate path a\\b in manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.paths));
    TempDir root;
    std::vector<ManifestFile> files;
    for (const std::string& path : c.paths) files.push_back(file(path, 1, "b3:x", {chunk("b3:x", 1, 1)}));
    auto result = plan(root.path(), manifest_of(files));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  TempDir root;
  // A path that only extends another's name, like d/x.pak2, is no duplicate.
  EXPECT_TRUE(plan(root.path(), manifest_of({file("d/x.pak", 1, "b3:x", {}), file("d/x.pak2", 1, "b3:x", {})})));
}

}  // namespace
}  // namespace zelkor::patch
