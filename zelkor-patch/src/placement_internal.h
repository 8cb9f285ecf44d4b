// Putting files in place: how an apply moves staged files and whole staged
// folders into the install folder, clearing the way of what the previous
// build left there, and which folders of the install folder are missing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer_internal.h"
#include "local_sources_internal.h"
#include "zelkor/common/error.h"
#include "zelkor/patch/apply.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::patch {

// Moves staged files into place; on one thread, in manifest order.
class Placer {
 public:
  // `installed`: the normal forms of what the previous build and failed
  // runs installed. Everything given outlives the placer.
  Placer(const fs::path& install_dir, const fs::path& staged_root, const PathSet& installed, LocalSources& sources);

  // Moves a staged file into place.
  Status move_in(std::size_t pair, const ManifestFile& file, const fs::path& staged);

  // Moves the staged copy of a whole folder (normal relative path) into
  // place in one rename, where nothing stands. Any failure leaves the folder
  // staged, to be moved file by file.
  Status move_folder(std::size_t pair, const fs::path& folder);

 private:
  bool way_known(const fs::path& relative) const;
  Status clear_way(std::size_t pair, const fs::path& relative);
  Status make_way_above(std::size_t pair, const fs::path& relative);
  bool holds_only_installed(const fs::path& folder, const std::string& relative) const;

  const fs::path& install_dir_;
  const fs::path& staged_root_;
  const PathSet& installed_;
  LocalSources& sources_;
  std::unordered_set<std::string> install_dirs_;  // install folders known to be real folders
  Buffer scratch_;
};

// Which folders of the install folder are missing, asked once per folder:
// nothing stands at a path beneath a missing folder, which an empty install
// folder then tells without a look at each of its files.
class FolderPresence {
 public:
  explicit FolderPresence(const fs::path& root) : root_(root) {}

  // True when a folder above the normal relative path `relative` is missing.
  bool missing_above(const fs::path& relative);
  // True when nothing stands at the normal relative folder path `folder`.
  bool missing(const fs::path& folder);

 private:
  const fs::path& root_;
  std::unordered_map<std::string, bool> missing_;
};

// A folder of the build that an apply moves into place whole: its files are
// the manifest's files `first` to `last`, every one of them changed and new,
// and nothing stands at the folder in the install folder.
struct FolderMove {
  std::size_t last;
  fs::path folder;  // normal relative path
};

// The folders that move whole, by their first file, the outermost where one
// lies in another. `fresh[i]`: manifest file i is changed and nothing stood
// where it goes. A folder whose files are not one run of the manifest is
// left to file-by-file moves, so files still go into place in manifest order.
std::unordered_map<std::size_t, FolderMove> whole_folder_moves(const Manifest& manifest, std::size_t pairs,
                                                               const std::vector<bool>& fresh, FolderPresence& folders);

}  // namespace zelkor::patch
