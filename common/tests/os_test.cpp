/*
 * Tests the file-system layer against the real disk and against a fault-injecting double. The
 * system tests build small trees of files, folders and symbolic links in a scratch folder. Each
 * call must then either succeed or fail with the exact operating-system message, and a call that
 * has to act on a link itself must never follow it. The fault tests put a FaultyFileSystem in
 * place of the process-wide file system through ScopedFileSystem, so that write_file goes through
 * it. They then compare the call and failure counts kept for each operation.
 */
#include "zelkor/common/os.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/test_support/faulty_file_system.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::common {
namespace {

using test_support::FaultyFileSystem;
using test_support::FileOp;
using test_support::TempDir;

// Builds the message the layer gives for an OS error code, so expectations follow the layer's own
// formatting. For example, os_text(EIO) is checked below to read "Input/output error (os error
// 5)".
std::string os_text(int code) { return Error::os(code).message(); }

// create_new must refuse every existing name: a link whose target exists, a dangling link and a
// folder, as well as a plain file.
TEST(SystemFileSystem, CreateNewNeverOpensWhatExists) {
  TempDir dir;
  FileSystem& files = system_file_system();
  ASSERT_TRUE(write_file(dir / "target", "kept"));
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");

  for (const char* name : {"target", "link", "dangling", "folder"}) {
    auto created = files.create_new(dir / name);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().message(), "File exists (os error 17)") << name;
  }
  // The refused calls left the existing file's bytes alone.
  EXPECT_EQ(read_file_text(dir / "target").value(), "kept");
  // No call created the missing file that the dangling link points at.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  File file = files.create_new(dir / "fresh").value();
  ASSERT_TRUE(files.write_all(file, "fresh bytes"));
  // 11 is the length of "fresh bytes", so size already reports what write_all wrote, before close.
  EXPECT_EQ(files.size(file).value(), 11u);
  ASSERT_TRUE(files.close(file));
  // A successful close leaves the File marked as not open.
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(read_file_text(dir / "fresh").value(), "fresh bytes");
}

TEST(SystemFileSystem, ReadsAtOffsetsAndReportsMetadataWithAndWithoutLinks) {
  TempDir dir;
  FileSystem& files = system_file_system();
  ASSERT_TRUE(write_file(dir / "data", "0123456789"));
  fs::create_symlink(dir / "data", dir / "link");

  // The file is opened through a link, so open_for_reading follows links, while symlink_status
  // below does not.
  File file = files.open_for_reading(dir / "link").value();
  char buffer[4];
  // Reading 4 bytes at offset 6 of a 10-byte file gives "6789". At offset 10, the end, the read
  // returns 0 bytes rather than an error.
  EXPECT_EQ(files.read_at(file, 6, buffer).value(), 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(files.read_at(file, 10, buffer).value(), 0u);
  // A positioned read leaves the position where it was.
  EXPECT_EQ(files.read(file, buffer).value(), 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");

  EXPECT_EQ(files.status(dir / "link").value().type, fs::file_type::regular);
  EXPECT_EQ(files.status(dir / "link").value().size, 10u);
  EXPECT_EQ(files.symlink_status(dir / "link").value().type, fs::file_type::symlink);
  EXPECT_EQ(files.status(dir.path()).value().type, fs::file_type::directory);
  // A missing path fails with ENOENT's text, both from status and from open_for_reading.
  EXPECT_EQ(files.status(dir / "absent").error().message(), os_text(ENOENT));
  EXPECT_EQ(files.open_for_reading(dir / "absent").error().message(), os_text(ENOENT));
}

TEST(SystemFileSystem, RemoveTakesTheLinkNotItsTargetAndFoldersAreCreated) {
  TempDir dir;
  FileSystem& files = system_file_system();
  ASSERT_TRUE(write_file(dir / "target", "x"));
  fs::create_symlink(dir / "target", dir / "link");

  // remove on a link deletes only the link. Removing the same name a second time fails with
  // ENOENT, so a repeated remove is not treated as success.
  ASSERT_TRUE(files.remove(dir / "link"));
  EXPECT_FALSE(files.symlink_status(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_EQ(files.remove(dir / "link").error().message(), os_text(ENOENT));

  // create_dir makes one level and fails on an existing folder or a missing parent. create_dirs
  // makes every level, succeeds again when they already exist, and fails with ENOTDIR when a file
  // stands in the way.
  ASSERT_TRUE(files.create_dir(dir / "one"));
  EXPECT_EQ(files.create_dir(dir / "one").error().message(), os_text(EEXIST));
  EXPECT_EQ(files.create_dir(dir / "a" / "b").error().message(), os_text(ENOENT));
  ASSERT_TRUE(files.create_dirs(dir / "a" / "b"));
  ASSERT_TRUE(files.create_dirs(dir / "a" / "b"));
  EXPECT_EQ(files.create_dirs(dir / "target" / "below").error().message(), os_text(ENOTDIR));

  // After the move the source name is gone, so renaming it again fails.
  ASSERT_TRUE(files.rename(dir / "target", dir / "one" / "moved"));
  EXPECT_EQ(files.rename(dir / "target", dir / "again").error().message(), os_text(ENOENT));
}

TEST(SystemFileSystem, ListsAFolderWithoutFollowingLinks) {
  TempDir dir;
  FileSystem& files = system_file_system();
  fs::create_directories(dir / "folder/inner");
  ASSERT_OK(write_file(dir / "folder/file", "x"));
  fs::create_symlink(dir / "folder/inner", dir / "folder/link");
  fs::create_symlink(dir / "folder", dir / "to-folder");

  // list_dir reports each entry's own type: the link to a folder shows as a symlink, not as a
  // directory.
  auto listed = files.list_dir(dir / "folder");
  ASSERT_OK(listed);
  std::vector<std::pair<std::string, fs::file_type>> entries;
  for (const DirEntry& entry : *listed) entries.emplace_back(entry.name, entry.type);
  // Sorted so that the check does not depend on the order in which list_dir returns entries.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, fs::file_type>>{{"file", fs::file_type::regular},
                                                                         {"inner", fs::file_type::directory},
                                                                         {"link", fs::file_type::symlink}}));
  // An empty folder lists as an empty vector, not as an error.
  EXPECT_TRUE(files.list_dir(dir / "folder/inner").value().empty());

  // A link, a file or nothing where the folder should be.
  for (const auto& [name, text] : {std::pair{"to-folder", os_text(ENOTDIR)}, std::pair{"folder/file", os_text(ENOTDIR)},
                                   std::pair{"absent", os_text(ENOENT)}}) {
    // A link to a folder is refused with ENOTDIR, the same as a plain file, so list_dir does not
    // follow a link at the path it is given.
    auto failed = files.list_dir(dir / name);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().message(), text) << name;
  }
}

