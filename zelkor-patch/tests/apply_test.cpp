/*
 * Tests of apply_plan, from the first install to pruning, failure texts and installing beside a
 * download. Each case first lays a prior build on disk (its files plus the pretty manifest copy)
 * and stores zstd frames of the pieces it needs in the chunk store under the staging folder. Only
 * then does it plan, because plan_for reads that copy and the planner looks at the disk.
 * apply_plan then runs, and the checks read back the installed files, the state file, the manifest
 * copy and what is left under the staging folder. Faults come in three ways: as missing chunks, as
 * things of the player's on disk, or through a FaultyFileSystem made current for one scope.
 */
#include "zelkor/patch/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "apply_internal.h"
#include "prune_internal.h"
#include "zelkor/common/files.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install_state.h"
#include "zelkor/test_support/content.h"
#include "zelkor/test_support/faulty_file_system.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

using test_support::TempDir;
using test_support::zstd_frame;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// The bytes of a file made of `pieces`; no pieces gives an empty text, which is how the "empty"
// file gets its content.
std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

// A manifest file whose chunks are `pieces`, in order.
ManifestFile file_of(std::string path, const std::vector<std::string>& pieces) {
  // Size starts at 0 and grows by each piece's length. Each chunk records its piece's hash, raw
  // length and the length of its zstd frame, the same numbers plan_chunk uses, so manifest and
  // hand-made plans agree.
  ManifestFile file{std::move(path), 0, hash_bytes(joined(pieces)), {}};
  for (const std::string& piece : pieces) {
    file.chunks.push_back(ManifestChunk{hash_bytes(piece), static_cast<std::uint32_t>(piece.size()),
                                        static_cast<std::uint32_t>(zstd_frame(piece).size())});
    file.size += piece.size();
  }
  return file;
}

// The builds here are version 2.0.0 unless a case says otherwise.
Manifest manifest_of(std::vector<ManifestFile> files, std::string version = "2.0.0") {
  // The default version feeds the expected state, for example the build name "build-2.0.0" checked
  // after an install.
  return test_support::manifest_of(std::move(files), std::move(version));
}

std::string read(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  // A failed read yields a marker holding the error text rather than failing, so an EXPECT_EQ on a
  // missing file still runs and prints why.
  return bytes ? *bytes : "<unreadable: " + bytes.error().message() + ">";
}

void put(const fs::path& path, std::string_view bytes) {
  // Parent folders are made first, so any relative path can be written in one call. The ASSERT_OK
  // ends only this helper, not the calling test.
  fs::create_directories(path.parent_path());
  ASSERT_OK(common::write_file(path, bytes));
}

ChunkPlan plan_chunk(std::string_view piece, ChunkSource source) {
  // Sizes are computed as in file_of, so a plan built by hand matches a manifest built by file_of.
  return ChunkPlan{hash_bytes(piece), std::move(source), static_cast<std::uint32_t>(piece.size()),
                   static_cast<std::uint32_t>(zstd_frame(piece).size())};
}

FilePlan changed(const ManifestFile& file, std::vector<ChunkPlan> chunks) {
  // The final false marks the file as one to rebuild, never an unchanged one.
  return FilePlan{file.path, file.hash, std::move(chunks), file.size, false};
}

// The staging folder lies inside the install folder, so it shows among the install folder's
// entries and pruning must leave it alone.
class ApplyTest : public testing::Test {
 protected:
  // Stores each piece's zstd frame in the chunk store.
  void store(const std::vector<std::string>& pieces) {
    // The store path is dereferenced unchecked: ids made by hash_bytes are taken to be ones the
    // store accepts.
    for (const std::string& piece : pieces) put(*chunk_store_path(staging, hash_bytes(piece)), zstd_frame(piece));
  }

  // Puts a build on disk as an earlier apply would have left it.
  void install_prior(const Manifest& prior, const std::map<std::string, std::vector<std::string>>& content) {
    // `content` may hold files the prior manifest does not list; pruning cases use that for the
    // player's own files.
    for (const auto& [path, pieces] : content) put(install / path, joined(pieces));
    // The copy is written pretty, the form apply_plan itself leaves, which later cases compare
    // against.
    put(install / ".zelkor-manifest.json", prior.serialize_pretty());
  }

  PatchPlan plan_for(const Manifest& m) {
    // An absent or unparseable copy plans as if nothing were installed before, like a fresh
    // install.
    std::optional<Manifest> prior;
    if (auto text = common::read_file_text(install / ".zelkor-manifest.json")) {
      if (auto parsed = Manifest::deserialize(*text)) prior = std::move(*parsed);
    }
    auto plan = plan_patch(install, staging, m, prior, {});
    // On failure the error is recorded and an empty plan returned, so the case goes on and shows
    // its later mismatches too.
    EXPECT_OK(plan);
    return plan ? *plan : PatchPlan{};
  }

  TempDir tmp;
  fs::path install = tmp / "game";
  fs::path staging = install / ".staging";
};

