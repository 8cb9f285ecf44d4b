/*
 * Turns source files into a chunked, deduplicated build. Each file is split into fixed-size or
 * content-defined chunks, and each distinct chunk is zstd-compressed once and written under
 * object_dir at a path derived from its hash. A manifest lists every file with its size, hash and
 * chunk list. publish_folder reads a directory tree sorted by relative path and hands it to
 * publish_files, which also renders the manifest as indented, key-ordered JSON. write_manifest
 * then writes that text to disk, plain or gzip-compressed.
 */
#include "zelkor/devserver/fixtures.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "zelkor/common/files.h"
#include "zelkor/patch/hash.h"

namespace zelkor::devserver {

namespace {

namespace fs = std::filesystem;

// Number of bytes the rolling hash covers. Each byte's contribution is removed 48 positions after
// it entered.
constexpr std::size_t kWindow = 48;

// The buzhash byte table: fixed pseudo-random words, so the same bytes are
// always cut the same way.
const std::array<std::uint32_t, 256>& buzhash_table() {
  // Built once, on the first call, from a fixed seed, so every run gets the same table.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    std::uint64_t state = 0x5a454c4b4f52ULL;
    for (auto& word : t) {
      state += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = static_cast<std::uint32_t>((z ^ (z >> 31)) >> 16);
    }
    return t;
  }();
  return table;
}

// Rotates left by n mod 32. The n%32==0 case is kept apart because shifting a 32-bit value by 32
// is undefined.
constexpr std::uint32_t rotl(std::uint32_t v, unsigned n) {
  return n % 32 == 0 ? v : (v << (n % 32)) | (v >> (32 - n % 32));
}

std::vector<std::string_view> split_content_defined(std::string_view bytes, std::uint32_t average) {
  // For average 1024, chunks are at least 256 and at most 4096 bytes, except a final chunk, which
  // may be shorter. max is capped at the uint32 range.
  const std::uint64_t min = std::max<std::uint64_t>(average / 4, 1);
  const std::uint64_t max =
      std::min<std::uint64_t>(std::uint64_t{average} * 4, std::numeric_limits<std::uint32_t>::max());
  // casync's discriminator: with cuts only after `min` bytes, chunks then
  // average about `average` bytes.
  const double avg = average;
  // A cut falls where hash % discriminator equals discriminator - 1. The floor of 1 makes every
  // position past min a cut when average is tiny.
  const auto discriminator =
      std::max<std::uint32_t>(static_cast<std::uint32_t>(avg / (-1.42888852e-7 * avg + 1.33237515)), 1);
  const auto& table = buzhash_table();

  std::vector<std::string_view> chunks;
  std::uint32_t hash = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The hash rolls over the whole file, so a cut depends only on the
    // window before it, never on where the previous cut fell.
    hash = rotl(hash, 1) ^ table[static_cast<unsigned char>(bytes[i])];
    // The byte leaving the window was rotated once per step, 48 times in all, so XORing its table
    // word rotated by 48 (16 mod 32) cancels it out.
    if (i >= kWindow) hash ^= rotl(table[static_cast<unsigned char>(bytes[i - kWindow])], kWindow);
    const std::size_t length = i + 1 - start;
    // A cut is forced at max, or made on a hash match once the chunk has min bytes. Bytes that
    // never match the pattern still come out as max-sized chunks.
    if (length >= max || (length >= min && hash % discriminator == discriminator - 1)) {
      chunks.push_back(bytes.substr(start, length));
      start = i + 1;
    }
  }
  // Trailing bytes become a final, shorter chunk. Empty input gives no chunks.
  if (start < bytes.size()) chunks.push_back(bytes.substr(start));
  return chunks;
}

Result<std::string> zstd_compress(std::string_view bytes, int level) {
  // Sized to zstd's worst-case bound, so one call always has room. The string is then shrunk to
  // the frame length.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t written = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(written)) return common::failf("zstd compress: {}", ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

}  // namespace

// A chunk_size of 0 is raised to 1 here. Fixed mode makes equal slices with a shorter last one: 10
// bytes at size 4 give 4, 4 and 2. The returned views point into bytes, which must outlive them.
std::vector<std::string_view> split_chunks(std::string_view bytes, Chunking chunking, std::uint32_t chunk_size) {
  chunk_size = std::max<std::uint32_t>(chunk_size, 1);
  if (chunking == Chunking::content_defined) return split_content_defined(bytes, chunk_size);
  std::vector<std::string_view> chunks;
  for (std::size_t start = 0; start < bytes.size(); start += chunk_size)
    chunks.push_back(bytes.substr(start, chunk_size));
  return chunks;
}

// Lowercases the hex after an optional "b3:" prefix and spreads objects over two directory levels.
// For example, "b3:ABCD12" becomes ab/cd/abcd12.zst. Ids shorter than 2 or 4 characters use 00 for
// each missing level.
std::string object_key(std::string_view chunk_id) {
  std::string hex(chunk_id.starts_with("b3:") ? chunk_id.substr(3) : chunk_id);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string aa = hex.size() >= 2 ? hex.substr(0, 2) : "00";
  const std::string bb = hex.size() >= 4 ? hex.substr(2, 2) : "00";
  return fmt::format("{}/{}/{}.zst", aa, bb, hex);
}

