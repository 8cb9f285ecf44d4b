/*
 * Maps the manifest and its parts to JSON and back, and checks and normalizes the relative paths
 * its files name. Each Record specialization lists a type's JSON keys in order, and the generic
 * json read, write and field_index work from those lists. The member functions forward to them,
 * except that whole-manifest writes first reserve an estimated buffer. validate_manifest_path
 * refuses absolute, drive-lettered and ".." paths, and normal_path_text gives each path one
 * spelling for comparing and keying.
 */
#include "zelkor/patch/manifest.h"

#include <fmt/format.h>

#include <filesystem>

#include "manifest_internal.h"

namespace zelkor::common::json {

using patch::LaunchSpec;
using patch::Manifest;
using patch::ManifestChunk;
using patch::ManifestFile;

template <>
struct Record<ManifestChunk> {
  static constexpr std::string_view name = "ManifestChunk";
  static constexpr auto fields =
      std::make_tuple(required("id", &ManifestChunk::id), required("size", &ManifestChunk::size),
                      required("stored", &ManifestChunk::stored));
};

template <>
struct Record<ManifestFile> {
  static constexpr std::string_view name = "ManifestFile";
  static constexpr auto fields =
      std::make_tuple(required("path", &ManifestFile::path), required("size", &ManifestFile::size),
                      required("hash", &ManifestFile::hash), required("chunks", &ManifestFile::chunks));
};

template <>
struct Record<LaunchSpec> {
  static constexpr std::string_view name = "LaunchSpec";
  // Only args may be absent from a launch spec; exe is required.
  static constexpr auto fields =
      std::make_tuple(required("exe", &LaunchSpec::exe), optional("args", &LaunchSpec::args));
};

template <>
struct Record<Manifest> {
  static constexpr std::string_view name = "Manifest";
  // The order of this tuple fixes manifest_field_from_key's numbers. Only signature may be absent.
  static constexpr auto fields =
      std::make_tuple(required("formatVersion", &Manifest::format_version), required("channel", &Manifest::channel),
                      required("version", &Manifest::version), required("buildId", &Manifest::build_id),
                      required("chunkBaseUrl", &Manifest::chunk_base_url),
                      required("installBytes", &Manifest::install_bytes), required("files", &Manifest::files),
                      required("launch", &Manifest::launch), optional("signature", &Manifest::signature));
};

}  // namespace zelkor::common::json

