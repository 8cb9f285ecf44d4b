/*
 * Checks BLAKE3 hash texts, "b3:" followed by lowercase hex, from in-memory bytes and from files:
 * both must agree with each other and with the external b3sum tool, for empty input and for sizes
 * around the read buffer. Other tests check that texts compare only by exact case and prefix, that
 * a failed file hash carries just the OS error with no cause, and that a file still open for
 * writing hashes without disturbing its writer.
 */
#include "zelkor/patch/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>

#include "zelkor/common/files.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

using test_support::TempDir;

constexpr char kEmptyHash[] = "b3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// Each byte is the low 8 bits of one 64-bit draw, so the same size and seed always give the same
// bytes.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// The reference tool's answer for a file, as a hash text.
std::string b3sum_of(const fs::path& path) {
  // --no-names makes b3sum print only the hex digest, so adding "b3:" gives the same form as
  // hash_bytes.
  std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  // Only the first output line is read; with no output the result is "b3:" alone, which fails
  // every comparison.
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "b3:" + out;
}

bool is_hash_text(const std::string& text) {
  // The length check plus the lowercase-only digit set rejects uppercase or bare-hex texts.
  return text.size() == kHashTextLength && text.starts_with("b3:") &&
         std::all_of(text.begin() + 3, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(Hash, EmptyInputIsTheKnownBlake3Hash) {
  TempDir dir;
  ASSERT_OK(common::write_file(dir / "empty", ""));
  EXPECT_EQ(hash_bytes(""), kEmptyHash);
  EXPECT_EQ(hash_file(dir / "empty").value(), kEmptyHash);
  EXPECT_EQ(b3sum_of(dir / "empty"), kEmptyHash);
}

TEST(Hash, FileEqualsBytesAndReferenceToolAroundTheBufferSize) {
  TempDir dir;
  // Around one read buffer, and a size whose last read is a short one.
  for (std::size_t size : {1u, 1'048'575u, 1'048'576u, 1'048'577u, 3'145'728u + 4'099u}) {
    SCOPED_TRACE(size);
    std::string content = random_bytes(size, static_cast<unsigned>(size));
    fs::path path = dir / std::to_string(size);
    ASSERT_OK(common::write_file(path, content));

    std::string from_file = hash_file(path).value();
    EXPECT_TRUE(is_hash_text(from_file)) << from_file;
    EXPECT_EQ(from_file, hash_bytes(content));
    EXPECT_EQ(from_file, b3sum_of(path));
  }
}

TEST(Hash, TextsMatchOnlyExactly) {
  std::string text = hash_bytes("abc");
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_NE(text, upper);  // "abc" hashes to at least one letter digit
  // Without its "b3:" prefix the digest no longer matches, so the prefix is part of the compared
  // text.
  EXPECT_NE(text, text.substr(3));
}

TEST(Hash, FailuresAreTheOsErrorAlone) {
  TempDir dir;
  auto absent = hash_file(dir / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(absent.error().cause(), nullptr);
  EXPECT_FALSE(fs::exists(dir / "absent"));

  // A folder opens but its first read fails.
  auto folder = hash_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

TEST(Hash, FileHeldOpenForWritingStillHashes) {
  TempDir dir;
  fs::path path = dir / "growing";
  int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  std::string content = random_bytes(70'000, 7);
  ASSERT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  EXPECT_EQ(hash_file(path).value(), hash_bytes(content));
  // The writer is undisturbed by the reader.
  EXPECT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  // The extra byte shows that each call hashes the file's current contents, here 70,001 bytes.
  EXPECT_EQ(hash_file(path).value(), hash_bytes(content + "x"));
}

}  // namespace
}  // namespace zelkor::patch
