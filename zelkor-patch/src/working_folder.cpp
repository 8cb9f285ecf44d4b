/*
 * Creates files and folders in the working folder that must be real folders or fresh files,
 * prepares the staging folder and the store folders the download writes into, reads the previous
 * build's manifest copy, and reads and writes the record of paths being installed. Expected
 * "already exists" or "not found" answers are absorbed, and other errors are returned, except that
 * the record reader turns any failure into an empty set.
 */
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "working_folder_internal.h"
#include "zelkor/common/files.h"
#include "zelkor/common/json.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"

namespace zelkor::patch {

using common::Error;
using common::fail;
using common::File;
using common::FileStatus;

// Creates exclusively. If something already stands there, it is removed once and creation is tried
// again. A removal that finds nothing (ENOENT) still goes on to the second try, and an EEXIST on
// that try is returned as is.
Result<File> create_new_file(const fs::path& path) {
  auto created = disk().create_new(path);
  if (created || created.error().os_code() != EEXIST) return created;
  if (auto removed = disk().remove(path); !removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error());
  }
  return disk().create_new(path);
}

// Makes each component in turn, so "a/b" makes root/a and then root/a/b. An existing component is
// accepted only when symlink_status reports a directory, so a link or file in the way gives
// ENOTDIR instead of being followed.
Status make_dirs_under(const fs::path& root, const fs::path& relative) {
  fs::path dir = root;
  for (const fs::path& component : relative) {
    dir /= component;
    auto created = disk().create_dir(dir);
    if (created) continue;
    if (created.error().os_code() != EEXIST) return created;
    const FileStatus status = ZELKOR_TRY(disk().symlink_status(dir));
    if (status.type != fs::file_type::directory) return fail(Error::os(ENOTDIR));
  }
  return {};
}

Status ensure_real_folder(const fs::path& dir) {
  const Result<FileStatus> found = disk().symlink_status(dir);
  if (found) {
    if (found->type == fs::file_type::directory) return {};
    // Anything at the path that is not a directory, a link to a folder included, is removed before
    // the folder is made.
    if (auto removed = disk().remove(dir); !removed && removed.error().os_code() != ENOENT) return removed;
  } else if (os_code(found) != ENOENT) {
    return fail(found.error());
  }
  if (auto created = disk().create_dir(dir); !created && created.error().os_code() != EEXIST) return created;
  // Checked again after creating, since EEXIST is accepted and whatever stands there may not be a
  // directory.
  const FileStatus made = ZELKOR_TRY(disk().symlink_status(dir));
  if (made.type != fs::file_type::directory) return fail(Error::os(ENOTDIR));
  return {};
}

Status prepare_working_folder(const fs::path& staging_dir, const PatchPlan* plan) {
  // The install folder above it is the player's choice, links and all.
  if (staging_dir.has_parent_path()) ZELKOR_TRY(disk().create_dirs(staging_dir.parent_path()));
  ZELKOR_TRY(ensure_real_folder(staging_dir));
  // Without a plan, only the staging folder itself is made.
  if (plan == nullptr) return {};
  // The store folders that the download writes into.
  ZELKOR_TRY(ensure_real_folder(staging_dir / kStoreFolderName));
  std::unordered_set<std::string> checked;
  for (const FilePlan& file : plan->files) {
    if (file.unchanged) continue;
    for (const ChunkPlan& chunk : file.chunks) {
      if (!chunk.source.is<ChunkSource::Download>()) continue;
      const fs::path path = ZELKOR_TRY(chunk_store_path(staging_dir, chunk.id));
      const fs::path fan_out = path.parent_path();
      // A fan-out folder seen before is skipped. Its parent is made only the first time it appears
      // and before the fan-out, as ensure_real_folder makes a single level.
      if (!checked.insert(fan_out.native()).second) continue;
      if (checked.insert(fan_out.parent_path().native()).second) ZELKOR_TRY(ensure_real_folder(fan_out.parent_path()));
      ZELKOR_TRY(ensure_real_folder(fan_out));
    }
  }
  return {};
}

Result<PriorCopy> read_prior_copy(const fs::path& install_dir) {
  const fs::path copy = install_dir / manifest_copy_file_name;
  PriorCopy found;
  // No copy gives an empty PriorCopy. A copy that does not parse still yields its hash and length,
  // with the error kept in parsed rather than returned.
  if (!common::is_existing_file(copy)) return found;
  const std::string text = ZELKOR_TRY(common::read_file_text(copy));
  found.hash = hash_bytes(text);
  found.length = text.size();
  auto prior = Manifest::deserialize(text);
  if (prior) {
    found.manifest = std::move(*prior);
  } else {
    found.parsed = fail(std::move(prior).error());
  }
  return found;
}

PathSet prior_paths(const PriorCopy& copy) {
  PathSet paths;
  if (!copy.manifest) return paths;
  paths.reserve(copy.manifest->files.size());
  for (const ManifestFile& file : copy.manifest->files) paths.insert(file.path);
  return paths;
}

PathSet read_installing_record(const fs::path& record) {
  const Result<FileStatus> status = disk().symlink_status(record);
  // A record that is not a regular file, cannot be read, or is not a JSON list of strings gives an
  // empty set.
  if (!status || status->type != fs::file_type::regular) return {};
  auto text = common::read_file_text(record);
  if (!text) return {};
  auto paths = common::json::parse<std::vector<std::string>>(*text);
  if (!paths) return {};
  return PathSet(paths->begin(), paths->end());
}

Status write_installing_record(const fs::path& record, const PathSet& paths) {
  // Sorted so that the same set always writes the same text.
  std::vector<std::string> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end());
  return common::write_file_replace(record, common::json::write(sorted));
}

}  // namespace zelkor::patch
