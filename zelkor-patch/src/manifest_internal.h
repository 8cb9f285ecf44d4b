// The manifest reader's parts that its tests reach: the list readers and
// the key table of the manifest object.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/common/json.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::patch {

// A `files` list and a `chunks` list at the reader's cursor.
Result<std::vector<ManifestFile>> read_file_list(common::json::Reader& reader);
Result<std::vector<ManifestChunk>> read_chunk_list(common::json::Reader& reader);

// The member a key of a manifest object names, counted from 1 in declared
// order (1 `formatVersion` ... 9 `signature`), or none.
std::optional<unsigned> manifest_field_from_key(std::string_view key);

}  // namespace zelkor::patch
