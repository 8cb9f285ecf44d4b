// Verification of folders the tests lay out, and the repair sequence against
// the loopback content server.
#include "zelkor/patch/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "loopback_content.h"
#include "zelkor/common/files.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install.h"
#include "zelkor/patch/install_state.h"
#include "zelkor/test_support/content.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

using devserver::PublishedBuild;
using devserver::SourceFile;
using test_support::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace testing_support;

// A manifest file describing `content` (its chunks play no part here).
ManifestFile listed(std::string path, std::string_view content) {
  // Size and hash are taken from `content`, so verify_install judges a file only by those two
  // values; for example, listed("ok.bin", "content") expects 7 bytes with that hash.
  return ManifestFile{std::move(path), content.size(), hash_bytes(content), {}};
}

using test_support::manifest_of;

TEST(VerifyInstall, ReportsMissingAndMismatchedFilesInManifestOrder) {
  TempDir dir;
  put(dir / "ok.bin", "content");
  put(dir / "long.bin", "content!");        // one byte too long
  put(dir / "data/edited.bin", "contEnt");  // right length, one byte changed
  fs::create_directories(dir / "folder.bin");
  // link.bin appears in neither expected list, which shows its target's bytes were read and
  // matched. dangling.bin, whose target is absent, is counted as missing.
  fs::create_symlink(dir / "ok.bin", dir / "link.bin");  // links are followed
  fs::create_symlink(dir / "nowhere", dir / "dangling.bin");
  // The manifest deliberately puts missing-1 first and missing-2 last, so ElementsAre checks that
  // both lists follow manifest order rather than directory or alphabetical order.
  const Manifest m = manifest_of({listed("missing-1", "x"), listed("ok.bin", "content"), listed("long.bin", "content"),
                                  listed("folder.bin", "x"), listed("data/edited.bin", "content"),
                                  listed("link.bin", "content"), listed("dangling.bin", "x"), listed("missing-2", "")});

  auto report = verify_install(dir.path(), m);
  ASSERT_OK(report);
  EXPECT_THAT(report->missing, ElementsAre("missing-1", "folder.bin", "dangling.bin", "missing-2"));
  EXPECT_THAT(report->mismatched, ElementsAre("long.bin", "data/edited.bin"));
  // Every entry counts toward examined, including the missing ones: 4 missing, 2 mismatched and 2
  // good make 8.
  EXPECT_EQ(report->examined, 8u);
  EXPECT_FALSE(report->ok);
}

TEST(VerifyInstall, IsOkWhenEveryFileMatches) {
  TempDir dir;
  put(dir / "a", "alpha");
  put(dir / "sub/empty", "");
  // An empty manifest must give examined 0 and ok true even though files "a" and "sub/empty" sit
  // on disk, so unlisted files never fail verification.
  for (const Manifest& m : {manifest_of({listed("a", "alpha"), listed("sub/empty", "")}), manifest_of({})}) {
    auto report = verify_install(dir.path(), m);
    ASSERT_TRUE(report);
    // The braces fill missing, mismatched, examined and ok, in that order.
    EXPECT_EQ(*report, (VerifyReport{{}, {}, m.files.size(), true}));
  }
}

TEST(VerifyInstall, UnsafePathOrUnreadableFileEndsVerification) {
  TempDir dir;
  // A regular file whose content cannot be read: reading the test's own memory at offset 0 fails.
  fs::create_symlink("/proc/self/mem", dir / "unreadable");
  struct Case {
    const char* name;
    Manifest manifest;
    std::string message;
  };
  // Expected messages for the two path cases come from validate_manifest_path itself, so the test
  // does not pin their text. The leading "missing" entry shows that an earlier missing file still
  // does not turn the failure into a report.
  const Case cases[] = {
      {"absolute path", manifest_of({listed("missing", "x"), listed("/etc/passwd", "x")}),
       validate_manifest_path("/etc/passwd").error().message()},
      {"parent component", manifest_of({listed("a/../../b", "x")}),
       validate_manifest_path("a/../../b").error().message()},
      {"file that cannot be read", manifest_of({listed("unreadable", "")}), "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = verify_install(dir.path(), c.manifest);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.message);
  }
}

// ---------------------------------------------------------------------------
// The repair sequence

std::vector<SourceFile> first_build() {
  return {
      {"Game.exe", random_bytes(3 * 4096 + 10, 1)},
      {"data/levels.pak", random_bytes(2 * 4096, 2)},
      {"data/old.txt", "only in the first build"},
      {"empty.dat", ""},
  };
}

class RepairTest : public testing::Test {
 protected:
  // content.run drives repair_install against the loopback server and returns the report it
  // finishes with.
  Result<VerifyReport> repair(const Manifest& manifest) {
    return content.run(repair_install(content.install(), manifest));
  }

  void expect_installed(const std::vector<SourceFile>& files) {
    // Streaming the path names the file whose bytes differ when a comparison fails.
    for (const SourceFile& file : files) EXPECT_EQ(read(content.install() / file.path), file.bytes) << file.path;
  }

  LoopbackContent content;
};

TEST_F(RepairTest, RepairsABareFolderAndReportsEveryFileExamined) {
  const auto files = first_build();
  const PublishedBuild build = content.publish(files);
  auto report = repair(build.manifest);
  ASSERT_OK(report);
  EXPECT_EQ(*report, (VerifyReport{{}, {}, 4, true}));
  expect_installed(files);
  // On a bare folder, each published object is requested exactly once, so the request count equals
  // object_count.
  EXPECT_EQ(content.chunk_requests().size(), build.object_count);

  auto state = read_install_state(content.install() / ".zelkor-state.json");
  // The outer check is that the read succeeded; the inner one is that a state value was actually
  // present.
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->version, "1.0.0");
  EXPECT_EQ(read(content.install() / ".zelkor-manifest.json"), build.manifest.serialize_pretty());
  EXPECT_FALSE(fs::exists(content.staging() / "files"));
}

