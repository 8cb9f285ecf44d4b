/*
 * Tests the install-state file: write_install_state must produce one exact pretty JSON text,
 * creating parent folders, replacing the file whole and returning filesystem errors as their
 * system messages. read_install_state must read that text back and report an absent path or a
 * folder as no record. It must also accept reordered or unknown members and a four-element array,
 * and refuse every other shape with one exact error message.
 */
#include "zelkor/patch/install_state.h"

#include <gtest/gtest.h>

#include "zelkor/common/files.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

using test_support::TempDir;

// The record every reading case must reproduce; its four strings are in the order of the channel,
// version, buildId and manifestHash members, which is also the order the array form lists them in.
const InstallState sample{"live", "1.2.3", "b42", "b3:0123abcd"};

std::string read_error(const fs::path& path) {
  auto result = read_install_state(path);
  if (!result) return result.error().message();
  return *result ? "<record>" : "<none>";
}

TEST(InstallStateFile, WritesTheExactTextAndReadsItBack) {
  TempDir dir;
  fs::path path = dir / "install" / "sub" / kInstallStateFileName;  // parents are created
  ASSERT_OK(write_install_state(sample, path));
  EXPECT_EQ(common::read_file_text(path).value(),
            "{\n"
            "  \"channel\": \"live\",\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"buildId\": \"b42\",\n"
            "  \"manifestHash\": \"b3:0123abcd\"\n"
            "}");
  EXPECT_EQ(read_install_state(path).value(), sample);

  // Rewriting replaces the file whole and leaves no temporary file behind.
  const InstallState escaped{"a\"b", "c\\d", "e\tf", "caf\xC3\xA9"};
  ASSERT_OK(write_install_state(escaped, path));
  // Quote and backslash gain a backslash and the tab becomes \t, while the bytes above ASCII are
  // written as they are and read back unchanged.
  EXPECT_EQ(common::read_file_text(path).value(),
            "{\n"
            "  \"channel\": \"a\\\"b\",\n"
            "  \"version\": \"c\\\\d\",\n"
            "  \"buildId\": \"e\\tf\",\n"
            "  \"manifestHash\": \"caf\xC3\xA9\"\n"
            "}");
  EXPECT_EQ(read_install_state(path).value(), escaped);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// Failures reach the caller as the system's own message: a path whose parent is a plain file, and
// a target that is itself a folder.
TEST(InstallStateFile, WriteErrorsComeBackUnchanged) {
  TempDir dir;
  ASSERT_OK(common::write_file(dir / "file", "x"));
  EXPECT_EQ(write_install_state(sample, dir / "file" / "state.json").error().message(),
            "Not a directory (os error 20)");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(write_install_state(sample, dir / "folder").error().message(), "Is a directory (os error 21)");
  // Two entries, the file and the folder, show that neither failed write left anything behind in
  // the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(InstallStateFile, ReaderRules) {
  TempDir dir;
  EXPECT_EQ(read_error(dir / "absent"), "<none>");
  // A folder bearing the state file's name counts as no record rather than as an error.
  fs::create_directory(dir / ".zelkor-state.json");
  EXPECT_EQ(read_error(dir / ".zelkor-state.json"), "<none>");

  // Any order, unknown keys of any shape, trailing whitespace and line breaks.
  const std::string_view same[] = {
      R"({"manifestHash":"b3:0123abcd","x":{"y":[1,null]},"buildId":"b42","version":"1.2.3","channel":"live","x":2})"
      "\n\n  \t",
      R"(["live","1.2.3","b42","b3:0123abcd"])",
  };
  // The array form takes the four values by position; both texts must give the sample.
  for (std::string_view text : same) {
    ASSERT_OK(common::write_file(dir / "s", text));
    auto read = read_install_state(dir / "s");
    ASSERT_OK(read);
    EXPECT_EQ(read->value(), sample) << text;
  }

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Columns are 1-based and name the last character read when the error was found, e.g. the
  // closing brace at 34 in the missing-version case, or the x at 19 after a complete array. The
  // empty text reports column 0, a leading byte-order mark fails at its first byte, and "{} {}"
  // fails on the first object before any trailing text is looked at. A repeated known key is
  // refused though repeated unknown keys were accepted above.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"channel\": \"a\",\n  \"channel\": \"b\"\n}", "duplicate field `channel` at line 3 column 12"},
      {R"({"channel":"a","manifestHash":"h"})", "missing field `version` at line 1 column 34"},
      {R"(["a","b","c"])", "invalid length 3, expected struct InstallState with 4 elements at line 1 column 13"},
      {R"(["a","b","c","d","e"])",
       "invalid length 5, expected struct InstallState with 4 elements at line 1 column 21"},
      {R"({"channel":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"\"live\"", "invalid type: string \"live\", expected struct InstallState at line 1 column 6"},
      {"{} {}", "missing field `channel` at line 1 column 2"},
      {R"(["a","b","c","d"] x)", "trailing characters at line 1 column 19"},
      {"{\"channel\":\"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  // Each case overwrites the same file, so every read sees only that case's text.
  for (const Case& c : cases) {
    ASSERT_OK(common::write_file(dir / "s", c.text));
    EXPECT_EQ(read_error(dir / "s"), c.message) << c.text;
  }
}

}  // namespace
}  // namespace zelkor::patch
