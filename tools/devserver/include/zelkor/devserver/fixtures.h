// The fixture publisher: turns a folder, or files held in memory, into a
// build the way the content server publishes one: a manifest and its chunk
// objects `{aa}/{bb}/{hex}.zst` (BLAKE3 ids, zstd frames), each distinct chunk
// stored once. Tests and benchmarks make builds of any shape and size with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::devserver {

using common::Result;
using common::Status;

struct SourceFile {
  std::string path;  // manifest path, "/" between components
  std::string bytes;
};

enum class Chunking {
  // Every chunk `chunk_size` bytes, the last one shorter.
  fixed,
  // Cut where a rolling hash of the last 48 bytes says so (buzhash, as
  // casync cuts), between chunk_size/4 and chunk_size*4 bytes and about
  // chunk_size on average, so an insertion moves only the chunks around it.
  content_defined,
};

struct PublishOptions {
  std::uint32_t format_version = 1;
  std::string channel = "live";
  std::string version = "1.0.0";
  std::string build_id = "build-1";
  // Published as `chunkBaseUrl`: the address the object folder is served at.
  std::string chunk_base_url;
  std::string launch_exe = "game.exe";
  std::vector<std::string> launch_args;
  std::uint32_t chunk_size = 1024 * 1024;
  Chunking chunking = Chunking::content_defined;
  int zstd_level = 3;
};

struct PublishedBuild {
  patch::Manifest manifest;
  // The manifest as JSON text (object form, members in declared order).
  std::string manifest_text;
  std::size_t chunk_count = 0;     // chunks listed over all files
  std::size_t object_count = 0;    // distinct chunk objects written
  std::uint64_t stored_bytes = 0;  // bytes of the distinct objects
};

// Splits the bytes into chunks as the options say; empty bytes give none.
std::vector<std::string_view> split_chunks(std::string_view bytes, Chunking chunking, std::uint32_t chunk_size);

// The object key of a chunk id: "{aa}/{bb}/{hex}.zst".
std::string object_key(std::string_view chunk_id);

// Publishes the files in the order given: writes every distinct chunk object
// under `object_dir` (made when missing) and builds the manifest.
Result<PublishedBuild> publish_files(const std::vector<SourceFile>& files, const PublishOptions& options,
                                     const std::filesystem::path& object_dir);

// The regular files under `source` (links followed), in path order.
Result<std::vector<SourceFile>> read_source_folder(const std::filesystem::path& source);

// read_source_folder, then publish_files.
Result<PublishedBuild> publish_folder(const std::filesystem::path& source, const PublishOptions& options,
                                      const std::filesystem::path& object_dir);

// The bytes as one gzip member (RFC 1952).
Result<std::string> gzip_bytes(std::string_view bytes);

// Writes the manifest text to the path, gzip-compressed when asked.
Status write_manifest(const PublishedBuild& build, const std::filesystem::path& path, bool gzip = false);

}  // namespace zelkor::devserver
