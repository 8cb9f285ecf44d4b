#include "zelkor/patch/verify.h"

#include <string_view>

#include "zelkor/common/files.h"
#include "zelkor/patch/hash.h"

namespace zelkor::patch {

Result<VerifyReport> verify_install(const fs::path& install_dir, const Manifest& manifest) {
  VerifyReport report;
  for (const ManifestFile& file : manifest.files) {
    ++report.examined;
    ZELKOR_TRY(validate_manifest_path(file.path));
    const fs::path full = install_dir / file.path;
    if (!common::is_existing_file(full)) {
      report.missing.push_back(file.path);
      report.ok = false;
      continue;
    }
    // The file was there a moment ago: failing to read it now is an error, not absence.
    const std::uint64_t size = ZELKOR_TRY(common::existing_file_size(full));
    if (size != file.size) {
      report.mismatched.push_back(file.path);
      report.ok = false;
      continue;
    }
    if (ZELKOR_TRY(hash_file(full)) != file.hash) {
      report.mismatched.push_back(file.path);
      report.ok = false;
    }
  }
  return report;
}

}  // namespace zelkor::patch