TEST_F(ApplyTest, InstallsFromTheStoreAndRecordsTheBuild) {
  // 3000 bytes of one letter, used once in Game.exe and twice in the pak: three uses of one stored
  // chunk.
  const std::string shared(3000, 's');
  const std::vector<std::string> exe = {"MZ-header", shared};
  const std::vector<std::string> pak = {shared, "pak-body", shared};  // shared twice here and once in exe
  store({"MZ-header", shared, "pak-body"});
  const Manifest m = manifest_of({file_of("Game.exe", exe), file_of("data/pak/one.pak", pak), file_of("empty", {})});
  const PatchPlan plan = plan_for(m);
  // The pak's third chunk, the shared piece, must come from the store as Cached, not as another
  // download.
  ASSERT_TRUE(plan.files[1].chunks[2].source.is<ChunkSource::Cached>());

  std::vector<std::string> progress;
  ASSERT_OK(apply_plan(install, staging, m, plan, Prune::yes, [&](std::string_view p) { progress.emplace_back(p); }));

  // Progress names each manifest file once, in manifest order, the empty file included.
  EXPECT_THAT(progress, ElementsAre("Game.exe", "data/pak/one.pak", "empty"));
  EXPECT_EQ(read(install / "Game.exe"), joined(exe));
  EXPECT_EQ(read(install / "data/pak/one.pak"), joined(pak));
  EXPECT_EQ(read(install / "empty"), "");
  // The state file records the hash of the compact serialization, while the copy on disk is the
  // pretty one.
  EXPECT_EQ(*read_install_state(install / ".zelkor-state.json"),
            (InstallState{"live", "2.0.0", "build-2.0.0", hash_bytes(m.serialize())}));
  EXPECT_EQ(read(install / ".zelkor-manifest.json"), m.serialize_pretty());
  // The staged files folder is gone after a success, yet each store object stays for later runs.
  EXPECT_FALSE(fs::exists(staging / "files"));
  for (const std::string& piece : std::vector<std::string>{"MZ-header", shared, "pak-body"}) {
    EXPECT_TRUE(common::is_existing_file(*chunk_store_path(staging, hash_bytes(piece))));
  }
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(install)) top.insert(entry.path().filename());
  // A std::set sorts by bytes, so the dot names come first, and nothing but these six entries may
  // remain.
  EXPECT_THAT(top, ElementsAre(".staging", ".zelkor-manifest.json", ".zelkor-state.json", "Game.exe", "data", "empty"));

  // Everything in place: the next apply installs nothing but still reports
  // every file and rewrites the state files.
  put(install / ".zelkor-state.json", "damaged");
  const PatchPlan again = plan_for(m);
  ASSERT_TRUE(again.files[0].unchanged && again.files[1].unchanged && again.files[2].unchanged);
  progress.clear();
  ASSERT_OK(apply_plan(install, staging, m, again, Prune::yes, [&](std::string_view p) { progress.emplace_back(p); }));
  // Unchanged files are still reported, three here, one per manifest file.
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_TRUE(read_install_state(install / ".zelkor-state.json"));
}

TEST_F(ApplyTest, StateFilesAreReplacedWholeNotRewrittenInPlace) {
  store({"x"});
  const Manifest m = manifest_of({file_of("x", {"x"})});
  put(install / ".zelkor-state.json", "old state");
  put(install / ".zelkor-manifest.json", "old copy");
  // Hard links see any write into the old files' own storage.
  fs::create_hard_link(install / ".zelkor-state.json", tmp / "state.link");
  fs::create_hard_link(install / ".zelkor-manifest.json", tmp / "copy.link");

  ASSERT_OK(apply_plan(install, staging, m, plan_for(m), Prune::yes, {}));
  EXPECT_EQ(read(tmp / "state.link"), "old state");
  EXPECT_EQ(read(tmp / "copy.link"), "old copy");
  EXPECT_EQ(read(install / ".zelkor-manifest.json"), m.serialize_pretty());
}

TEST_F(ApplyTest, LocalChunksReadThePreviousBuildEvenFromFilesReplacedInThisRun) {
  // Lengths chosen so the offsets are plain: in a.bin, p is bytes 0–1999, q starts at 2000 and r
  // at 2000 + 1500 = 3500.
  const std::string p(2000, 'p'), q(1500, 'q'), r(1000, 'r'), s(500, 's'), t(700, 't');
  const Manifest v1 = manifest_of({file_of("a.bin", {p, q, r}), file_of("c.bin", {t}), file_of("b.bin", {s})}, "1.0.0");
  install_prior(v1, {{"a.bin", {p, q, r}}, {"c.bin", {t}}, {"b.bin", {s}}});
  store({"NEW", "NEW2"});
  // a.bin keeps p and r from its own installed copy; c.bin is replaced
  // without being read; b.bin then takes q from a.bin and t from c.bin.
  const Manifest v2 =
      manifest_of({file_of("a.bin", {p, "NEW", r}), file_of("c.bin", {"NEW2"}), file_of("b.bin", {s, q, t})});
  const PatchPlan plan = plan_for(v2);
  // The planner reads r out of a.bin's installed copy at offset 3500.
  EXPECT_EQ(plan.files[0].chunks[2].source, (ChunkSource{ChunkSource::Local{install / "a.bin", 3500}}));
  EXPECT_EQ(plan.files[2].chunks[1].source, (ChunkSource{ChunkSource::Local{install / "a.bin", 2000}}));
  EXPECT_EQ(plan.files[2].chunks[2].source, (ChunkSource{ChunkSource::Local{install / "c.bin", 0}}));

  ASSERT_OK(apply_plan(install, staging, v2, plan, Prune::yes, {}));
  EXPECT_EQ(read(install / "a.bin"), p + "NEW" + r);
  EXPECT_EQ(read(install / "c.bin"), "NEW2");
  // b.bin must get q and t as the previous build held them, though both sources were replaced
  // earlier in this run.
  EXPECT_EQ(read(install / "b.bin"), s + q + t);
}