Result<PublishedBuild> publish_files(const std::vector<SourceFile>& files, const PublishOptions& options,
                                     const fs::path& object_dir) {
  // A zero chunk size is refused here, whereas split_chunks on its own would treat it as 1.
  if (options.chunk_size == 0) return common::fail("chunk size must be at least 1");
  ZELKOR_TRY(common::create_dirs(object_dir));

  PublishedBuild build;
  patch::Manifest& manifest = build.manifest;
  manifest.format_version = options.format_version;
  manifest.channel = options.channel;
  manifest.version = options.version;
  manifest.build_id = options.build_id;
  manifest.chunk_base_url = options.chunk_base_url;
  manifest.launch = {options.launch_exe, options.launch_args};

  // A chunk that repeats within a file or across files is written once. Later references reuse the
  // compressed length recorded on the first write.
  std::map<std::string, std::uint32_t> stored;  // id -> length of its object
  for (const auto& source : files) {
    patch::ManifestFile file{source.path, source.bytes.size(), patch::hash_bytes(source.bytes), {}};
    for (std::string_view bytes : split_chunks(source.bytes, options.chunking, options.chunk_size)) {
      std::string id = patch::hash_bytes(bytes);
      auto known = stored.find(id);
      if (known == stored.end()) {
        // ZELKOR_TRY returns the first compression or write failure at once. Objects already
        // written stay on disk.
        const std::string frame = ZELKOR_TRY(zstd_compress(bytes, options.zstd_level));
        const fs::path path = object_dir / object_key(id);
        ZELKOR_TRY(common::create_dirs(path.parent_path()));
        ZELKOR_TRY(common::write_file(path, frame));
        // object_count and stored_bytes count distinct objects only, while chunk_count counts
        // every reference, so duplicates make chunk_count exceed object_count.
        known = stored.emplace(id, static_cast<std::uint32_t>(frame.size())).first;
        ++build.object_count;
        build.stored_bytes += frame.size();
      }
      // Each entry holds the chunk id, the raw length and the compressed object length. No chunk
      // is longer than max or chunk_size, both of which fit in 32 bits.
      file.chunks.push_back({std::move(id), static_cast<std::uint32_t>(bytes.size()), known->second});
      ++build.chunk_count;
    }
    manifest.install_bytes += file.size;
    manifest.files.push_back(std::move(file));
  }

  // ordered_json keeps insertion order, so the same input always renders the same manifest text
  // with keys in this order.
  nlohmann::ordered_json doc;
  doc["formatVersion"] = manifest.format_version;
  doc["channel"] = manifest.channel;
  doc["version"] = manifest.version;
  doc["buildId"] = manifest.build_id;
  doc["chunkBaseUrl"] = manifest.chunk_base_url;
  doc["installBytes"] = manifest.install_bytes;
  doc["files"] = nlohmann::ordered_json::array();
  for (const auto& file : manifest.files) {
    nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
    for (const auto& chunk : file.chunks) {
      chunks.push_back({{"id", chunk.id}, {"size", chunk.size}, {"stored", chunk.stored}});
    }
    doc["files"].push_back({{"path", file.path}, {"size", file.size}, {"hash", file.hash}, {"chunks", chunks}});
  }
  doc["launch"] = {{"exe", manifest.launch.exe}, {"args", manifest.launch.args}};
  // dump throws on strings that are not valid UTF-8, such as a file name with raw non-UTF-8 bytes.
  // The throw becomes an error result instead of escaping.
  try {
    build.manifest_text = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return common::fail("a file path or a manifest text is not UTF-8");
  }
  return build;
}

Result<std::vector<SourceFile>> read_source_folder(const fs::path& source) {
  std::vector<SourceFile> files;
  std::error_code ec;
  // Directory symlinks are followed. Failing to open the root, or to step the iterator, ends the
  // read with the OS error.
  fs::recursive_directory_iterator it(source, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return common::fail(common::Error::os(ec.value()));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(common::Error::os(ec.value()));
    // Entries that are not existing files are skipped and are not read.
    if (!common::is_existing_file(it->path())) continue;
    std::string bytes = ZELKOR_TRY(common::read_file_bytes(it->path()));
    // Paths are relative to source and use '/' separators on every platform.
    files.push_back({fs::relative(it->path(), source).generic_string(), std::move(bytes)});
  }
  if (ec) return common::fail(common::Error::os(ec.value()));
  // Sorting by path makes the manifest order independent of the order in which the directory is
  // iterated.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

Result<PublishedBuild> publish_folder(const fs::path& source, const PublishOptions& options,
                                      const fs::path& object_dir) {
  const auto files = ZELKOR_TRY(read_source_folder(source));
  return publish_files(files, options, object_dir);
}

Result<std::string> gzip_bytes(std::string_view bytes) {
  // Keeps the input, and the output buffer sized from it, within the uInt counters that the
  // z_stream fields use.
  if (bytes.size() > std::numeric_limits<uInt>::max() / 2) return common::fail("gzip: input too large");
  z_stream stream{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper.
  // Memory level 8 is zlib's default.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return common::fail("gzip: cannot start the compressor");
  }
  // The bound plus slack is meant to let one Z_FINISH call complete. Any other outcome leaves code
  // other than Z_STREAM_END and is reported as a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  // Runs before the result is checked, so the compressor is released on both the success and the
  // failure path.
  deflateEnd(&stream);
  if (code != Z_STREAM_END) return common::fail("gzip: compression did not finish");
  out.resize(written);
  return out;
}

Status write_manifest(const PublishedBuild& build, const fs::path& path, bool gzip) {
  // Parent directories are created only when the path has one, so a bare file name is written into
  // the working directory.
  if (path.has_parent_path()) ZELKOR_TRY(common::create_dirs(path.parent_path()));
  if (!gzip) return common::write_file(path, build.manifest_text);
  const std::string packed = ZELKOR_TRY(gzip_bytes(build.manifest_text));
  return common::write_file(path, packed);
}

}  // namespace zelkor::devserver
