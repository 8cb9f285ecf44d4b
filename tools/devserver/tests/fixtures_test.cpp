/*
 * Checks the fixture publisher, which splits files into chunks, stores each distinct chunk as a
 * zstd frame under object_key and writes a manifest describing them. Small helpers build
 * repeatable random input, undo zstd and gzip, and list chunk hashes. With them the tests decode
 * what was written and compare it with the source bytes. Coverage spans both fixed and
 * content-defined chunking, the layout of object keys, how content-defined boundaries react to an
 * edit, and plain or gzipped manifest output.
 */
#include "zelkor/devserver/fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "zelkor/common/files.h"
#include "zelkor/patch/hash.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::devserver {
namespace {

// The same seed gives the same bytes, so chunk hashes repeat between runs; each byte is the low 8
// bits of one mt19937 draw.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Sizes the output from the frame header. A frame without a recorded content size, or one that
// fails to decode, returns a marker string so the comparison fails with readable text.
std::string zstd_decode(const std::string& frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<no frame>";
  std::string out(static_cast<std::size_t>(size), '\0');
  const auto n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return "<bad frame>";
  out.resize(n);
  return out;
}

std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  // 15 + 16 asks zlib for a 32 KiB window and a gzip header and trailer rather than a raw zlib
  // stream.
  inflateInit2(&stream, 15 + 16);
  // There is one fixed 1 MiB buffer and a single Z_FINISH call, so output that does not fit leaves
  // the stream unfinished and the marker is returned.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return code == Z_STREAM_END ? out : "<bad gzip>";
}

// Hashes each chunk the same way the manifest names chunks, so the ids are comparable.
std::vector<std::string> ids_of(std::string_view bytes, Chunking chunking, std::uint32_t size) {
  std::vector<std::string> ids;
  for (auto chunk : split_chunks(bytes, chunking, size)) ids.push_back(patch::hash_bytes(chunk));
  return ids;
}

TEST(FixturePublisher, PublishesAFolderWhoseObjectsDecodeToTheFiles) {
  test_support::TempDir dir;
  const std::string big = random_bytes(40000, 1);
  // Sorted by path this is data/copy.bin, data/empty.txt, data/small.txt, game.exe, the manifest
  // order relied on below (index 1 is the empty file, index 3 is game.exe).
  const std::map<std::string, std::string> files = {
      {"game.exe", big},
      {"data/copy.bin", big},  // the same chunks again: stored once
      {"data/empty.txt", ""},
      {"data/small.txt", "hello"},
  };
  for (const auto& [path, bytes] : files) {
    ASSERT_TRUE(common::create_dirs((dir / "src" / path).parent_path()));
    ASSERT_TRUE(common::write_file(dir / "src" / path, bytes));
  }
  // The same source is published twice, once per chunking mode, into separate output folders.
  for (Chunking chunking : {Chunking::fixed, Chunking::content_defined}) {
    const auto out = dir / (chunking == Chunking::fixed ? "fixed" : "cdc");
    PublishOptions options;
    options.chunk_base_url = "http://127.0.0.1:1/cdn";
    options.chunk_size = 4096;
    options.chunking = chunking;
    auto build = publish_folder(dir / "src", options, out);
    ASSERT_TRUE(build) << build.error().chain();

    const auto& manifest = build->manifest;
    ASSERT_EQ(manifest.files.size(), files.size());
    EXPECT_EQ(manifest.files[0].path, "data/copy.bin");  // path order
    // 40000 + 40000 + 0 + 5 = 80005 installed bytes; duplicate content is counted in full.
    EXPECT_EQ(manifest.install_bytes, 2 * big.size() + 5);
    std::set<std::string> ids;
    for (const auto& file : manifest.files) {
      const std::string& expected = files.at(file.path);
      EXPECT_EQ(file.size, expected.size());
      EXPECT_EQ(file.hash, patch::hash_bytes(expected));
      std::string joined;
      for (const auto& chunk : file.chunks) {
        // Each chunk's object must exist at its key, its stored size must equal the frame size,
        // and it must decode to exactly chunk.size bytes that hash to its id.
        auto frame = common::read_file_bytes(out / object_key(chunk.id));
        ASSERT_TRUE(frame) << chunk.id;
        EXPECT_EQ(frame->size(), chunk.stored);
        const std::string bytes = zstd_decode(*frame);
        EXPECT_EQ(bytes.size(), chunk.size);
        EXPECT_EQ(patch::hash_bytes(bytes), chunk.id);
        joined += bytes;
        ids.insert(chunk.id);
      }
      EXPECT_EQ(joined, expected) << file.path;
    }
    EXPECT_TRUE(manifest.files[1].chunks.empty());  // the empty file has no chunks
    // Objects are counted once per distinct id; copy.bin repeats game.exe's chunks, so there are
    // fewer objects than chunk references.
    EXPECT_EQ(build->object_count, ids.size());
    EXPECT_LT(build->object_count, build->chunk_count);

    // The launcher's own reader takes the text back to the same manifest.
    auto read_back = patch::Manifest::deserialize(build->manifest_text);
    ASSERT_OK(read_back);
    EXPECT_EQ(*read_back, manifest);

    // Field names in the text are camelCase, and launch names game.exe with no arguments.
    const auto doc = nlohmann::json::parse(build->manifest_text);
    EXPECT_EQ(doc["chunkBaseUrl"], "http://127.0.0.1:1/cdn");
    EXPECT_EQ(doc["installBytes"], manifest.install_bytes);
    EXPECT_EQ(doc["launch"], nlohmann::json({{"exe", "game.exe"}, {"args", nlohmann::json::array()}}));
    EXPECT_EQ(doc["files"][3]["chunks"][0]["id"], manifest.files[3].chunks[0].id);
    for (const char* key : {"formatVersion", "channel", "version", "buildId", "files"}) EXPECT_TRUE(doc.contains(key));
  }
}