// A build whose files trade chunks across the whole build, so that half of
// the files read a chunk from a file replaced earlier in the same run,
// installs under an open-file limit far below the number of such files.
TEST_F(ApplyTest, ARestructuringBuildInstallsUnderALowOpenFileLimit) {
  // 1100 files against a soft limit of 256 open files, so an apply that held each source file open
  // while it waited would run out.
  constexpr int kFiles = 1100;
  std::vector<ManifestFile> v1_files, v2_files;
  std::map<std::string, std::vector<std::string>> content;
  std::vector<std::string> fresh;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("d{}/f{}.pak", i % 10, i);
    const std::vector<std::string> old = {fmt::format("head {:04}", i), fmt::format("tail {:04}", i)};
    v1_files.push_back(file_of(path, old));
    content[path] = old;
  }
  for (int i = 0; i < kFiles; ++i) {
    fresh.push_back(fmt::format("new {:04}", i));
    // File i takes the tail of file kFiles-1-i: the second half reads files the first half replaced.
    v2_files.push_back(file_of(v1_files[i].path, {fresh.back(), fmt::format("tail {:04}", kFiles - 1 - i)}));
  }
  const Manifest v1 = manifest_of(v1_files, "1.0.0");
  install_prior(v1, content);
  store(fresh);
  const Manifest v2 = manifest_of(v2_files);
  const PatchPlan plan = plan_for(v2);
  ASSERT_TRUE(plan.files[kFiles - 1].chunks[1].source.is<ChunkSource::Local>());

  struct rlimit saved;
  // The old limit is kept to restore it before any ASSERT, which would leave the test with the low
  // limit if it returned first.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto applied = apply_plan(install, staging, v2, plan, Prune::yes, {});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_OK(applied);
  // Indices on both sides of the half: 549 reads file 550, not yet replaced, while 550 reads file
  // 549, already replaced.
  for (int i : {0, 549, 550, kFiles - 1}) {
    EXPECT_EQ(read(install / v2.files[i].path), fmt::format("new {:04}tail {:04}", i, kFiles - 1 - i));
  }
  for (const ManifestFile& f : v2.files) ASSERT_EQ(hash_bytes(read(install / f.path)), f.hash) << f.path;
  // Whatever was rescued for later files is cleared once the run succeeds.
  EXPECT_FALSE(fs::exists(staging / "rescued"));
}

// A build that turns a file into a folder or a folder into a file installs
// when the previous build put all of it there; a chunk that a later file
// reads from what is removed is kept for it.
TEST_F(ApplyTest, FilesBecomeFoldersAndFoldersFilesWhenThePreviousBuildInstalledThem) {
  const std::string cfg(900, 'c'), intro(1200, 'i'), outro(800, 'o');
  const Manifest v1 = manifest_of(
      {file_of("cfg", {cfg}), file_of("movies/intro.bik", {intro}), file_of("movies/old/outro.bik", {outro})}, "1.0.0");
  install_prior(v1, {{"cfg", {cfg}}, {"movies/intro.bik", {intro}}, {"movies/old/outro.bik", {outro}}});
  // An empty folder the previous build never listed sits inside "movies", which becomes a file; it
  // must not block that.
  fs::create_directories(install / "movies/empty");
  store({"video", "all movies"});
  // Later files read the old cfg and both movies, which are gone by then.
  const Manifest v2 = manifest_of({file_of("cfg/video.ini", {"video"}), file_of("movies", {"all movies"}),
                                   file_of("keep/cfg.bak", {cfg, intro, outro})});
  const PatchPlan plan = plan_for(v2);
  // Its second chunk, the intro, is planned from the installed movie file.
  ASSERT_TRUE(plan.files[2].chunks[1].source.is<ChunkSource::Local>());

  auto applied = apply_plan(install, staging, v2, plan, Prune::yes, {});
  ASSERT_OK(applied);
  EXPECT_EQ(read(install / "cfg/video.ini"), "video");
  EXPECT_EQ(read(install / "movies"), "all movies");
  EXPECT_EQ(read(install / "keep/cfg.bak"), cfg + intro + outro);
}

