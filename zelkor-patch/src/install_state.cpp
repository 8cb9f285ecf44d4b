/*
 * Saves and loads the record of which build is installed, as JSON. The Record specialization maps
 * its four fields to their keys, which both the writer and the parser use. A missing file reads as
 * an empty optional rather than an error, while a file that exists but fails to read or parse
 * gives that error.
 */
#include "zelkor/patch/install_state.h"

#include "zelkor/common/files.h"
#include "zelkor/common/json.h"

namespace zelkor::common::json {

template <>
struct Record<patch::InstallState> {
  static constexpr std::string_view name = "InstallState";
  // All four keys are required, so a file lacking any of them fails to parse instead of leaving a
  // field at its default.
  static constexpr auto fields = std::make_tuple(required("channel", &patch::InstallState::channel),
                                                 required("version", &patch::InstallState::version),
                                                 required("buildId", &patch::InstallState::build_id),
                                                 required("manifestHash", &patch::InstallState::manifest_hash));
};

}  // namespace zelkor::common::json

namespace zelkor::patch {

common::Status write_install_state(const InstallState& state, const fs::path& path) {
  // A bare file name has no parent, so no folder is made; a failure to make folders returns before
  // anything is written.
  if (path.has_parent_path()) ZELKOR_TRY(common::create_dirs(path.parent_path()));
  return common::write_file_replace(path, common::json::write_pretty(state));
}

common::Result<std::optional<InstallState>> read_install_state(const fs::path& path) {
  if (!common::is_existing_file(path)) return std::nullopt;
  std::string text = ZELKOR_TRY(common::read_file_text(path));
  return common::json::parse<InstallState>(text);
}

}  // namespace zelkor::patch
