// Install verification: every file a manifest lists, checked against the
// install folder by length and then by hash.
#pragma once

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

}  // namespace zelkor::patch