TEST_F(ApplyTest, WhatIsInTheWayAndNotThePreviousBuildsStaysAndIsNamed) {
  const std::string cfg(900, 'c');
  const Manifest v1 = manifest_of({file_of("cfg", {cfg}), file_of("movies/intro.bik", {"intro"})}, "1.0.0");
  install_prior(v1, {{"cfg", {cfg}}, {"movies/intro.bik", {"intro"}}});
  put(install / "movies/my-own.bik", "the player's");
  put(install / "mods", "the player's file");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", install / "linked");
  store({"x"});
  // Each obstacle is met in a run of its own, with the same prior build on disk each time.
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {"movies", "movies is in the way: a folder holding files that the previous build did not install"},
      {"mods/m.pak", "mods is in the way: a file that the previous build did not install"},
      {"linked/a.pak", "linked is in the way: a link that the previous build did not install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Manifest v2 = manifest_of({file_of(c.path, {"x"})});
    auto applied = apply_plan(install, staging, v2, plan_for(v2), Prune::yes, {});
    ASSERT_FALSE(applied);
    // The error names the manifest path; its cause names the first part of that path that stands
    // in the way and says what it is.
    EXPECT_EQ(applied.error().message(), "install " + c.path);
    ASSERT_NE(applied.error().cause(), nullptr);
    EXPECT_EQ(applied.error().cause()->message(), c.cause);
  }
  EXPECT_EQ(read(install / "movies/my-own.bik"), "the player's");
  EXPECT_EQ(read(install / "movies/intro.bik"), "intro");
  EXPECT_EQ(read(install / "mods"), "the player's file");
  // The linked folder stays empty: nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// A file moved into place by a run that then failed is in no manifest copy;
// the record of the failed run lets the next success prune it.
TEST_F(ApplyTest, FilesMovedInByAFailedRunArePrunedByTheNextSuccess) {
  const Manifest v1 = manifest_of({file_of("a.pak", {"a1"})}, "1.0.0");
  install_prior(v1, {{"a.pak", {"a1"}}});
  put(install / "mine.pak", "the player's");
  put(install / "theirs.pak", "the player's too");
  // "missing" is never stored, so any run holding b.pak fails at b.pak.
  store({"a2", "stale", "b2", "t"});
  // v2 adds stale.pak, then fails on b.pak (its chunk is not there) before
  // it reaches theirs.pak, where a file of the player's stands.
  const Manifest v2 = manifest_of({file_of("a.pak", {"a2"}), file_of("stale.pak", {"stale"}),
                                   file_of("b.pak", {"missing"}), file_of("theirs.pak", {"t"})});
  // v2 fails at b.pak, after stale.pak is in place and before theirs.pak is reached.
  ASSERT_FALSE(apply_plan(install, staging, v2, plan_for(v2), Prune::yes, {}));
  ASSERT_EQ(read(install / "stale.pak"), "stale");
  // The record of what the failed run moved in stays in the staging folder.
  EXPECT_TRUE(fs::exists(staging / "installing.json"));

  // Another failed run keeps what the first recorded.
  const Manifest v3 = manifest_of({file_of("a.pak", {"a2"}), file_of("b.pak", {"missing"})}, "3.0.0");
  // The prior copy still describes v1, since no run succeeded, and v3 does not list stale.pak;
  // only the kept record can name it now.
  ASSERT_FALSE(apply_plan(install, staging, v3, plan_for(v3), Prune::yes, {}));

  const Manifest v4 = manifest_of({file_of("a.pak", {"a2"}), file_of("b.pak", {"b2"})}, "4.0.0");
  ASSERT_OK(apply_plan(install, staging, v4, plan_for(v4), Prune::yes, {}));
  // v4 lists neither stale.pak nor theirs.pak, yet only stale.pak, recorded by v2, is pruned.
  EXPECT_FALSE(fs::exists(install / "stale.pak"));
  EXPECT_EQ(read(install / "mine.pak"), "the player's");
  // theirs.pak was never replaced, because v2 failed first, so it is the player's and stays.
  EXPECT_EQ(read(install / "theirs.pak"), "the player's too");
  EXPECT_EQ(read(install / "b.pak"), "b2");
  // The record is removed once a run succeeds.
  EXPECT_FALSE(fs::exists(staging / "installing.json"));
}

TEST(ApplyErrors, EachFailureEndsTheApplyWithItsText) {
  // One expected failure: the error text and that of its cause, and an optional install path
  // replacing the case's.
  struct Scenario {
    Manifest manifest;
    PatchPlan plan;
    std::string message;
    std::string cause;  // empty: no cause
    fs::path install;   // empty: the fixture's
  };
  struct Case {
    const char* name;
    std::function<Scenario(const fs::path& install, const fs::path& staging)> make;
  };
  using Local = ChunkSource::Local;
  using Cached = ChunkSource::Cached;
  const ChunkSource download{ChunkSource::Download{}};
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string eisdir = "Is a directory (os error 21)";

  // One file "a" of one chunk "hello" whose source is `source`.
  auto one = [](ChunkSource source) {
    Manifest m = manifest_of({file_of("a", {"hello"})});
    PatchPlan plan{{changed(m.files[0], {plan_chunk("hello", std::move(source))})}, 0, 0};
    return std::pair{m, plan};
  };
  // The stored object of "hello" replaced by `frame`.
  auto stored_as = [&](const fs::path& staging, std::string_view frame) {
    put(*chunk_store_path(staging, hash_bytes("hello")), frame);
    return one(download);
  };
  // Captures the texts by value, since the returned lambda is called after this helper has
  // returned.
  auto plain = [&](std::string message, std::string cause = {}) {
    return [=](std::pair<Manifest, PatchPlan> mp) { return Scenario{mp.first, mp.second, message, cause, {}}; };
  };

  const std::vector<Case> cases = {
      {"intact chunk in a changed file",
       [&](auto&, auto&) { return plain("intact chunk should not be materialized")(one({ChunkSource::Intact{}})); }},
      {"local source too short",
       [&](const fs::path& install, auto&) {
         put(install / "old", "xhell");
         // "xhell" from offset 1 holds only 4 of the 5 bytes wanted, so the read comes up one byte
         // short.
         return plain("failed to fill whole buffer")(one({Local{install / "old", 1}}));
       }},
      {"local source absent",
       [&](const fs::path& install, auto&) { return plain(enoent)(one({Local{install / "no"}})); }},
      {"cached chunk unreadable",
       [&](auto&, const fs::path& staging) {
         fs::path gone = staging / "cas/00/00/gone.zst";
         // A missing Cached object fails as "read staging <path>", with the OS error as cause.
         return plain("read staging " + gone.string(), enoent)(one({Cached{gone}}));
       }},
      {"downloaded chunk not stored",
       [&](auto&, const fs::path& staging) {
         fs::path at = *chunk_store_path(staging, hash_bytes("hello"));
         return plain("read staging " + at.string(), enoent)(one(download));
       }},
      {"chunk id refused by the store",
       [&](auto&, const fs::path& staging) {
         auto mp = one(download);
         // The id climbs out of the store; the expected text is the store's own refusal.
         mp.second.files[0].chunks[0].id = "b3:../../escape";
         return plain(chunk_store_path(staging, "b3:../../escape").error().message())(mp);
       }},
      {"stored object is not zstd",
       [&](auto&, const fs::path& staging) {
         return plain("Unknown frame descriptor")(stored_as(staging, "definitely not a zstd frame"));
       }},
      {"stored object cut short",
       [&](auto&, const fs::path& staging) {
         std::string frame = zstd_frame(std::string(5000, 'h'));
         // Dropping the last 4 bytes cuts the frame short, which decode_bounded reports as
         // "incomplete frame".
         return plain("incomplete frame")(stored_as(staging, frame.substr(0, frame.size() - 4)));
       }},
      {"object decodes to far more than its size: reading stops one byte past it",
       [&](auto&, const fs::path& staging) {
         // A 16 MiB object for a 5-byte chunk: decoding stops at 5 + 1 = 6 bytes, enough to tell
         // it is too long without decoding it all.
         return plain(fmt::format("chunk {} unexpected size 6", hash_bytes("hello")))(
             stored_as(staging, zstd_frame(std::string(16 << 20, 'h'))));
       }},
      {"object decodes to less than its size",
       [&](auto&, const fs::path& staging) {
         // "hell" decodes to 4 of the 5 bytes the chunk needs.
         return plain(fmt::format("chunk {} unexpected size 4", hash_bytes("hello")))(
             stored_as(staging, zstd_frame("hell")));
       }},
      {"chunk bytes of another hash",
       [&](auto&, const fs::path& staging) {
         // "jello" has the chunk's length, so only its hash is wrong.
         return plain(fmt::format("chunk hash mismatch expected {} got {}", hash_bytes("hello"), hash_bytes("jello")))(
             stored_as(staging, zstd_frame("jello")));
       }},
      {"file of another hash",
       [&](auto&, const fs::path& staging) {
         auto mp = stored_as(staging, zstd_frame("hello"));
         // The chunk is right and the whole file differs only from the hash the manifest claims.
         mp.first.files[0].hash = hash_bytes("other");
         return plain(
             fmt::format("file hash mismatch for a: expected {} got {}", hash_bytes("other"), hash_bytes("hello")))(mp);
       }},
      {"unsafe manifest path",
       [&](auto&, const fs::path& staging) {
         auto mp = stored_as(staging, zstd_frame("hello"));
         mp.first.files[0].path = "../escape";
         // The expected text is the one the path check itself gives for "../escape".
         return plain(validate_manifest_path("../escape").error().message())(mp);
       }},
      {"a folder of the player's at the destination",
       [&](const fs::path& install, const fs::path& staging) {
         // A folder named "a" with a file inside, where the file "a" must go.
         put(install / "a" / "inside", "x");
         return plain("install a", "a is in the way: a folder holding files that the previous build did not install")(
             stored_as(staging, zstd_frame("hello")));
       }},
      {"a file of the player's where a folder must go",
       [&](const fs::path& install, const fs::path& staging) {
         put(install / "d", "mine");
         put(*chunk_store_path(staging, hash_bytes("hello")), zstd_frame("hello"));
         Manifest m = manifest_of({file_of("d/a", {"hello"})});
         PatchPlan plan{{changed(m.files[0], {plan_chunk("hello", download)})}, 0, 0};
         // The cause names "d", the first part of "d/a" that is in the way.
         return plain("install d/a", "d is in the way: a file that the previous build did not install")({m, plan});
       }},
      {"install folder cannot be created",
       [&](const fs::path& install, const fs::path& staging) {
         put(install.parent_path() / "plain-file", "");
         Scenario s = plain("Not a directory (os error 20)")(one(download));
         // Only the install folder is moved under a plain file; the staging folder stays where the
         // case put it. The error is the bare OS text with no cause.
         s.install = install.parent_path() / "plain-file" / "game";
         (void)staging;
         return s;
       }},
      {"state file cannot be written",
       [&](const fs::path& install, const fs::path& staging) {
         // A folder holding a file where the state file is to be written, so writing it fails with
         // EISDIR.
         put(install / ".zelkor-state.json" / "inside", "x");
         return plain(eisdir)(stored_as(staging, zstd_frame("hello")));
       }},
      {"manifest copy cannot be written",
       [&](const fs::path& install, const fs::path& staging) {
         put(install / ".zelkor-manifest.json" / "inside", "x");
         return plain(eisdir)(stored_as(staging, zstd_frame("hello")));
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path case_install = dir / "game";
    const fs::path case_staging = case_install / ".staging";
    Scenario s = c.make(case_install, case_staging);
    auto result =
        apply_plan(s.install.empty() ? case_install : s.install, case_staging, s.manifest, s.plan, Prune::yes, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), s.message);
    const common::Error* cause = result.error().cause();
    // A missing cause compares as the empty text, which Scenario uses for "no cause".
    EXPECT_EQ(cause ? cause->message() : "", s.cause);
  }
}

TEST_F(ApplyTest, FailureInTheThirdOfFiveFilesLeavesTheFirstTwoAndNothingElse) {
  std::vector<ManifestFile> old_files, new_files;
  std::map<std::string, std::vector<std::string>> old_content;
  for (int i = 1; i <= 5; ++i) {
    std::string path = fmt::format("f{}", i);
    old_files.push_back(file_of(path, {"old " + path}));
    old_content[path] = {"old " + path};
    new_files.push_back(file_of(path, {"new " + path}));
    // f3's chunk is never stored, so the run fails at the third file.
    if (i != 3) store({"new " + path});
  }
  old_files.push_back(file_of("gone.txt", {"gone"}));
  old_content["gone.txt"] = {"gone"};
  const Manifest v1 = manifest_of(old_files, "1.0.0");
  install_prior(v1, old_content);
  // A known state is written first, so the check can show the failed run left it as it was.
  const InstallState old_state{"live", "1.0.0", "build-1.0.0", hash_bytes(v1.serialize())};
  ASSERT_OK(write_install_state(old_state, install / ".zelkor-state.json"));
  const Manifest v2 = manifest_of(new_files);

  auto result = apply_plan(install, staging, v2, plan_for(v2), Prune::yes, {});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), testing::StartsWith("read staging "));

  EXPECT_EQ(read(install / "f1"), "new f1");
  EXPECT_EQ(read(install / "f2"), "new f2");
  EXPECT_EQ(read(install / "f3"), "old f3");
  EXPECT_EQ(read(install / "f4"), "old f4");
  EXPECT_EQ(read(install / "f5"), "old f5");
  // Pruning happens only after a success, so gone.txt, dropped by v2, stays.
  EXPECT_EQ(read(install / "gone.txt"), "gone");  // not pruned
  EXPECT_EQ(*read_install_state(install / ".zelkor-state.json"), old_state);
  // The copy still describes v1, so a later run plans from the build really installed.
  EXPECT_EQ(read(install / ".zelkor-manifest.json"), v1.serialize_pretty());
  EXPECT_EQ(read(staging / "files" / "f3"), "");  // the file being built stays, as far as it got
  // Staging stops at the failing file; f4 was never begun.
  EXPECT_FALSE(fs::exists(staging / "files" / "f4"));
}

