#include <algorithm>
#include <thread>
#include <utility>

#include "staging_pool_internal.h"
#include "working_folder_internal.h"

namespace zelkor::patch {

namespace {

using common::fail;

// Threads that build staged files while the calling thread moves them into place.
constexpr unsigned kMaxStagers = 8;
// Of them, those that build while a download runs beside: more would keep
// the download's transfers and the store waiting more than they gain.
constexpr unsigned kStagersBesideDownload = 2;
// Files built ahead of the one being moved into place, at most, and their
// bytes: the staged files on disk stay bounded whatever the build.
constexpr std::size_t kWindowFiles = 64;
constexpr std::uint64_t kWindowBytes = std::uint64_t{256} << 20;
// Room in the window, in files, before idle builders are woken.
constexpr std::size_t kResumeRoom = 16;

std::size_t builder_count(std::size_t files) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>({cores, kMaxStagers, files});
}

std::vector<std::string> normal_paths(const Manifest& manifest, const std::vector<std::size_t>& changed) {
  std::vector<std::string> paths;
  paths.reserve(changed.size());
  for (std::size_t pair : changed) paths.push_back(source_key(manifest.files[pair].path));
  return paths;
}

}  // namespace

StagingPool::StagingPool(Stager& stager, const Manifest& manifest, const PatchPlan& plan,
                         std::vector<std::size_t> changed, const std::vector<bool>& fresh, ChunkArrivals* arrivals,
                         std::shared_ptr<common::StopSource> stop)
    : stager_(stager),
      staged_root_(stager.staged_root()),
      manifest_(manifest),
      plan_(plan),
      arrivals_(arrivals),
      changed_(std::move(changed)),
      fresh_(fresh),
      paths_(normal_paths(manifest_, changed_)),
      stop_source_(std::move(stop)),
      slots_(changed_.size()),
      builders_(builder_count(changed_.size()), [this](std::size_t builder) { work(builder); }) {}

void StagingPool::abandon_after(std::size_t n) {
  stop();
  for (std::size_t k = n + 1; k < next_; ++k) (void)disk().remove(staged_root_ / paths_[k]);
}

void StagingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_stagers_.notify_all();
  builders_.join();
}

Result<fs::path> StagingPool::take(std::size_t n) {
  std::unique_lock lock(mutex_);
  if (!slots_[n].done) {
    awaited_ = n;
    file_ready_.wait(lock, [&] { return slots_[n].done; });
    awaited_ = kNone;
  }
  return std::move(slots_[n].result);
}

void StagingPool::moved(std::size_t n) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    moved_ = n + 1;
    leave_window(n);
    if (idle_ > 0 && !resuming_ && may_resume()) wake = resuming_ = true;
  }
  // One builder is woken here; it wakes the next one, and so on while the
  // window has room, which keeps the wake-ups off this thread.
  if (wake) wake_stagers_.notify_one();
}

// Whether the next file may start: the window has room and no overlap.
bool StagingPool::may_start() const {
  if (next_ >= changed_.size()) return false;
  if (next_ == moved_) return true;  // the window is empty
  if (replaces(next_)) {
    if (window_files_ >= kWindowFiles) return false;
    if (window_bytes_ + plan_.files[changed_[next_]].size > kWindowBytes) return false;
  }
  return !overlaps_window(paths_[next_]);
}

// Whether idle builders should start again: the next file may start and,
// unless the window is empty, it has room for a batch of files.
bool StagingPool::may_resume() const {
  if (!may_start()) return false;
  return next_ == moved_ || !replaces(next_) || window_files_ + kResumeRoom <= kWindowFiles;
}

// Whether a file of the window has the path, or a folder above or below it.
bool StagingPool::overlaps_window(const std::string& path) const {
  if (window_paths_.contains(path) || window_folders_.contains(path)) return true;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (window_paths_.contains(std::string_view(path).substr(0, slash))) return true;
  }
  return false;
}

// The window's files and the folders above them, counted, keyed by views
// of paths_ (which never changes).
void StagingPool::enter_window(std::size_t n) {
  const std::string_view path = paths_[n];
  ++window_paths_[path];
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    ++window_folders_[path.substr(0, slash)];
  }
  if (replaces(n)) {
    ++window_files_;
    window_bytes_ += plan_.files[changed_[n]].size;
  }
}
void StagingPool::leave_window(std::size_t n) {
  const auto drop = [](auto& counts, std::string_view key) {
    auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
  };
  const std::string_view path = paths_[n];
  drop(window_paths_, path);
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    drop(window_folders_, path.substr(0, slash));
  }
  if (replaces(n)) {
    --window_files_;
    window_bytes_ -= plan_.files[changed_[n]].size;
  }
}

void StagingPool::work(std::size_t builder) {
  if (arrivals_ != nullptr && builder >= kStagersBesideDownload) (void)arrivals_->wait_for_end();
  StagerBuffers buffers;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && next_ < changed_.size() && !may_start()) {
      resuming_ = false;  // the window is full: wait until it has room for a batch
      ++idle_;
      wake_stagers_.wait(
          lock, [&] { return stopping_ || next_ >= changed_.size() || (resuming_ ? may_start() : may_resume()); });
      --idle_;
    }
    if (stopping_ || next_ >= changed_.size()) return;
    const std::size_t n = next_++;
    enter_window(n);
    const bool wake_next = resuming_ && idle_ > 0 && may_start();
    lock.unlock();
    if (wake_next) wake_stagers_.notify_one();
    const std::size_t pair = changed_[n];
    Result<fs::path> result = arrivals_ != nullptr && !arrivals_->wait_for_file(pair)
                                  ? Result<fs::path>(fail(std::string(kDownloadIncompleteMessage)))
                                  : stager_.stage(manifest_.files[pair], plan_.files[pair], buffers);
    lock.lock();
    slots_[n].result = std::move(result);
    slots_[n].done = true;
    if (awaited_ == n) file_ready_.notify_one();  // the moving thread waits for this one
  }
}

}  // namespace zelkor::patch
