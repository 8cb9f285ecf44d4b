// Install verification: every file a manifest lists, checked against the
// install folder by length and then by hash.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::patch {

namespace fs = std::filesystem;

struct VerifyReport {
  std::vector<std::string> mismatched;  // present with the wrong length or hash, in manifest order
  std::vector<std::string> missing;     // no regular file at the path, in manifest order
  std::uint64_t examined = 0;           // manifest files examined
  bool ok = true;                       // both lists empty

  bool operator==(const VerifyReport&) const = default;
};

// Checks each manifest file in order. Absence and a wrong length or hash are
// reported, not errors; a path that fails validate_manifest_path, or a file
// that exists but cannot be read, ends verification with that error. Only
// files of the right length are hashed.
Result<VerifyReport> verify_install(const fs::path& install_dir, const Manifest& manifest);

// The repair sequence, as a task of a common::Runtime: reads the install
// state (only to refuse a broken one) and the manifest copy of the build
// installed before (a copy that cannot be read or parsed ends the repair),
// plans against both, downloads with kDefaultConcurrency chunk tasks and no
// pause or cancel control, applies with pruning, and returns the verification
// of the result.
// The first error of any step ends it unchanged. `staging_dir` is the root of
// the chunk store (the job passes the install folder's ".staging").
asio::awaitable<Result<VerifyReport>> repair_install(fs::path install_dir, fs::path staging_dir, Manifest manifest);

}  // namespace zelkor::patch
