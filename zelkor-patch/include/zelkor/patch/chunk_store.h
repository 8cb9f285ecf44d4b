// The chunk store and chunk addresses. A chunk id names three things: its
// file in the local store, staging/cas/aa/bb/hex.zst; its object key on the
// content server, aa/bb/hex.zst from the lower-cased hex; and its download URL,
// the manifest's chunk base URL followed by the object key.
//
// hex is the id with one leading "b3:" removed (matched exactly); aa is its
// first two bytes and bb its third and fourth, each "00" when hex is too short
// or the cut would fall inside a UTF-8 character. An id whose hex holds "/",
// "\", ":" or a NUL character is refused by every function here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::patch {

namespace fs = std::filesystem;

// The chunk store's folder under the staging folder.
inline constexpr std::string_view kStoreFolderName = "cas";

// staging / "cas" / aa / bb / (hex + ".zst"), hex in the id's own letter case.
Result<fs::path> chunk_store_path(const fs::path& staging, std::string_view id);

// aa "/" bb "/" hex ".zst", built from hex with ASCII letters lower-cased.
Result<std::string> chunk_object_key(std::string_view id);

// The manifest's chunk base URL without its trailing "/" characters, then "/"
// and the object key. Nothing else is checked or encoded.
Result<std::string> chunk_url(const Manifest& manifest, std::string_view id);

// Whether a chunk is stored: the path names a regular file (links followed)
// whose length is `stored`. The content is not examined.
bool chunk_present(const fs::path& store_path, std::uint32_t stored);

// A temporary name beside a store path, with the extension "tmp", that no
// other writer in this or any other process is given: "hex.{pid}.{counter}.tmp".
// A chunk is written there in full and then renamed to its store path, so two
// writers of one chunk never share a temporary file.
fs::path chunk_temp_path(const fs::path& store_path);

}  // namespace zelkor::patch