// A fresh install moves new folders whole where their files are one run of
// the manifest; whatever fails, the files before the failing one are in
// place and none after it, and progress has named exactly those up to it.
TEST_F(ApplyTest, NewFoldersMoveWholeYetAFailureStillEndsAtItsFile) {
  // a/ and c/ are whole runs of the manifest, while x/ is split by y/6, so x/5 and x/7 cannot move
  // as one folder.
  const std::vector<std::string> paths = {"top.txt", "a/1", "a/2", "a/b/3", "c/4", "x/5", "y/6", "x/7", "last.txt"};
  struct Case {
    std::string failing;       // the file whose chunk is missing; empty: none
    bool folder_rename_fails;  // the first rename of a staged folder fails
  };
  // Each case names the file whose chunk is missing, if any, and whether the first rename of the
  // staged folder "a" fails.
  const std::vector<Case> cases = {
      {"", false},    {"", true},     {"top.txt", false}, {"a/1", false}, {"a/b/3", false},
      {"c/4", false}, {"y/6", false}, {"x/7", false},     {"c/4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing + (c.folder_rename_fails ? " with a failing folder rename" : ""));
    // Every case starts from an empty install folder, so each run is a fresh install.
    fs::remove_all(install);
    std::vector<ManifestFile> files;
    for (const std::string& path : paths) {
      files.push_back(file_of(path, {"bytes of " + path}));
      if (path != c.failing) store({"bytes of " + path});
    }
    const Manifest m = manifest_of(files);
    const PatchPlan plan = plan_for(m);
    test_support::FaultyFileSystem disk;
    if (c.folder_rename_fails) {
      // EXDEV on the first rename whose path holds ".staging/files/a" makes the move of that
      // folder fail; the run must still reach its usual end.
      disk.fail({.op = test_support::FileOp::rename, .error = EXDEV, .path_contains = ".staging/files/a", .nth = 1});
    }
    // The faulty file system is current only for this case's scope.
    common::ScopedFileSystem use(disk);
    std::vector<std::string> reported;
    auto result =
        apply_plan(install, staging, m, plan, Prune::yes, [&](std::string_view p) { reported.emplace_back(p); });

    const auto failing = std::find(paths.begin(), paths.end(), c.failing);
    EXPECT_EQ(result.has_value(), failing == paths.end()) << (result ? "" : result.error().message());
    // done is the failing file's index, or the count of all files when none fails. For "c/4" done
    // is 4: four files in place and five names reported, the failing one included.
    const std::size_t done = static_cast<std::size_t>(failing - paths.begin());
    EXPECT_EQ(reported, std::vector<std::string>(paths.begin(), paths.begin() + std::min(done + 1, paths.size())));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(fs::exists(install / paths[i]), i < done) << paths[i];
      if (i < done) {
        EXPECT_EQ(read(install / paths[i]), "bytes of " + paths[i]);
      }
    }
  }
}

