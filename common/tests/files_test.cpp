/*
 * Tests file helpers in a real temporary directory, and with injected OS failures through a
 * FaultyFileSystem installed by ScopedFileSystem. Most cases target write_file_replace. It must
 * not write through or remove anything already at one of its temporary names. After a fault at any
 * step it must leave the old content and no other entry. It must also succeed once the disk
 * recovers.
 */
#include "zelkor/common/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "zelkor/common/os.h"
#include "zelkor/test_support/faulty_file_system.h"
#include "zelkor/test_support/scratch.h"

namespace zelkor::common {
namespace {

using test_support::FaultyFileSystem;
using test_support::FileOp;
using test_support::TempDir;

std::size_t entries(const fs::path& dir) {
  // Counts every entry, links included, to prove no temporary stays behind.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ExistingFile, OnlyRegularFilesWithLinksFollowed) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  // The broken link and the link to a folder cover the two ways a link can fail to name a regular
  // file.
  fs::create_symlink(dir / "nowhere", dir / "broken");
  fs::create_symlink(dir / "folder", dir / "folder-link");

  EXPECT_TRUE(is_existing_file(dir / "file"));
  EXPECT_TRUE(is_existing_file(dir / "link"));
  EXPECT_FALSE(is_existing_file(dir / "folder"));
  EXPECT_FALSE(is_existing_file(dir / "broken"));
  EXPECT_FALSE(is_existing_file(dir / "folder-link"));
  EXPECT_FALSE(is_existing_file(dir / "absent"));
  EXPECT_EQ(existing_file_size(dir / "link").value(), 1u);
  EXPECT_FALSE(existing_file_size(dir / "folder"));
}

TEST(Files, ReadWriteRoundTripAndOsErrors) {
  TempDir dir;
  // An embedded NUL and a 0xff byte survive as bytes but make the text read fail.
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_file(dir / "f", bytes));
  EXPECT_EQ(read_file_bytes(dir / "f").value(), bytes);
  EXPECT_EQ(read_file_text(dir / "f").error().message(), "stream did not contain valid UTF-8");

  EXPECT_EQ(read_file_bytes(dir / "absent").error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(write_file(dir / "no" / "f", "x").error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(Files, ReplaceLeavesNoTemporaryBehind) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "state", "old old old"));
  ASSERT_TRUE(write_file_replace(dir / "state", "new"));
  EXPECT_EQ(read_file_text(dir / "state").value(), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_NE(unique_temp_path(dir / "x", "tmp"), unique_temp_path(dir / "x", "tmp"));
}

TEST(Files, WriteNewFileRefusesAnythingAlreadyThere) {
  TempDir dir;
  ASSERT_TRUE(write_new_file(dir / "new", "bytes"));
  EXPECT_EQ(read_file_text(dir / "new").value(), "bytes");

  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  for (const char* name : {"new", "dangling", "folder"}) {
    auto written = write_new_file(dir / name, "other");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message(), "File exists (os error 17)") << name;
  }
  EXPECT_EQ(read_file_text(dir / "new").value(), "bytes");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A file it created but could not fill does not stay behind.
  FaultyFileSystem disk;
  // Only the write fails, so the file was created and the test checks that it is removed.
  disk.fail({FileOp::write_all, ENOSPC, "", std::nullopt});
  ScopedFileSystem use(disk);
  EXPECT_EQ(write_new_file(dir / "full", "x").error().message(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "full")));
}

// The temporary names of the next two writes of this thread.
std::pair<fs::path, fs::path> next_temp_paths(const fs::path& target) {
  // Relies on each temporary name of this thread taking the next counter value, so the probe's n
  // predicts the next two names.
  fs::path probe = unique_temp_path(target, "tmp");
  // "{name}.{pid}.{counter}.tmp": the counter is the second extension from the end.
  std::string counter = probe.stem().extension().string().substr(1);
  auto temp = [&](std::uint64_t n) {
    fs::path p = probe.parent_path() / probe.stem().stem();
    p += fmt::format(".{}.tmp", n);
    return p;
  };
  std::uint64_t n = std::stoull(counter);
  return {temp(n + 1), temp(n + 2)};
}

