#include <string>
#include <utility>
#include <vector>

#include "prune_internal.h"
#include "working_folder_internal.h"

namespace zelkor::patch {

namespace {

// Depth first, links neither followed nor entered. Only folders on the way to
// a candidate are entered, which finds exactly what a walk of the whole tree
// would find.
void collect_prunable(const fs::path& dir, const std::string& relative_dir, const PathSet& candidates,
                      const PathSet& candidate_dirs, std::vector<fs::path>& found) {
  // The install folder itself is the player's choice, a link to a folder
  // included: it is listed through its "." entry, which follows such a link.
  const auto entries = disk().list_dir(relative_dir.empty() ? dir / "." : dir);
  if (!entries) return;
  for (const common::DirEntry& entry : *entries) {
    std::string relative = relative_dir;
    if (!relative.empty()) relative += '/';
    relative += entry.name;
    if (entry.type == fs::file_type::directory) {
      if (candidate_dirs.contains(relative))
        collect_prunable(dir / entry.name, relative, candidates, candidate_dirs, found);
    } else if (entry.type == fs::file_type::regular && candidates.contains(relative)) {
      found.push_back(dir / entry.name);
    }
  }
}

}  // namespace

void prune_install(const fs::path& install_dir, const PathSet& keep, const PathSet& installed) {
  // Paths are compared in their lexically normal form, which is how the walk
  // spells them, so that two spellings of one file ("a//b", "a/./b", "a/b")
  // never let the previous build's name delete what the new build installed.
  auto normal = [](const std::string& path) { return normal_path_text(path); };
  PathSet kept;
  kept.reserve(keep.size());
  for (const std::string& path : keep) kept.insert(normal(path));

  // A top-level name beginning with "." is kept with everything beneath it.
  PathSet candidates;
  PathSet candidate_dirs;
  for (const std::string& listed : installed) {
    std::string path = normal(listed);
    if (path.empty() || path.front() == '.' || kept.contains(path)) continue;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      candidate_dirs.insert(path.substr(0, slash));
    }
    candidates.insert(std::move(path));
  }
  if (candidates.empty()) return;

  std::vector<fs::path> doomed;
  collect_prunable(install_dir, "", candidates, candidate_dirs, doomed);
  for (const fs::path& path : doomed) (void)disk().remove(path);  // tidying only: errors are ignored
}

}  // namespace zelkor::patch
