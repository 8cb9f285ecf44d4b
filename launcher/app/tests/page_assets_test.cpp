// The embedded page against the files that the page build wrote.
#include "zelkor/launcher/page_assets.h"

#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "zelkor/common/files.h"

namespace zelkor::launcher {
namespace {

namespace fs = std::filesystem;

// ZELKOR_PAGE_DIST is a build definition naming the folder the page build wrote.
const fs::path kDist = ZELKOR_PAGE_DIST;

// This decodes with the brotli library directly, apart from the shell's lookup. It reads 64 KiB
// chunks while the decoder asks for more output, and gives nullopt if decoding fails or input is
// left over after the stream ends.
std::optional<std::string> independent_brotli_decode(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t in_left = stored.size();
  const uint8_t* in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[65536];
    size_t out_left = sizeof buffer;
    uint8_t* next = buffer;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    // Only the bytes written are appended: the buffer size minus the space still free.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  return out;
}

// Builds a 'sha256-<base64>' source. 32 digest bytes encode to 44 base64 characters, plus the 8 of
// "'sha256-" and the closing quote, gives 53.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  // 64 bytes hold the 44 encoded characters and the terminator EVP_EncodeBlock writes.
  unsigned char base64[64] = {};
  const int written = EVP_EncodeBlock(base64, digest, int(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), size_t(written)) + "'";
}

// Every file that the page build wrote, by request path.
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = common::read_file_bytes(entry.path());
    EXPECT_TRUE(bytes) << entry.path();
    // The key is "/" plus the path relative to the dist folder with forward slashes, so
    // dist/assets/x.js becomes "/assets/x.js". An unreadable file is recorded as a failure and
    // stored as empty.
    files["/" + fs::relative(entry.path(), kDist).generic_string()] = bytes.value_or("");
  }
  return files;
}

// The table is ordered by key; the hashed names decide whether the script or
// the stylesheet comes first.
const shell::EmbeddedAsset& asset_ending_in(std::string_view suffix) {
  for (const shell::EmbeddedAsset& file : page_files()) {
    if (file.key.ends_with(suffix)) return file;
  }
  // The empty static entry lets callers test its key without a null check; its key ends with no
  // suffix that is looked for.
  static const shell::EmbeddedAsset none{};
  return none;
}

TEST(PageAssets, HoldsExactlyThePageDocumentOneScriptAndOneStylesheet) {
  std::vector<std::string> keys;
  for (const shell::EmbeddedAsset& file : page_files()) keys.emplace_back(file.key);
  // The keys are sorted, and "/assets/…" sorts before "/index.html" because 'a' < 'i', so the
  // document is always entry 2.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const std::string css(asset_ending_in(".css").key);
  const std::string js(asset_ending_in(".js").key);
  EXPECT_EQ(css.substr(0, 14), "/assets/index-");
  EXPECT_EQ(js.substr(0, 14), "/assets/index-");
  EXPECT_EQ(keys[2], "/index.html");
  // The document loads the very script and stylesheet that are embedded.
  const std::string html = independent_brotli_decode(page_files()[2].stored).value_or("");
  // The keys are searched with their surrounding quotes, so the match is a whole attribute value,
  // not just part of some longer name.
  EXPECT_THAT(html, testing::HasSubstr("\"" + css + "\""));
  EXPECT_THAT(html, testing::HasSubstr("\"" + js + "\""));
}

TEST(PageAssets, EachEntryDecompressesToTheBuiltFile) {
  const auto built = built_files();
  // Equal counts, together with each key being found below, mean the table and the folder hold the
  // same set of files.
  ASSERT_EQ(built.size(), page_files().size());
  for (const shell::EmbeddedAsset& file : page_files()) {
    SCOPED_TRACE(std::string(file.key));
    auto it = built.find(std::string(file.key));
    ASSERT_NE(it, built.end());
    auto bytes = independent_brotli_decode(file.stored);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, it->second);
    EXPECT_LT(file.stored.size(), it->second.size());  // stored compressed, not verbatim
  }
}

TEST(PageAssets, ScriptHashIsTakenOverTheDecompressedBundle) {
  ASSERT_EQ(page_script_hashes().size(), 1u);
  const std::string_view hash = page_script_hashes()[0];
  // This is 53 characters, as worked out for the encoding above.
  EXPECT_EQ(hash.size(), 53u);
  const shell::EmbeddedAsset& script = asset_ending_in(".js");
  ASSERT_TRUE(script.key.ends_with(".js"));
  auto bundle = independent_brotli_decode(script.stored);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(hash, sha256_source(*bundle));
  const std::string stored(reinterpret_cast<const char*>(script.stored.data()), script.stored.size());
  // The hash of the compressed bytes must differ, which shows the hash was taken over the
  // decompressed script.
  EXPECT_NE(hash, sha256_source(stored));
}

// The shell's view of the same table: lookups by the exact key, decompressed anew.
TEST(PageAssets, LookupFindsEveryBuiltFileAndNothingElse) {
  const shell::EmbeddedAssets assets = page_assets();
  EXPECT_EQ(assets.entries.data(), page_files().data());  // referenced in place, not copied
  EXPECT_TRUE(assets.inline_hashes.empty());
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  EXPECT_EQ(assets.script_hashes[0], page_script_hashes()[0]);

  for (const auto& [key, bytes] : built_files()) {
    SCOPED_TRACE(key);
    auto first = assets.lookup(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->begin(), first->end()), bytes);
    auto second = assets.lookup(key);
    ASSERT_TRUE(second);
    EXPECT_NE(first->data(), second->data());  // a new buffer for every lookup
  }

  const std::string script(asset_ending_in(".js").key);
  // The near misses cover a missing leading slash, the wrong case, a trailing slash, a directory,
  // an unhashed name, a key with one extra character, and the empty string.
  for (const std::string& missing :
       {std::string("/"), std::string("index.html"), std::string("/INDEX.HTML"), std::string("/index.html/"),
        std::string("/assets/"), std::string("/assets/index.js"), script.substr(1), script + "x", std::string()}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(assets.contains(missing));
    EXPECT_FALSE(assets.lookup(missing));
  }
}

}  // namespace
}  // namespace zelkor::launcher
