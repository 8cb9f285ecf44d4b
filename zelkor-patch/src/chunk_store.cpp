/*
 * Turns a chunk id into its path in the chunk store, its object key and its download URL. Each
 * strips one "b3:" prefix, refuses an id holding "/", "\", ":" or NUL, and fans out by the first
 * two character pairs.
 */
#include "zelkor/patch/chunk_store.h"

#include "zelkor/common/files.h"
#include "zelkor/common/utf8.h"

namespace zelkor::patch {

namespace {

constexpr std::string_view kHashPrefix = "b3:";
constexpr std::string_view kStoredExtension = ".zst";

struct ChunkName {
  std::string_view aa;
  std::string_view bb;
};

ChunkName fan_out(std::string_view hex) {
  ChunkName name{"00", "00"};
  // An id shorter than two characters, or one whose pair would split a UTF-8 character, goes under
  // "00"; "abcdef" yields "ab" and "cd".
  if (hex.size() >= 2 && common::is_utf8_boundary(hex, 2)) name.aa = hex.substr(0, 2);
  if (hex.size() >= 4 && common::is_utf8_boundary(hex, 2) && common::is_utf8_boundary(hex, 4))
    name.bb = hex.substr(2, 2);
  return name;
}

// The id without its one "b3:" prefix, refused when it could name anything
// but a single file name (or, with a NUL, be cut short by the OS).
Result<std::string_view> safe_hex(std::string_view id) {
  std::string_view hex = id;
  if (hex.starts_with(kHashPrefix)) hex.remove_prefix(kHashPrefix.size());
  // The length 4 keeps the NUL in the set, which the literal alone would drop.
  if (hex.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return common::failf("unsafe chunk id: {}", common::shown(id));
  }
  return hex;
}

}  // namespace

Result<fs::path> chunk_store_path(const fs::path& staging, std::string_view id) {
  std::string_view hex = ZELKOR_TRY(safe_hex(id));
  ChunkName name = fan_out(hex);
  std::string file_name(hex);
  file_name += kStoredExtension;
  return staging / kStoreFolderName / name.aa / name.bb / file_name;
}

Result<std::string> chunk_object_key(std::string_view id) {
  std::string hex(ZELKOR_TRY(safe_hex(id)));
  // Only the key is lowered; the store path keeps the id's case.
  for (char& c : hex) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  ChunkName name = fan_out(hex);
  std::string key;
  // Six covers the two pairs and two slashes.
  key.reserve(6 + hex.size() + kStoredExtension.size());
  key.append(name.aa).append("/").append(name.bb).append("/").append(hex).append(kStoredExtension);
  return key;
}

Result<std::string> chunk_url(const Manifest& manifest, std::string_view id) {
  std::string key = ZELKOR_TRY(chunk_object_key(id));
  std::string_view base = manifest.chunk_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + 1 + key.size());
  url.append(base).append("/").append(key);
  return url;
}

bool chunk_present(const fs::path& store_path, std::uint32_t stored) {
  auto size = common::existing_file_size(store_path);
  // Only the length is checked; a missing file counts as absent.
  return size && *size == stored;
}

fs::path chunk_temp_path(const fs::path& store_path) {
  std::string stem = store_path.filename().string();
  if (stem.ends_with(kStoredExtension)) stem.resize(stem.size() - kStoredExtension.size());
  fs::path base = store_path;
  base.replace_filename(stem);
  return common::unique_temp_path(base, "tmp");
}

}  // namespace zelkor::patch
