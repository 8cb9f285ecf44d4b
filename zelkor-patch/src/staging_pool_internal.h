// The staging pool: the threads that build an apply's changed files ahead of
// the thread that moves them into place.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunk_arrivals_internal.h"
#include "staged_writer_internal.h"
#include "zelkor/common/error.h"
#include "zelkor/common/runtime.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

// Builds the changed files of a plan on a few threads, a bounded window
// ahead, and hands them to the calling thread in manifest order. A file is
// not started while an earlier one of the window has its path or a folder
// above or below it, as their staged copies would stand in each other's way.
//
// The window bounds the staged copies that stand on disk beside the files
// they replace. A file whose destination held nothing when the run began
// takes no more room staged than it will installed, so it does not count:
// a fresh install is built as far ahead as the builders get. With arrivals,
// a file is started once the download has stored all its chunks.
//
// The builders go on whatever `stop` says (it is the job's, for a later
// change to let them end early); they end when stop() is called.
class StagingPool {
 public:
  // `fresh[pair]`: whether nothing stood where that manifest file goes.
  StagingPool(Stager& stager, const Manifest& manifest, const PatchPlan& plan, std::vector<std::size_t> changed,
              const std::vector<bool>& fresh, ChunkArrivals* arrivals, std::shared_ptr<common::StopSource> stop);
  StagingPool(const StagingPool&) = delete;
  StagingPool& operator=(const StagingPool&) = delete;

  ~StagingPool() { stop(); }

  // Stops building and removes what was built ahead of the `n`th changed
  // file, where the run ends: only the staged file of that one stays.
  void abandon_after(std::size_t n);

  // Stops building; what was built stays where it is.
  void stop();

  // Waits for the `n`th changed file (counted in manifest order) to be built.
  Result<fs::path> take(std::size_t n);

  // The `n`th changed file is in place (or is not to be): the window moves on.
  // Idle builders are woken only once there is room for several files, so
  // that a move is not a wake-up of every builder.
  void moved(std::size_t n);

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Slot {
    bool done = false;
    Result<fs::path> result = fs::path();
  };

  bool may_start() const;
  bool may_resume() const;
  // Whether something stood where the `n`th changed file goes.
  bool replaces(std::size_t n) const { return !fresh_[changed_[n]]; }
  bool overlaps_window(const std::string& path) const;
  void enter_window(std::size_t n);
  void leave_window(std::size_t n);
  void work(std::size_t builder);

  Stager& stager_;
  const fs::path staged_root_;
  const Manifest& manifest_;
  const PatchPlan& plan_;
  ChunkArrivals* const arrivals_;           // null: every chunk is in the store already
  const std::vector<std::size_t> changed_;  // pairs of the changed files, in manifest order
  const std::vector<bool>& fresh_;          // per manifest file: nothing stood where it goes
  std::vector<std::string> paths_;          // their normal paths
  const std::shared_ptr<common::StopSource> stop_source_;
  std::mutex mutex_;
  std::condition_variable wake_stagers_;
  std::condition_variable file_ready_;
  std::vector<Slot> slots_;  // guarded by mutex_
  std::size_t next_ = 0;     // guarded by mutex_: the next changed file to start
  std::size_t moved_ = 0;    // guarded by mutex_: changed files handed over and done with
  // The window: files started and not yet handed over, keyed by views of
  // paths_ (which never changes).
  std::unordered_map<std::string_view, std::uint32_t> window_paths_;    // guarded by mutex_
  std::unordered_map<std::string_view, std::uint32_t> window_folders_;  // guarded by mutex_
  std::size_t window_files_ = 0;    // guarded by mutex_: of those that replace something
  std::uint64_t window_bytes_ = 0;  // guarded by mutex_: their bytes
  std::size_t awaited_ = kNone;     // guarded by mutex_: the file the moving thread waits for
  std::size_t idle_ = 0;            // guarded by mutex_: builders waiting for room in the window
  bool resuming_ = false;           // guarded by mutex_: idle builders are being woken one by one
  bool stopping_ = false;           // guarded by mutex_
  common::ThreadGroup builders_;    // last: started once everything above is made
};

}  // namespace zelkor::patch
