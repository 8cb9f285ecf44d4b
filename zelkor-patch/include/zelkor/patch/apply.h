// The apply step: builds every changed file of a plan in the staged-files
// folder from its chunks, checks each chunk and each file against the
// manifest's hashes, moves the files into place, prunes what the previous
// build left behind, and records the applied build.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

// The copy of the last applied manifest, in the install folder.
inline constexpr std::string_view manifest_copy_file_name = ".zelkor-manifest.json";

namespace fs = std::filesystem;

// Manifest paths, spelled exactly as a manifest spells them.
using PathSet = std::unordered_set<std::string>;

using ApplyProgress = std::function<void(std::string_view)>;

// Brings `install_dir` to `manifest` following `plan` (made from the same
// manifest; entries are paired by position). `staging_dir` is the root of the
// chunk store; its "files" folder holds the staged files and is removed after
// a complete success. With `prune`, files that the previously applied build
// installed (the paths of the manifest copy that stood in the install folder
// when the call began) and that `manifest` does not list are deleted.
// Then ".zelkor-state.json" and ".zelkor-manifest.json" are written, each by
// temporary file and rename. `progress` is called with each manifest path,
// unchanged files included, before that file is handled.
// Any failure ends the call at once: files already moved into place stay,
// and the state files still describe the previous build.
Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, bool prune, ApplyProgress progress);

// Deletes every regular file under `install_dir` whose path relative to it
// ("/"-separated) is in `installed` and not in `keep`, paths compared in their
// lexically normal form. Links are never followed nor deleted, folders are
// never removed, and top-level names that begin with "." are kept with
// everything beneath them. Every error is ignored.
void prune_install(const fs::path& install_dir, const PathSet& keep, const PathSet& installed);

// The file paths of the manifest copy in `install_dir`; empty when the copy is
// absent or cannot be read or parsed.
PathSet installed_manifest_paths(const fs::path& install_dir);

}  // namespace zelkor::patch
