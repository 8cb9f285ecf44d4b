#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "placement_internal.h"
#include "working_folder_internal.h"

namespace zelkor::patch {

namespace {

using common::Error;
using common::fail;
using common::FileStatus;

// The errors of a rename that something in the way of the destination may cause.
bool may_be_in_the_way(int code) {
  return code == ENOENT || code == ENOTDIR || code == EISDIR || code == EEXIST || code == ENOTEMPTY;
}

Error in_the_way(fs::file_type type, const std::string& name) {
  const char* what = type == fs::file_type::directory ? "a folder holding files"
                     : type == fs::file_type::symlink ? "a link"
                     : type == fs::file_type::regular ? "a file"
                                                      : "an entry";
  return Error(fmt::format("{} is in the way: {} that the previous build did not install", common::shown(name), what));
}

}  // namespace

Placer::Placer(const fs::path& install_dir, const fs::path& staged_root, const PathSet& installed,
               LocalSources& sources)
    : install_dir_(install_dir), staged_root_(staged_root), installed_(installed), sources_(sources) {}

Status Placer::move_in(std::size_t pair, const ManifestFile& file, const fs::path& staged) {
  const auto named = [&](Status status) {
    return status ? status : fail(std::move(status).error().context(fmt::format("install {}", file.path)));
  };
  const fs::path relative = normal_path_text(file.path);
  const fs::path destination = install_dir_ / relative;
  // When every folder on the way is one this run found or made, and no
  // later file reads from the file at the destination, the rename alone
  // does it: it replaces a file or a link that stands there in one step,
  // and fails, changing nothing, when a folder or a missing folder is in
  // the way, which the way is then cleared of as below.
  if (way_known(relative) && !sources_.reads_from(destination)) {
    Status moved = disk().rename(staged, destination);
    if (moved || !may_be_in_the_way(moved.error().os_code())) return named(std::move(moved));
  }
  ZELKOR_TRY(named(clear_way(pair, relative)));
  // rename replaces a file or a link that stands there in one step.
  return named(disk().rename(staged, destination));
}

Status Placer::move_folder(std::size_t pair, const fs::path& folder) {
  ZELKOR_TRY(make_way_above(pair, folder));
  const fs::path destination = install_dir_ / folder;
  if (const Result<FileStatus> found = disk().symlink_status(destination); os_code(found) != ENOENT) {
    return fail(Error::os(EEXIST));
  }
  ZELKOR_TRY(disk().rename(staged_root_ / folder, destination));
  install_dirs_.insert(folder.native());
  return {};
}

// Whether every folder above the destination is known to be a real folder.
bool Placer::way_known(const fs::path& relative) const {
  const fs::path parent = relative.parent_path();
  // A folder is recorded only once the folders above it were.
  return parent.empty() || install_dirs_.contains(parent.native());
}

// Makes the folders on the way to the destination, component by component
// and without following a link, and removes what the previous build left
// in the way: a file where a folder must go, a folder where a file must go.
// Anything else in the way is the player's and stops the install.
Status Placer::clear_way(std::size_t pair, const fs::path& relative) {
  ZELKOR_TRY(make_way_above(pair, relative));
  const fs::path destination = install_dir_ / relative;
  const Result<FileStatus> found = disk().symlink_status(destination);
  if (found && found->type == fs::file_type::directory) {
    if (!holds_only_installed(destination, relative.native())) {
      return fail(in_the_way(found->type, relative.native()));
    }
    ZELKOR_TRY(sources_.rescue_before_removing(destination, pair, true, scratch_));
    ZELKOR_TRY(disk().remove_tree(destination));
    install_dirs_.clear();
  } else {
    // A file or a link there is replaced by the rename, never followed.
    ZELKOR_TRY(sources_.rescue_before_removing(destination, pair, false, scratch_));
  }
  return {};
}

// The folders above `relative`, as clear_way makes and clears them.
Status Placer::make_way_above(std::size_t pair, const fs::path& relative) {
  fs::path dir = install_dir_;
  std::string name;
  for (auto it = relative.begin(), last = std::prev(relative.end()); it != last; ++it) {
    dir /= *it;
    if (!name.empty()) name += '/';
    name += it->native();
    // A folder this run found or made stays one until this run removes a folder.
    if (install_dirs_.contains(name)) continue;
    const Result<FileStatus> found = disk().symlink_status(dir);
    if (found) {
      if (found->type == fs::file_type::directory) {
        install_dirs_.insert(name);
        continue;
      }
      if (!installed_.contains(name)) return fail(in_the_way(found->type, name));
      ZELKOR_TRY(sources_.rescue_before_removing(dir, pair, false, scratch_));
      ZELKOR_TRY(disk().remove(dir));
    } else if (os_code(found) != ENOENT) {
      return fail(found.error());
    }
    ZELKOR_TRY(disk().create_dir(dir));
    install_dirs_.insert(name);
  }
  return {};
}

// True when the folder holds nothing but files the previous build installed
// and empty folders; links are neither followed nor accepted.
bool Placer::holds_only_installed(const fs::path& folder, const std::string& relative) const {
  const auto entries = disk().list_dir(folder);
  if (!entries) return false;
  for (const common::DirEntry& entry : *entries) {
    const std::string name = relative + "/" + entry.name;
    if (entry.type == fs::file_type::directory) {
      if (!holds_only_installed(folder / entry.name, name)) return false;
      continue;
    }
    if (entry.type != fs::file_type::regular) return false;
    if (!installed_.contains(source_key(name))) return false;
  }
  return true;
}

bool FolderPresence::missing_above(const fs::path& relative) {
  const fs::path parent = relative.parent_path();
  if (parent.empty() || !relative.is_relative()) return false;
  return missing(parent);
}

bool FolderPresence::missing(const fs::path& folder) {
  if (auto known = missing_.find(folder.native()); known != missing_.end()) return known->second;
  const fs::path above = folder.parent_path();
  bool gone = !above.empty() && missing(above);
  if (!gone) gone = os_code(disk().symlink_status(root_ / folder)) == ENOENT;
  missing_.emplace(folder.native(), gone);
  return gone;
}

std::unordered_map<std::size_t, FolderMove> whole_folder_moves(const Manifest& manifest, std::size_t pairs,
                                                               const std::vector<bool>& fresh,
                                                               FolderPresence& folders) {
  std::unordered_map<std::size_t, FolderMove> moves;
  if (std::find(fresh.begin(), fresh.end(), true) == fresh.end()) return moves;
  struct Span {
    std::size_t first;
    std::size_t last;
    std::size_t files = 0;
    bool fit = true;
  };
  std::unordered_map<std::string, Span> spans;
  std::vector<std::string> order;  // a folder before the folders in it
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string path = normal_path_text(manifest.files[i].path);
    if (path.starts_with('/')) continue;  // in no folder of the install folder (and refused when built)
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto [span, added] = spans.try_emplace(path.substr(0, slash), Span{i, i});
      if (added) order.push_back(span->first);
      span->second.last = i;
      ++span->second.files;
      span->second.fit = span->second.fit && fresh[i];
    }
  }
  std::size_t covered = 0;  // files before this one lie in a folder that moves whole
  for (const std::string& folder : order) {
    const Span& span = spans.at(folder);
    if (!span.fit || span.first < covered || span.last - span.first + 1 != span.files) continue;
    if (!folders.missing(folder)) continue;
    moves.emplace(span.first, FolderMove{span.last, folder});
    covered = span.last + 1;
  }
  return moves;
}

}  // namespace zelkor::patch