TEST(SystemFileSystem, RemovesATreeAndNeverWhatALinkLeadsTo) {
  TempDir dir;
  FileSystem& files = system_file_system();
  fs::create_directories(dir / "outside/keep");
  ASSERT_OK(write_file(dir / "outside/keep/kept", "kept"));
  fs::create_directories(dir / "tree/a/b");
  ASSERT_OK(write_file(dir / "tree/a/b/file", "x"));
  ASSERT_OK(write_file(dir / "tree/top", "x"));
  fs::create_symlink(dir / "outside", dir / "tree/a/to-outside");
  fs::create_symlink(dir / "outside/keep/kept", dir / "tree/to-file");
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  // remove_tree deletes everything under the tree, links included. The folder and the file that
  // those links lead to survive.
  ASSERT_OK(files.remove_tree(dir / "tree"));
  // symlink_status is used so that a leftover dangling link would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_file_text(dir / "outside/keep/kept").value(), "kept");

  // A link at the path itself goes as a link; a file as a file; nothing there is fine.
  fs::create_symlink(dir / "outside", dir / "link");
  ASSERT_OK(write_file(dir / "file", "x"));
  for (const char* name : {"link", "file", "absent"}) {
    ASSERT_OK(files.remove_tree(dir / name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(read_file_text(dir / "outside/keep/kept").value(), "kept");
}

// os_error_text gives the bare system message. The error's message adds the "(os error N)" suffix.
TEST(OsErrorText, IsTheSystemsMessage) {
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied");
  EXPECT_EQ(os_text(EIO), "Input/output error (os error 5)");
}

TEST(Threads, RunOnNewThreadWaitsAndGivesTheStackAndName) {
  std::size_t stack = 0;
  char name[16] = {};
  // 8 MiB is requested. The check below is only "at least", so a larger stack also passes.
  constexpr std::size_t kStack = std::size_t{8} * 1024 * 1024;
  // run_on_new_thread returns only after the body has run, which is why stack and name can be read
  // right after it.
  ASSERT_TRUE(run_on_new_thread("stack-check", kStack, [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    // name has 16 bytes, the buffer size Linux uses for thread names: 15 characters plus the
    // terminator.
    pthread_getname_np(pthread_self(), name, sizeof name);
  }));
  EXPECT_GE(stack, kStack);
  EXPECT_STREQ(name, "stack-check");

  // Names longer than the system takes are cut, not refused.
  ASSERT_TRUE(run_on_new_thread("a-name-longer-than-fifteen", 1 << 20,
                                [&] { pthread_getname_np(pthread_self(), name, sizeof name); }));
  // The 26-character name keeps its first 15 characters.
  EXPECT_STREQ(name, "a-name-longer-t");
}

TEST(ScopedFileSystem, ReplacesForTheScopeAndRestores) {
  FaultyFileSystem outer;
  FaultyFileSystem inner;
  {
    // Each ScopedFileSystem makes file_system() return its file system until the scope ends, then
    // the one before it. With no scope active, file_system() returns system_file_system().
    ScopedFileSystem use_outer(outer);
    {
      ScopedFileSystem use_inner(inner);
      EXPECT_EQ(&file_system(), &inner);
    }
    EXPECT_EQ(&file_system(), &outer);
  }
  EXPECT_EQ(&file_system(), &system_file_system());
}

// Three files written one after another through the layer; the fault decides
// which of the writes fail and with what.
struct FaultCase {
  const char* name;
  // The fault is given as an operation, an error code, a path to match (empty matches all) and
  // which matching call fails (nullopt fails every one).
  test_support::Fault fault;
  // The error each of "one", "two", "three" fails with, or nullopt.
  std::vector<std::optional<int>> expected;
};

TEST(FaultyFileSystem, FailsTheChosenCallsAndCountsEveryCall) {
  // "The second write to a path" names "three", which gets only one write, so nothing fails. Every
  // rename fault leaves write_file untouched, because write_file never renames.
  const FaultCase cases[] = {
      {"every create", {FileOp::create_or_truncate, ENOSPC, "", std::nullopt}, {ENOSPC, ENOSPC, ENOSPC}},
      {"writes to one path", {FileOp::write_all, EIO, "two", std::nullopt}, {std::nullopt, EIO, std::nullopt}},
      {"the second write", {FileOp::write_all, EACCES, "", 2}, {std::nullopt, EACCES, std::nullopt}},
      {"the second write to a path", {FileOp::write_all, EIO, "three", 2}, {std::nullopt, std::nullopt, std::nullopt}},
      {"a close", {FileOp::close, EIO, "three", std::nullopt}, {std::nullopt, std::nullopt, EIO}},
      {"another operation", {FileOp::rename, ENOSPC, "", std::nullopt}, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultyFileSystem disk;
    disk.fail(c.fault);
    ScopedFileSystem use(disk);
    int failed = 0;
    const char* names[] = {"one", "two", "three"};
    for (std::size_t i = 0; i < 3; ++i) {
      // write_file returns the error of the first step that fails. A failed close in the "a close"
      // case therefore fails the whole write.
      Status written = write_file(dir / names[i], names[i]);
      if (c.expected[i]) {
        ++failed;
        ASSERT_FALSE(written) << names[i];
        EXPECT_EQ(written.error().message(), os_text(*c.expected[i])) << names[i];
      } else {
        ASSERT_OK(written) << names[i];
        EXPECT_EQ(read_file_text(dir / names[i]).value(), names[i]);
      }
    }
    // failures counts only the calls that failed, one for each file whose write was expected to
    // fail.
    EXPECT_EQ(disk.failures(), failed);
    // write_file creates each of the three files once, whatever the fault.
    EXPECT_EQ(disk.calls(FileOp::create_or_truncate), 3);
    // A failed create never gets as far as a write or a close.
    const int created = c.fault.op == FileOp::create_or_truncate ? 0 : 3;
    EXPECT_EQ(disk.calls(FileOp::write_all), created);
    // A failed write skips its close. For example, "writes to one path" fails once and so makes 2
    // closes. A failing close still counts as a call, so a close fault keeps all 3.
    EXPECT_EQ(disk.calls(FileOp::close), created - (c.fault.op == FileOp::write_all ? failed : 0));
    EXPECT_EQ(disk.calls(FileOp::rename), 0);
  }
}

TEST(FaultyFileSystem, MatchesEitherPathOfARenameAndDisarms) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "from", "x"));
  FaultyFileSystem disk;
  // The fault names the destination "dest", and it still catches the rename.
  disk.fail({FileOp::rename, EACCES, "dest", std::nullopt});
  EXPECT_EQ(disk.rename(dir / "from", dir / "dest").error().message(), os_text(EACCES));
  // The refused rename left the source in place.
  EXPECT_TRUE(fs::exists(dir / "from"));
  // clear disarms the fault, so the same rename then succeeds. The counts are kept: two rename
  // calls, of which one failed.
  disk.clear();
  EXPECT_TRUE(disk.rename(dir / "from", dir / "dest"));
  EXPECT_EQ(disk.calls(FileOp::rename), 2);
  EXPECT_EQ(disk.failures(), 1);
}

}  // namespace
}  // namespace zelkor::common
