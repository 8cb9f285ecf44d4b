/*
 * Tests the chunk store's addressing and presence checks. An id with one leading "b3:" removed
 * maps to cas/aa/bb/<body>.zst under the staging folder, and to aa/bb/<body>.zst as an object key
 * that chunk_url joins to the manifest's chunk base URL. Ids holding a separator, a NUL or an
 * unremoved prefix are refused with the same message by both path and key, and get no URL.
 * chunk_present decides whether a stored file may be reused, and chunk_temp_path gives per-writer
 * temporary names beside the chunk.
 */
#include "zelkor/patch/chunk_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "zelkor/common/files.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::patch {
namespace {

using test_support::TempDir;

// A 64-character body whose first four characters, 0a and 1b, become the two fan-out folders.
const std::string kDigits = "0a1b" + std::string(60, 'c');
const std::string kTwoByte = "\xc3\xa9";  // U+00E9, two bytes in UTF-8

Manifest manifest_at(std::string base) {
  Manifest manifest;
  manifest.chunk_base_url = std::move(base);
  return manifest;
}

struct AddressCase {
  std::string id;
  std::optional<std::string> store_path;  // below the staging folder; none when refused
  // The object key has the same layout without cas/, and is lower-case.
  std::optional<std::string> object_key;
};

TEST(ChunkStore, AddressesFromIds) {
  // The store path keeps the id's case while the key lowercases it. A fan-out pair that is
  // missing, or whose two bytes would split a UTF-8 character, is written as 00, as "b3:abc" gives
  // ab/00.
  const AddressCase cases[] = {
      {"b3:" + kDigits, "cas/0a/1b/" + kDigits + ".zst", "0a/1b/" + kDigits + ".zst"},
      {"b3:ABCDEF", "cas/AB/CD/ABCDEF.zst", "ab/cd/abcdef.zst"},
      {"abcdef", "cas/ab/cd/abcdef.zst", "ab/cd/abcdef.zst"},
      {"b3:", "cas/00/00/.zst", "00/00/.zst"},
      {"b3:a", "cas/00/00/a.zst", "00/00/a.zst"},
      {"b3:ab", "cas/ab/00/ab.zst", "ab/00/ab.zst"},
      {"b3:abc", "cas/ab/00/abc.zst", "ab/00/abc.zst"},
      {"b3:x" + kTwoByte, "cas/00/00/x" + kTwoByte + ".zst", "00/00/x" + kTwoByte + ".zst"},
      {"b3:" + kTwoByte + "ab", "cas/" + kTwoByte + "/ab/" + kTwoByte + "ab.zst",
       kTwoByte + "/ab/" + kTwoByte + "ab.zst"},
      // A whole character may stand as bb; one cut at byte 4 leaves bb "00".
      {"b3:ab" + kTwoByte + "cd", "cas/ab/" + kTwoByte + "/ab" + kTwoByte + "cd.zst",
       "ab/" + kTwoByte + "/ab" + kTwoByte + "cd.zst"},
      {"b3:abx" + kTwoByte, "cas/ab/00/abx" + kTwoByte + ".zst", "ab/00/abx" + kTwoByte + ".zst"},
      // Only one prefix is removed, and only the exact lower-case one.
      {"b3:b3:ab", std::nullopt, std::nullopt},
      {"B3:abcd", std::nullopt, std::nullopt},
      {"b3:ab/cd", std::nullopt, std::nullopt},
      {"b3:ab\\cd", std::nullopt, std::nullopt},
      {std::string("b3:ab\0cd", 8), std::nullopt, std::nullopt},
  };
  const fs::path staging = "/some/install/.staging";
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.id);
    auto path = chunk_store_path(staging, c.id);
    auto key = chunk_object_key(c.id);
    if (!c.store_path) {
      ASSERT_FALSE(path);
      ASSERT_FALSE(key);
      // The id as given; only the NUL, which cannot be shown, is escaped.
      std::string named = c.id;
      if (auto nul = named.find('\0'); nul != std::string::npos) named.replace(nul, 1, "\\u0000");
      // The message quotes the id after the "unsafe chunk id: " text.
      EXPECT_EQ(path.error().message(), "unsafe chunk id: " + named);
      EXPECT_EQ(key.error().message(), "unsafe chunk id: " + named);
      // A refused id yields no URL either.
      EXPECT_FALSE(chunk_url(manifest_at("https://cdn"), c.id));
      continue;
    }
    ASSERT_OK(path);
    ASSERT_OK(key);
    EXPECT_EQ(*path, staging / *c.store_path);
    // The path read relative to staging gives back exactly the expected text, so nothing climbs
    // out of the staging folder.
    EXPECT_EQ(path->lexically_relative(staging).generic_string(), *c.store_path);
    // Exactly four components are added: cas, the two fan-out folders and the file, even for
    // "b3:", whose file name is just ".zst".
    EXPECT_EQ(std::distance(path->begin(), path->end()), std::distance(staging.begin(), staging.end()) + 4);
    EXPECT_EQ(*key, *c.object_key);
  }
}