// Beside a download, files are built as their chunks arrive and nothing
// goes into place before the download has ended; one that ended without
// every chunk leaves the install folder as it was and no staged file.
TEST_F(ApplyTest, BesideADownloadNothingMovesBeforeItsEnd) {
  std::vector<ManifestFile> files;
  // Six files split over folders d0 and d1, one chunk each.
  std::vector<std::string> pieces;
  for (int i = 0; i < 6; ++i) {
    pieces.push_back(fmt::format("piece {}", i));
    files.push_back(file_of(fmt::format("d{}/f{}", i % 2, i), {pieces.back()}));
  }
  const Manifest m = manifest_of(files);
  put(install / "player.txt", "mine");
  // The complete case runs first and its cleanup below makes the second run a fresh install again.
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "incomplete");
    fs::remove_all(staging);
    const PatchPlan plan = plan_for(m);
    ChunkArrivals arrivals(plan);
    ASSERT_EQ(arrivals.chunks().size(), pieces.size());
    Status result;
    // The apply runs on its own thread, waiting on `arrivals`, while this thread stores chunks and
    // announces each.
    std::thread apply(
        [&] { result = apply_plan(install, staging, m, plan, Prune::yes, {}, ApplyContext{.arrivals = &arrivals}); });
    // The incomplete run announces only 4 of the 6 chunks.
    const std::size_t arriving = complete ? pieces.size() : 4;
    for (std::size_t i = 0; i < arriving; ++i) {
      store({pieces[i]});
      arrivals.stored(i);
    }
    // A short wait leaves the apply time to build what has arrived; even then nothing may be in
    // place or recorded as installing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(install / "d0")) << "moved in before the download ended";
    EXPECT_FALSE(fs::exists(staging / kInstallingRecordFileName));
    // Only this call lets the apply go on, to install or to fail.
    arrivals.end(complete);
    apply.join();
    if (complete) {
      ASSERT_OK(result);
      for (const ManifestFile& file : files) EXPECT_TRUE(fs::exists(install / file.path)) << file.path;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), kDownloadIncompleteMessage);
      std::set<std::string> left;
      for (const auto& entry : fs::directory_iterator(install)) left.insert(entry.path().filename().string());
      // The failed run leaves only what stood before it: the staging folder and the player's file.
      EXPECT_EQ(left, (std::set<std::string>{".staging", "player.txt"}));
      EXPECT_FALSE(fs::exists(staging / "files"));
      fs::remove_all(install / ".staging");
    }
    if (complete) {
      for (const char* folder : {"d0", "d1"}) fs::remove_all(install / folder);
      // The copy and state go as well, so the next plan finds no prior build.
      fs::remove(install / ".zelkor-manifest.json");
      fs::remove(install / ".zelkor-state.json");
    }
  }
}

