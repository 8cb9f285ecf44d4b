// Shared pieces of the reliability tests: folder snapshots, the chunk store
// check and zstd frames for hostile objects (the job fixture is in
// job_fixture.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::reliability {

namespace fs = std::filesystem;

// Every entry under `root` (links not followed), by "/"-separated relative
// path: "dir" for a folder, "link -> target" for a link, and for a regular
// file "file " and the hash of its bytes. Entries under a relative path in
// `skip` (a top-level name such as "install") are left out.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& skip = {});

// The regular files under `root` (links not followed), by relative path.
std::vector<std::string> regular_files(const fs::path& root);

// The .zst files under a chunk store (`staging`/cas) that do not decode to
// bytes whose hash is "b3:" and their name, each with the reason.
std::vector<std::string> bad_store_objects(const fs::path& staging);
// The .zst files under a chunk store.
std::size_t store_object_count(const fs::path& staging);

// Bytes from a seeded generator: they do not compress.
std::string random_bytes(std::size_t size, std::uint64_t seed);

// Every file under `folder` whose bytes contain `needle`, by relative path.
std::vector<std::string> files_containing(const fs::path& folder, std::string_view needle);

}  // namespace zelkor::reliability