TEST(Files, ReplaceNeverWritesThroughWhatIsAtItsTemporaryName) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "state", "old"));
  ASSERT_TRUE(write_file(dir / "victim", "victim"));
  auto [first, second] = next_temp_paths(dir / "state");
  // The first name is a link to victim and the second a stale file, so the replace must pass over
  // both and use a third name.
  fs::create_symlink(dir / "victim", first);
  ASSERT_TRUE(write_file(second, "stale"));

  ASSERT_TRUE(write_file_replace(dir / "state", "new"));
  EXPECT_EQ(read_file_text(dir / "state").value(), "new");
  EXPECT_EQ(read_file_text(dir / "victim").value(), "victim");
  // What it found is not its own to remove.
  EXPECT_EQ(fs::read_symlink(first), dir / "victim");
  EXPECT_EQ(read_file_text(second).value(), "stale");
  // state, victim, the link and the stale file remain.
  EXPECT_EQ(entries(dir.path()), 4u);
}

// A writer with its own naming rule (the chunk store's) is given each name
// in turn and passes over one that something holds already.
fs::path numbered_temp(const fs::path& target) {
  static int next = 0;
  fs::path temp = target;
  // The static counter alternates t0 and t1; the first name offered is the t0 link, so the writer
  // must move on to t1.
  temp += ".t" + std::to_string(next++ % 2);
  return temp;
}

TEST(Files, ReplaceTakesTheWritersOwnTemporaryNames) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "victim", "victim"));
  fs::create_symlink(dir / "victim", dir / "object.t0");
  ASSERT_TRUE(write_file_replace(dir / "object", "bytes", &numbered_temp));
  EXPECT_EQ(read_file_text(dir / "object").value(), "bytes");
  EXPECT_EQ(read_file_text(dir / "victim").value(), "victim");
  // t1 was renamed onto object, leaving victim, the t0 link and object.
  EXPECT_FALSE(fs::exists(dir / "object.t1"));
  EXPECT_EQ(entries(dir.path()), 3u);
}

TEST(Files, ReadExactAtReadsTheWholeRangeOrFails) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "0123456789"));
  File file = file_system().open_for_reading(dir / "f").value();
  char out[4];
  ASSERT_TRUE(read_exact_at(file, 3, out));
  EXPECT_EQ(std::string(out, 4), "3456");
  ASSERT_TRUE(read_exact_at(file, 6, out));  // the last bytes
  EXPECT_EQ(std::string(out, 4), "6789");
  // 7 leaves three bytes for four, 10 is the end and 100 lies past it; all give the same
  // short-read error.
  for (std::uint64_t offset : {7u, 10u, 100u}) {
    const Status short_read = read_exact_at(file, offset, out);
    ASSERT_FALSE(short_read) << offset;
    EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");
  }
}

// A state write that meets a full, failing or forbidding disk at each of its
// steps leaves the previous state whole and nothing else, and the next write
// (once the disk is well again) goes through.
TEST(Files, ReplaceSurvivesDiskFaultsAtEveryStep) {
  for (FileOp op : {FileOp::create_new, FileOp::write_all, FileOp::close, FileOp::rename}) {
    for (int error : {ENOSPC, EIO, EACCES}) {
      SCOPED_TRACE(fmt::format("{} fails with {}", test_support::file_op_name(op), Error::os(error).message()));
      TempDir dir;
      ASSERT_TRUE(write_file(dir / "state.json", "previous"));
      FaultyFileSystem disk;
      disk.fail({op, error, "", std::nullopt});
      ScopedFileSystem use(disk);

      auto written = write_file_replace(dir / "state.json", "next");
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), Error::os(error).message());
      // Exactly one failure shows the injected fault was hit and nothing was retried through it.
      EXPECT_EQ(disk.failures(), 1);
      EXPECT_EQ(read_file_text(dir / "state.json").value(), "previous");
      EXPECT_EQ(entries(dir.path()), 1u);

      // With the fault cleared, a second write shows the failed one left nothing in its way.
      disk.clear();
      ASSERT_TRUE(write_file_replace(dir / "state.json", "next"));
      EXPECT_EQ(read_file_text(dir / "state.json").value(), "next");
      EXPECT_EQ(entries(dir.path()), 1u);
    }
  }
}

}  // namespace
}  // namespace zelkor::common