TEST_F(ApplyTest, PruningDeletesOnlyWhatThePreviousBuildInstalled) {
  const fs::path outside = tmp / "outside";
  put(outside / "linked-dir" / "inside.txt", "linked");
  put(outside / "target.txt", "target");
  const Manifest v1 =
      manifest_of({file_of("keep.txt", {"keep"}), file_of("old.txt", {"old"}), file_of("sub/old.dat", {"old"}),
                   file_of("sub/.hidden", {"hidden"}), file_of(".top-note", {"note"}),
                   file_of("link-to-file", {"target"}), file_of("linked-dir/inside.txt", {"linked"})},
                  "1.0.0");
  install_prior(v1, {{"keep.txt", {"keep"}},
                     {"old.txt", {"old"}},
                     {"sub/old.dat", {"old"}},
                     {"sub/.hidden", {"hidden"}},
                     {".top-note", {"note"}},
                     {"saves/slot1.sav", {"player save"}},
                     {"mods/m/data.pak", {"player mod"}}});
  // v1 lists paths where links now stand, to a file and a folder outside the install.
  fs::create_symlink(outside / "target.txt", install / "link-to-file");
  fs::create_symlink(outside / "linked-dir", install / "linked-dir");
  store({"chunk in the store"});
  const Manifest v2 = manifest_of({file_of("keep.txt", {"keep"})});

  // The plan keeps keep.txt, and everything else v1 listed is a pruning candidate.
  ASSERT_OK(apply_plan(install, staging, v2, plan_for(v2), Prune::yes, {}));

  EXPECT_FALSE(fs::exists(install / "old.txt"));
  EXPECT_FALSE(fs::exists(install / "sub/old.dat"));
  // .top-note stays because it lies at the top, while sub/.hidden goes.
  EXPECT_FALSE(fs::exists(install / "sub/.hidden"));  // dot names protect only at the top
  EXPECT_TRUE(fs::is_directory(install / "sub"));     // folders stay, even empty
  EXPECT_EQ(read(install / "keep.txt"), "keep");
  EXPECT_EQ(read(install / ".top-note"), "note");
  EXPECT_EQ(read(install / "saves/slot1.sav"), "player save");
  // saves/ and mods/ were never in v1, so they are the player's and stay.
  EXPECT_EQ(read(install / "mods/m/data.pak"), "player mod");
  // The link stays as a link, and neither its target nor the linked folder's content is touched.
  EXPECT_TRUE(fs::is_symlink(install / "link-to-file"));
  EXPECT_EQ(read(outside / "target.txt"), "target");
  EXPECT_EQ(read(outside / "linked-dir" / "inside.txt"), "linked");
  // Pruning leaves the chunk store alone, even an object no build uses.
  EXPECT_TRUE(common::is_existing_file(*chunk_store_path(staging, hash_bytes("chunk in the store"))));
}

