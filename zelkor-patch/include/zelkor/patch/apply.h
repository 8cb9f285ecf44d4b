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
// In the staging folder while an apply has not finished: the manifest paths
// that the unfinished runs may have moved into place (a JSON array of texts).
inline constexpr std::string_view installing_record_file_name = "installing.json";
// The failure of an apply that ran beside a download which ended without
// every chunk; the download's own error is the one to report.
inline constexpr std::string_view kDownloadIncompleteMessage = "the download ended before every chunk was stored";

namespace fs = std::filesystem;

// Manifest paths, spelled exactly as a manifest spells them.
using PathSet = std::unordered_set<std::string>;

using ApplyProgress = std::function<void(std::string_view)>;

// Whether an apply deletes what the previous build installed and the new one drops.
enum class Prune { no, yes };

// Brings `install_dir` to `manifest` following `plan` (made from the same
// manifest; entries are paired by position). `staging_dir` is the root of the
// chunk store; its "files" folder holds the staged files, made anew at the
// start (with everything an earlier run left there removed) and removed after
// a complete success. Every staged file is a new file, created where no link
// can redirect it. Files go into place in manifest order; a folder where
// nothing stood when the call began, whose files are all new to it and come
// one after another in the manifest, goes into place whole, in one rename,
// once each of them is built and reported to `progress`. A Local chunk that
// a later file reads from a file this run replaces is first copied to the
// staging folder's "rescued" folder.
// Before the first file is moved into place, the paths this run may install
// are recorded in the staging folder's "installing.json" (with those of
// earlier runs that did not finish); the record goes after a success.
// A folder where a file must go, or a file where a folder must go, is removed
// when the previous build or an unfinished run installed all of it; anything
// else in the way fails the install of that path ("install {path}").
// With Prune::yes, files that the previously applied build installed (the paths
// of the manifest copy that stood in the install folder when the call began)
// or that unfinished runs recorded, and that `manifest` does not list, are
// deleted. Then ".zelkor-state.json" and ".zelkor-manifest.json" are written,
// each by temporary file and rename. `progress` is called with each manifest
// path, unchanged files included, before that file is handled.
// Any failure ends the call at once: files already moved into place stay,
// and the state files still describe the previous build.
Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, Prune prune, ApplyProgress progress);

}  // namespace zelkor::patch
