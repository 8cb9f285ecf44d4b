#include "zelkor/common/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "zelkor/common/test_support.h"

namespace zelkor::common {
namespace {

TEST(ExistingFile, OnlyRegularFilesWithLinksFollowed) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_NE(unique_temp_path(dir / "x", "tmp"), unique_temp_path(dir / "x", "tmp"));
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, long enough for the fast path", true},
      {"\xc3\xa9t\xc3\xa9", true},  // é
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x8e\xae", true},   // 🎮
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"abcdefgh\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace zelkor::common