TEST(ChunkStore, UrlTrimsOnlyTrailingSlashesOfTheBase) {
  const std::string id = "b3:ABCDEF";
  const struct {
    std::string base;
    std::string url;
  } cases[] = {
      {"https://cdn.example/chunks", "https://cdn.example/chunks/ab/cd/abcdef.zst"},
      {"https://cdn.example/chunks/", "https://cdn.example/chunks/ab/cd/abcdef.zst"},
      {"https://cdn.example/chunks///", "https://cdn.example/chunks/ab/cd/abcdef.zst"},
      {"https://cdn.example//chunks", "https://cdn.example//chunks/ab/cd/abcdef.zst"},
      {"https://cdn.example/chunks\\/", "https://cdn.example/chunks\\/ab/cd/abcdef.zst"},
      {"https://cdn.example/a b?x=1", "https://cdn.example/a b?x=1/ab/cd/abcdef.zst"},
      {"", "/ab/cd/abcdef.zst"},
      {"///", "/ab/cd/abcdef.zst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // Only trailing slashes of the base are trimmed, and one slash joins the lowercased key. Inner
    // double slashes, a backslash, a space and a query stay as given, and an empty or all-slash
    // base gives a URL starting with "/".
    EXPECT_EQ(chunk_url(manifest_at(c.base), id).value(), c.url);
  }
}

TEST(ChunkStore, PresentOnlyAsARegularFileOfTheStoredLength) {
  TempDir dir;
  ASSERT_OK(common::write_file(dir / "chunk.zst", "12345"));
  fs::create_directory(dir / "folder.zst");
  fs::create_symlink(dir / "nowhere", dir / "broken.zst");
  // link.zst points at the five-byte chunk, while broken.zst points at a path that is never
  // created.
  fs::create_symlink(dir / "chunk.zst", dir / "link.zst");

  EXPECT_TRUE(chunk_present(dir / "chunk.zst", 5));
  // The length must match exactly: one byte less or more fails.
  EXPECT_FALSE(chunk_present(dir / "chunk.zst", 4));
  EXPECT_FALSE(chunk_present(dir / "chunk.zst", 6));
  // A symlink to a regular file of the right length counts as present.
  EXPECT_TRUE(chunk_present(dir / "link.zst", 5));
  EXPECT_FALSE(chunk_present(dir / "folder.zst", 0));
  struct stat folder;
  ASSERT_EQ(::stat((dir / "folder.zst").c_str(), &folder), 0);
  // A folder fails even when asked for its own reported size, so only regular files count.
  EXPECT_FALSE(chunk_present(dir / "folder.zst", static_cast<std::uint32_t>(folder.st_size)));
  EXPECT_FALSE(chunk_present(dir / "broken.zst", 0));
  EXPECT_FALSE(chunk_present(dir / "absent.zst", 0));

  ASSERT_OK(common::write_file(dir / "empty.zst", ""));
  // An empty regular file is present when the expected length is 0.
  EXPECT_TRUE(chunk_present(dir / "empty.zst", 0));
}

TEST(ChunkStore, TemporaryNamesAreUniquePerWriterBesideTheChunk) {
  // The second id has an empty body, whose store file name is ".zst".
  for (const std::string& id : {"b3:" + kDigits, std::string("b3:")}) {
    SCOPED_TRACE(id);
    fs::path store = chunk_store_path("/staging", id).value();
    // Two calls for the same chunk must give different names, so writers never share a temporary
    // file.
    fs::path first = chunk_temp_path(store);
    fs::path second = chunk_temp_path(store);
    EXPECT_NE(first, second);
    for (const fs::path& temp : {first, second}) {
      EXPECT_EQ(temp.parent_path(), store.parent_path());
      EXPECT_EQ(temp.extension(), ".tmp");
      // The temporary name starts with the id's body and a dot; for the empty body it starts with
      // the dot alone.
      EXPECT_TRUE(temp.filename().string().starts_with(id.substr(3) + "."));
      EXPECT_NE(temp, store);
    }
  }
}

}  // namespace
}  // namespace zelkor::patch
