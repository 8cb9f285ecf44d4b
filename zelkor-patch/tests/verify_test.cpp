#include "zelkor/patch/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelkor/common/files.h"
#include "zelkor/patch/hash.h"
#include "zelkor/test_support/scratch.h"

namespace zelkor::patch {
namespace {

using test_support::TempDir;
using testing::ElementsAre;

// A manifest file describing `content` (its chunks play no part here).
ManifestFile listed(std::string path, std::string_view content) {
  return ManifestFile{std::move(path), content.size(), hash_bytes(content), {}};
}

Manifest manifest_of(std::vector<ManifestFile> files) {
  Manifest m;
  m.files = std::move(files);
  return m;
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(common::write_file(path, bytes));
}

TEST(VerifyInstall, ReportsMissingAndMismatchedFilesInManifestOrder) {
  TempDir dir;
  put(dir / "ok.bin", "content");
  put(dir / "long.bin", "content!");        // one byte too long
  put(dir / "data/edited.bin", "contEnt");  // right length, one byte changed
  fs::create_directories(dir / "folder.bin");
  fs::create_symlink(dir / "ok.bin", dir / "link.bin");  // links are followed
  fs::create_symlink(dir / "nowhere", dir / "dangling.bin");
  const Manifest m = manifest_of({listed("missing-1", "x"), listed("ok.bin", "content"), listed("long.bin", "content"),
                                  listed("folder.bin", "x"), listed("data/edited.bin", "content"),
                                  listed("link.bin", "content"), listed("dangling.bin", "x"), listed("missing-2", "")});

  auto report = verify_install(dir.path(), m);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(report->missing, ElementsAre("missing-1", "folder.bin", "dangling.bin", "missing-2"));
  EXPECT_THAT(report->mismatched, ElementsAre("long.bin", "data/edited.bin"));
  EXPECT_EQ(report->examined, 8u);
  EXPECT_FALSE(report->ok);
}

TEST(VerifyInstall, IsOkWhenEveryFileMatches) {
  TempDir dir;
  put(dir / "a", "alpha");
  put(dir / "sub/empty", "");
  for (const Manifest& m : {manifest_of({listed("a", "alpha"), listed("sub/empty", "")}), manifest_of({})}) {
    auto report = verify_install(dir.path(), m);
    ASSERT_TRUE(report);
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

}  // namespace
}  // namespace zelkor::patch