TEST(FixturePublisher, ObjectKeysFanOutOnTheFirstFourHexDigits) {
  // The b3: prefix is dropped and the hex lowercased, and the first two digit pairs become
  // folders, so ABCDEF becomes ab/cd/abcdef.zst.
  EXPECT_EQ(object_key("b3:abcdef0123"), "ab/cd/abcdef0123.zst");
  EXPECT_EQ(object_key("b3:ABCDEF"), "ab/cd/abcdef.zst");
}

TEST(FixturePublisher, ContentDefinedChunksSurviveAnInsertionNearTheStart) {
  // 512 KiB of random data, then a copy with 14 bytes inserted at offset 100.
  const std::string original = random_bytes(512 * 1024, 7);
  std::string edited = original;
  edited.insert(100, "inserted bytes");
  constexpr std::uint32_t kSize = 8192;

  const auto before = ids_of(original, Chunking::content_defined, kSize);
  const auto after = ids_of(edited, Chunking::content_defined, kSize);
  const std::set<std::string> kept(before.begin(), before.end());
  // Counts chunks of the edited data whose hash already occurred before the edit; at most two of
  // the original chunks may be lost.
  std::size_t reused = 0;
  for (const auto& id : after) reused += kept.count(id);
  EXPECT_GE(reused + 2, before.size());  // only the chunk around the insertion changes

  // Sizes stay between a quarter and four times the size, the last chunk aside.
  const auto chunks = split_chunks(original, Chunking::content_defined, kSize);
  // With kSize 8192, every chunk but the last must be between 2048 and 32768 bytes.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].size(), kSize / 4);
    EXPECT_LE(chunks[i].size(), kSize * 4);
  }
  // The count must fall strictly between 524288 / 16384 = 32 and 524288 / 4096 = 128.
  EXPECT_GT(chunks.size(), original.size() / (kSize * 2));
  EXPECT_LT(chunks.size(), original.size() / (kSize / 2));

  // Fixed chunks, by contrast, all shift.
  const auto fixed_before = ids_of(original, Chunking::fixed, kSize);
  const auto fixed_after = ids_of(edited, Chunking::fixed, kSize);
  // Chunk 5 starts at byte 40960, past the insertion, so its bytes shift by 14 and its hash
  // changes.
  EXPECT_NE(fixed_before.at(5), fixed_after.at(5));
}

TEST(FixturePublisher, WritesTheManifestPlainOrGzip) {
  test_support::TempDir dir;
  PublishOptions options;
  options.chunk_base_url = "http://x/cdn";
  // publish_files takes in-memory files instead of a folder.
  auto build = publish_files({{"a.txt", "abc"}}, options, dir / "objects");
  ASSERT_TRUE(build) << build.error().chain();
  ASSERT_TRUE(write_manifest(*build, dir / "m/manifest.json"));
  // The third argument selects gzip output; the plain file must match manifest_text byte for byte.
  ASSERT_TRUE(write_manifest(*build, dir / "m/manifest.json.gz", true));
  EXPECT_EQ(common::read_file_bytes(dir / "m/manifest.json").value(), build->manifest_text);
  const std::string packed = common::read_file_bytes(dir / "m/manifest.json.gz").value();
  ASSERT_GE(packed.size(), 2u);
  // \x1f\x8b are the gzip magic bytes.
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gunzip(packed), build->manifest_text);
}

}  // namespace
}  // namespace zelkor::devserver