namespace zelkor::patch {

namespace json = common::json;

namespace {

// An upper estimate of a written manifest's length, so that the writer
// allocates its buffer once: a large manifest's text runs to hundreds of MB.
std::size_t estimated_size(const Manifest& m, bool pretty) {
  // Keys, punctuation, numbers and (pretty) indentation per record.
  const std::size_t per_chunk = pretty ? 110 : 50;
  // A worked case: a pretty file with a 20-byte path, a 64-byte hash and two chunks with 64-byte
  // ids is estimated at 130+20+64+2×(110+64) = 562 bytes.
  const std::size_t per_file = pretty ? 130 : 60;
  // The 512 covers the top level's fixed keys and punctuation; the signature counts only when
  // present.
  std::size_t total = 512 + m.channel.size() + m.version.size() + m.build_id.size() + m.chunk_base_url.size() +
                      m.launch.exe.size() + (m.signature ? m.signature->size() : 0);
  // The 16 per argument allows for its quotes, comma and indentation.
  for (const std::string& arg : m.launch.args) total += arg.size() + 16;
  for (const ManifestFile& file : m.files) {
    total += per_file + file.path.size() + file.hash.size();
    for (const ManifestChunk& chunk : file.chunks) total += per_chunk + chunk.id.size();
  }
  return total;
}

std::string write_manifest(const Manifest& m, json::Writer::Style style) {
  json::Writer writer(style);
  writer.reserve(estimated_size(m, style == json::Writer::Style::pretty));
  json::write(writer, m);
  return writer.take();
}

template <class T>
Result<T> read_one(json::Reader& reader) {
  // The value starts value-initialized, and on failure the reader's error is returned instead of
  // the partly read value.
  T value{};
  if (!json::read(reader, value)) return std::unexpected(reader.error());
  return value;
}

}  // namespace

Result<ManifestChunk> ManifestChunk::deserialize(json::Reader& reader) { return read_one<ManifestChunk>(reader); }
void ManifestChunk::serialize(json::Writer& writer) const { json::write(writer, *this); }
std::string ManifestChunk::serialize() const { return json::write(*this); }
std::string ManifestChunk::serialize_pretty() const { return json::write_pretty(*this); }

Result<ManifestFile> ManifestFile::deserialize(json::Reader& reader) { return read_one<ManifestFile>(reader); }
void ManifestFile::serialize(json::Writer& writer) const { json::write(writer, *this); }
std::string ManifestFile::serialize() const { return json::write(*this); }
std::string ManifestFile::serialize_pretty() const { return json::write_pretty(*this); }

Result<LaunchSpec> LaunchSpec::deserialize(json::Reader& reader) { return read_one<LaunchSpec>(reader); }
void LaunchSpec::serialize(json::Writer& writer) const { json::write(writer, *this); }
std::string LaunchSpec::serialize() const { return json::write(*this); }
std::string LaunchSpec::serialize_pretty() const { return json::write_pretty(*this); }

// The text overload parses a whole document, while the reader overload reads one value at the
// cursor.
Result<Manifest> Manifest::deserialize(std::string_view text) { return json::parse<Manifest>(text); }
Result<Manifest> Manifest::deserialize(json::Reader& reader) { return read_one<Manifest>(reader); }
void Manifest::serialize(json::Writer& writer) const { json::write(writer, *this); }
// Only these two go through write_manifest's reservation; serialize(writer) appends to the
// caller's writer as it stands.
std::string Manifest::serialize() const { return write_manifest(*this, json::Writer::Style::compact); }
std::string Manifest::serialize_pretty() const { return write_manifest(*this, json::Writer::Style::pretty); }

Result<std::vector<ManifestFile>> read_file_list(json::Reader& reader) {
  return read_one<std::vector<ManifestFile>>(reader);
}

Result<std::vector<ManifestChunk>> read_chunk_list(json::Reader& reader) {
  return read_one<std::vector<ManifestChunk>>(reader);
}

std::optional<unsigned> manifest_field_from_key(std::string_view key) {
  std::optional<std::size_t> index = json::field_index<Manifest>(key);
  if (!index) return std::nullopt;
  // field_index counts from 0, so "version", at index 2, gives 3; an unknown key gives none.
  return static_cast<unsigned>(*index + 1);
}

Status validate_manifest_path(std::string_view path) {
  auto refuse = [&] { return common::failf("invalid manifest path: {}", common::shown(path)); };
  // A NUL is refused outright, as is a leading "/" or "\\" just below.
  if (path.find('\0') != std::string_view::npos) return refuse();
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return refuse();
  // A letter followed by ':' is refused on every platform, so "C:game.exe" goes as well as
  // "C:\\x".
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return refuse();
  std::size_t start = 0;
  for (;;) {
    // Both separators split components, so "a\\..\\b" is refused like "a/../b". Empty components
    // and names such as "..." or "..x" pass.
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view component = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (component == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string normal_path_text(std::string_view path) {
  // Already normal: relative, or one "/" and then relative, with no empty,
  // "." or ".." component (so no doubled or trailing "/").
  std::string_view rest = path;
  // One leading "/" is allowed; a second one leaves an empty first component, which makes the text
  // not normal.
  if (rest.starts_with('/')) rest.remove_prefix(1);
  bool normal = !rest.empty() && !rest.starts_with('/');
  for (std::size_t start = 0; normal;) {
    const std::size_t end = rest.find('/', start);
    const std::string_view component = rest.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty() || component == "." || component == "..") normal = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Normal text is returned as given, without building a path. "data/a.pak" comes back unchanged,
  // while "data//a.pak" or "./data/a.pak" go through lexically_normal to "data/a.pak".
  if (normal) return std::string(path);
  return std::filesystem::path(path).lexically_normal().native();
}

}  // namespace zelkor::patch