TEST_F(RepairTest, RestoresDamageFetchingOnlyWhatNoCopyHoldsAndPrunesOnlyThePriorBuild) {
  auto files = first_build();
  // Installing the first build leaves its manifest copy in place, and the second repair prunes
  // against that copy.
  ASSERT_TRUE(repair(content.publish(files).manifest));

  // The second build drops old.txt, changes the end of levels.pak, adds a file.
  files.erase(files.begin() + 2);
  // The first 4096 bytes stay the same and everything after them is replaced.
  files[1].bytes = files[1].bytes.substr(0, 4096) + random_bytes(4096, 3);
  files.push_back({"data/new.bin", random_bytes(100, 4)});
  const PublishedBuild second = content.publish(files, "2.0.0");

  // The player damaged one file, lost another, and keeps saves of their own.
  std::string damaged = files[0].bytes;
  // Flipping one bit at byte 5000 keeps the length, so only the hash can catch this damage.
  damaged[5000] ^= 1;
  put(content.install() / "Game.exe", damaged);
  fs::remove(content.install() / "empty.dat");
  put(content.install() / "saves/slot1.sav", "mine");
  // Clearing here leaves only the second repair's fetches for the checks below.
  content.server().clear_requests();

  auto report = repair(second.manifest);
  ASSERT_OK(report);
  EXPECT_EQ(*report, (VerifyReport{{}, {}, 4, true}));
  expect_installed(files);
  // old.txt is removed because the prior build listed it and the new one does not. slot1.sav was
  // never listed, so it survives.
  EXPECT_FALSE(fs::exists(content.install() / "data/old.txt"));
  EXPECT_EQ(read(content.install() / "saves/slot1.sav"), "mine");

  // Game.exe's chunks were still in the store: only the two new chunks travel.
  const std::set<std::string> expected = {content.object_path(second.manifest.files[1].chunks[1].id),
                                          content.object_path(second.manifest.files[3].chunks[0].id)};
  const auto requests = content.chunk_requests();
  EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()), expected);
  // The set comparison alone would hide a chunk fetched twice; the size check rules that out.
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(RepairTest, AStateFileOrPriorCopyThatCannotBeReadEndsTheRepairBeforeAnyTransfer) {
  const PublishedBuild build = content.publish(first_build());
  const fs::path state = content.install() / ".zelkor-state.json";
  const fs::path copy = content.install() / ".zelkor-manifest.json";
  struct Case {
    std::string name;
    fs::path file;
    std::string bytes;
    std::string message;
  };
  // Manifest messages come from Manifest::deserialize itself. An empty message tells the loop to
  // ask read_install_state for its own error.
  const std::vector<Case> cases = {
      {"copy not JSON", copy, "{not json", Manifest::deserialize("{not json").error().message()},
      {"copy not a manifest", copy, "{}", Manifest::deserialize("{}").error().message()},
      {"copy not UTF-8", copy, "\xff\xfe{}", "stream did not contain valid UTF-8"},
      {"state malformed", state, "[1]", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Wiping the install folder before each case leaves the planted file as the only thing in it.
    fs::remove_all(content.install());
    put(test.file, test.bytes);
    const std::string message = test.message.empty() ? read_install_state(test.file).error().message() : test.message;

    auto report = repair(build.manifest);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), message);
    // No chunk requests, and a folder that still holds nothing but the planted file, show the
    // repair stopped before fetching or writing anything.
    EXPECT_THAT(content.chunk_requests(), IsEmpty());
    EXPECT_THAT(files_under(content.install()), ElementsAre(test.file.filename().string()));
  }
}

}  // namespace
}  // namespace zelkor::patch
