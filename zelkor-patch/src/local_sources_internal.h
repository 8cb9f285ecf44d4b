// Local sources and the rescue: where an apply reads the chunks that the
// previous build's files already hold, and how it keeps the ones that later
// files still need before the file holding them is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer_internal.h"
#include "zelkor/common/error.h"
#include "zelkor/common/os.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

// The key of a prior file: the normal form of its path.
std::string source_key(const fs::path& path);

// Prior files that one thread has open while it builds one file.
class OpenSources {
 public:
  const common::File* find(const std::string& key) const {
    auto found = open_.find(key);
    return found == open_.end() ? nullptr : &found->second;
  }
  Result<const common::File*> open(std::string key, const fs::path& path);
  void close_all() { open_.clear(); }

 private:
  std::unordered_map<std::string, common::File> open_;
};

// The Local chunks of a plan that a later file still reads from a file this
// run replaces or removes. Before such a file goes, the chunks that later
// files read from it are copied into the rescue folder, checked by hash on
// the way, and the later files read them from there. Prior files are opened
// per file being built and closed once it is built, so the number of open
// files stays small whatever the build.
//
// Files are built on several threads while one thread moves them into place.
// A prior file is opened, or its rescued chunk looked up, under the same lock
// that marks it gone before it is replaced: a builder either opens the prior
// file before it is replaced (and an open file keeps its bytes whatever the
// name then leads to) or finds its chunks rescued.
class LocalSources {
 public:
  // The first `pairs` files of the plan are those of the run.
  LocalSources(const PatchPlan& plan, std::size_t pairs, fs::path rescue_root);

  // Reads exactly `size` bytes of chunk `id` at `offset` of the file at `path`.
  Status read(std::string_view id, const fs::path& path, std::uint64_t offset, char* out, std::size_t size,
              Buffer& scratch, OpenSources& open);

  // Whether a file of this run reads Local chunks from the file at `path`.
  bool reads_from(const fs::path& path) const { return by_source_.contains(source_key(path)); }

  // Called before the file at `path` is replaced or removed while pair
  // `pair` is installed; `folder` when everything beneath it goes too.
  Status rescue_before_removing(const fs::path& path, std::size_t pair, bool folder, Buffer& scratch);

 private:
  struct Use {
    std::string source;  // normal form of the prior file's path
    std::uint64_t offset;
    std::uint32_t size;
    std::size_t last_pair;  // the last pair that reads the chunk
  };

  Status rescue_source(const std::string& key, std::size_t pair, Buffer& scratch);

  fs::path rescue_root_;
  // Fixed once made: which chunks are read from where.
  std::unordered_map<std::string_view, Use> uses_;                            // chunk id -> where it is read
  std::unordered_map<std::string, std::vector<std::string_view>> by_source_;  // prior file -> its chunk ids
  // What has gone and what was kept of it.
  std::mutex mutex_;
  bool rescue_ready_ = false;                               // guarded by mutex_
  std::unordered_set<std::string> gone_;                    // guarded by mutex_: prior files replaced or removed
  std::unordered_map<std::string_view, fs::path> rescued_;  // guarded by mutex_: chunk id -> its rescued bytes
};

}  // namespace zelkor::patch
