// The working folder of an install (".staging"): the names of its parts,
// making them real folders, and the two records an apply reads before it
// changes anything: the manifest copy of the build installed before and the
// record of what unfinished runs may have moved into place.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/os.h"
#include "zelkor/patch/apply.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

// The staged files of a run, under the staging folder.
inline constexpr std::string_view kStagedFolderName = "files";
// Chunks rescued from files a run replaces, under the staging folder.
inline constexpr std::string_view kRescueFolderName = "rescued";

// The file system every part of the apply goes through.
inline common::FileSystem& disk() { return common::file_system(); }

// The errno of a failed status read, 0 for a success.
inline int os_code(const Result<common::FileStatus>& status) { return status ? 0 : status.error().os_code(); }

// Removes what stands at the name, a link or a hard link as a name and never
// what it leads to, then creates a new file there that no link can redirect.
Result<common::File> create_new_file(const fs::path& path);

// Makes `root` joined with each component of `relative` in turn, never
// following a link: something other than a folder on the way is an error.
Status make_dirs_under(const fs::path& root, const fs::path& relative);

// A working folder (".staging" or one of its folders) that is anything but a
// real folder, a link above all, is removed as it is and made anew.
Status ensure_real_folder(const fs::path& dir);

// Makes the staging folder a real folder: a link or a file standing in its
// place is removed as it is, not followed, and a folder made anew. With a
// plan, the same holds for the chunk store folder and each of its fan-out
// folders that a Download chunk of the plan is written into.
Status prepare_working_folder(const fs::path& staging_dir, const PatchPlan* plan);

// The manifest copy that stood in the install folder when a run began.
struct PriorCopy {
  std::optional<Manifest> manifest;  // when the copy was read and parsed
  Status parsed{};                   // why a copy that was read does not parse
  std::optional<std::string> hash;   // of the text read, when one was
  std::size_t length = 0;            // its length
};

// The one reader of the manifest copy in `install_dir`. Absent (nothing
// there that is an existing file): an empty record. A copy that exists and
// cannot be read as UTF-8 text fails; one that reads and does not parse
// yields its text's hash and length and its parse error in `parsed`.
Result<PriorCopy> read_prior_copy(const fs::path& install_dir);

// The file paths of a copy, as its manifest spells them; none when it was
// absent or did not parse.
PathSet prior_paths(const PriorCopy& copy);

// Reads the record of paths that a run may have moved into place; empty when
// it is absent or unreadable.
PathSet read_installing_record(const fs::path& record);

// Writes the record by a new temporary file and a rename, so it is whole or absent.
Status write_installing_record(const fs::path& record, const PathSet& paths);

}  // namespace zelkor::patch
