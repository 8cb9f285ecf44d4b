// The build manifest: every file of a published build with its chunks, where
// the chunks are published, and how the game starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/common/json.h"

namespace zelkor::patch {

using common::Result;
using common::Status;

// The nested records read one value at the reader's cursor (object or array
// form) and write one value at the writer's position, in the writer's form.
// Their serialize()/serialize_pretty() give the value alone as a document.

// One chunk of a file: `id` is the hash text of its uncompressed bytes.
struct ManifestChunk {
  std::string id;
  std::uint32_t size = 0;    // uncompressed length
  std::uint32_t stored = 0;  // length of the zstd frame as published

  bool operator==(const ManifestChunk&) const = default;

  static Result<ManifestChunk> deserialize(common::json::Reader& reader);
  void serialize(common::json::Writer& writer) const;
  std::string serialize() const;
  std::string serialize_pretty() const;
};

// One file of a build; its content is its chunks' bytes in list order.
struct ManifestFile {
  std::string path;  // manifest path under the install folder
  std::uint64_t size = 0;
  std::string hash;
  std::vector<ManifestChunk> chunks;

  bool operator==(const ManifestFile&) const = default;

  static Result<ManifestFile> deserialize(common::json::Reader& reader);
  void serialize(common::json::Writer& writer) const;
  std::string serialize() const;
  std::string serialize_pretty() const;
};

struct LaunchSpec {
  std::string exe;                // manifest path of the game executable
  std::vector<std::string> args;  // as published; not passed to the game

  bool operator==(const LaunchSpec&) const = default;

  static Result<LaunchSpec> deserialize(common::json::Reader& reader);
  void serialize(common::json::Writer& writer) const;
  std::string serialize() const;
  std::string serialize_pretty() const;
};

struct Manifest {
  std::uint32_t format_version = 0;
  std::string channel;
  std::string version;
  std::string build_id;
  std::string chunk_base_url;
  std::uint64_t install_bytes = 0;
  std::vector<ManifestFile> files;
  LaunchSpec launch;
  std::optional<std::string> signature;

  bool operator==(const Manifest&) const = default;

  // Reads a whole manifest document (UTF-8 text): one value with nothing but
  // JSON whitespace around it.
  static Result<Manifest> deserialize(std::string_view text);
  // Reads one manifest value at the reader's cursor.
  static Result<Manifest> deserialize(common::json::Reader& reader);
  void serialize(common::json::Writer& writer) const;
  // The compact form: the input of the install state's manifest hash.
  std::string serialize() const;
  // The pretty form: the content of the manifest copy in the install folder.
  std::string serialize_pretty() const;
};

// Success when the path may be joined to a folder: it does not begin with "/"
// or "\", nor with a drive letter and ":", has no ".." component between "/"
// or "\" separators, and holds no NUL character. Otherwise
// "invalid manifest path: {path}".
Status validate_manifest_path(std::string_view path);

// The path's lexically normal form as text (std::filesystem's
// lexically_normal), with no work for a path that is normal already.
std::string normal_path_text(std::string_view path);

}  // namespace zelkor::patch