TEST_F(ApplyTest, NothingIsPrunedWithoutAReadablePriorCopyOrWithPruningOff) {
  struct Case {
    const char* name;
    std::optional<std::string> prior_copy;  // none: absent
    bool prune;
    bool deleted;
  };
  const Manifest v1 = manifest_of({file_of("old.txt", {"old"})}, "1.0.0");
  const Manifest v2 = manifest_of({});
  // Only a copy that reads and parses, with pruning on, lets old.txt go; an absent, broken or
  // non-UTF-8 copy keeps it.
  const Case cases[] = {
      {"readable copy", v1.serialize_pretty(), true, true}, {"pruning off", v1.serialize_pretty(), false, false},
      {"copy absent", std::nullopt, true, false},           {"copy not JSON", "{\"files\": [", true, false},
      {"copy not UTF-8", "\xff\xfe", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / "old.txt", "old");
    if (c.prior_copy) put(dir / ".zelkor-manifest.json", *c.prior_copy);
    // An empty plan and empty manifest, so pruning is the only thing that could remove old.txt.
    ASSERT_OK(apply_plan(dir.path(), dir / ".staging", v2, PatchPlan{}, c.prune ? Prune::yes : Prune::no, {}));
    EXPECT_EQ(fs::exists(dir / "old.txt"), !c.deleted);
  }
}

TEST(PruneInstall, MatchesWholeRelativePathsOfOneFile) {
  TempDir dir;
  for (const char* path : {"Data/File.txt", "data/file.txt", "data/file.txt.bak", "a\\b", "x/y.txt", "z.txt"}) {
    put(dir / path, "x");
  }
  // The new build lists x/y.txt under another spelling; the previous one
  // listed z.txt under one.
  prune_install(dir.path(), {"data/file.txt", "x//y.txt"},
                {"data/file.txt", "Data/file.txt", "data/file", "a/b", "a\\b", "x/y.txt", "./z.txt"});
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // Only regular files are collected, so folders that stay do not count.
    if (entry.is_regular_file()) left.insert(fs::relative(entry.path(), dir.path()));
  }
  // "a\b" is one file name here, listed as such, so it goes.
  EXPECT_THAT(left, UnorderedElementsAre("Data/File.txt", "data/file.txt", "data/file.txt.bak", "x/y.txt"));
}

}  // namespace
}  // namespace zelkor::patch
