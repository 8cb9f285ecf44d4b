/*
 * Lets builder threads read new chunks out of the previous build's files, and copies those bytes
 * aside before the placing thread replaces or removes such a file. The constructor indexes the
 * Local chunks of the run's changed files once, by id and by prior file, and that index is read
 * without the lock afterwards. Each builder calls read with its own OpenSources, while
 * rescue_before_removing marks sources gone and fills rescued_ under the mutex. Both sides take
 * that mutex, so a reader either opens a file before it is marked gone or looks for the chunk
 * among the rescued ones.
 */
#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "local_sources_internal.h"
#include "working_folder_internal.h"
#include "zelkor/common/files.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"

namespace zelkor::patch {

namespace {

// Prior files open at once while one file is built; more are reopened on demand.
constexpr std::size_t kMaxOpenSources = 16;

}  // namespace

// Two spellings of one path give one key, so lookups in by_source_ agree however the path was
// written.
std::string source_key(const fs::path& path) { return normal_path_text(path.native()); }

Result<const common::File*> OpenSources::open(std::string key, const fs::path& path) {
  // At the cap every entry is dropped at once rather than one evicted; later reads reopen files on
  // demand.
  if (open_.size() >= kMaxOpenSources) open_.clear();
  common::File file = ZELKOR_TRY(disk().open_for_reading(path));
  // Element addresses in an unordered_map survive rehashing, so the pointer holds until the map is
  // next cleared.
  return &open_.emplace(std::move(key), std::move(file)).first->second;
}

LocalSources::LocalSources(const PatchPlan& plan, std::size_t pairs, fs::path rescue_root)
    : rescue_root_(std::move(rescue_root)) {
  for (std::size_t i = 0; i < pairs; ++i) {
    // An unchanged file reads nothing from prior files.
    if (plan.files[i].unchanged) continue;
    for (const ChunkPlan& chunk : plan.files[i].chunks) {
      const auto* local = std::get_if<ChunkSource::Local>(&chunk.source.kind);
      if (local == nullptr) continue;
      // The first use of an id fixes its source, offset and size, and by_source_ lists the id
      // once, under that source. A later use only raises last_pair: an id read by pairs 2 and 7
      // ends with last_pair 7.
      auto [use, added] = uses_.try_emplace(chunk.id, Use{source_key(local->path), local->offset, chunk.size, i});
      if (added) {
        by_source_[use->second.source].push_back(chunk.id);
      } else {
        use->second.last_pair = i;
      }
    }
  }
}

Status LocalSources::read(std::string_view id, const fs::path& path, std::uint64_t offset, char* out, std::size_t size,
                          Buffer& scratch, OpenSources& open) {
  if (size == 0) return {};
  std::string key = source_key(path);
  const common::File* file = open.find(key);
  if (file == nullptr) {
    // The lock is taken only when this thread does not already hold the file open; an open handle
    // keeps being read after the file is marked gone.
    std::unique_lock lock(mutex_);
    if (gone_.contains(key)) {
      if (auto rescued = rescued_.find(id); rescued != rescued_.end()) {
        const fs::path rescued_path = rescued->second;
        lock.unlock();
        // The lock is released first, so a long read does not hold up the placing thread; the
        // rescued length must equal size exactly.
        const std::size_t length = ZELKOR_TRY(read_whole(rescued_path, scratch));
        if (length != size) return common::fail("failed to fill whole buffer");
        std::memcpy(out, scratch.data(), size);
        return {};
      }
      // Not rescued: the file now holds other bytes, which the chunk check finds.
    }
    // The lock is still held here, so the file cannot be marked gone and replaced between the
    // gone_ check and the open.
    file = ZELKOR_TRY(open.open(std::move(key), path));
  }
  return common::read_exact_at(*file, offset, std::span<char>(out, size));
}

Status LocalSources::rescue_before_removing(const fs::path& path, std::size_t pair, bool folder, Buffer& scratch) {
  const std::string key = source_key(path);
  std::lock_guard lock(mutex_);
  if (!folder) return rescue_source(key, pair, scratch);
  // The trailing "/" keeps a sibling such as "a/bc" from matching folder "a/b".
  const std::string prefix = key + "/";
  std::vector<std::string> sources;
  for (const auto& [source, ids] : by_source_) {
    if (source == key || source.starts_with(prefix)) sources.push_back(source);
  }
  for (const std::string& source : sources) ZELKOR_TRY(rescue_source(source, pair, scratch));
  return {};
}

Status LocalSources::rescue_source(const std::string& key, std::size_t pair, Buffer& scratch) {
  auto ids = by_source_.find(key);
  if (ids == by_source_.end()) return {};  // no file of this run reads it
  // Marked gone even when nothing is copied: from now on readers look in rescued_ first.
  gone_.insert(key);
  std::vector<const std::pair<const std::string_view, Use>*> wanted;
  for (std::string_view id : ids->second) {
    const auto& use = *uses_.find(id);
    // Only chunks a later pair still reads are kept. If the source goes while pair 3 installs, a
    // chunk with last_pair 3 or less is skipped, and an id already rescued is not copied again.
    if (use.second.last_pair > pair && !rescued_.contains(id)) wanted.push_back(&use);
  }
  if (wanted.empty()) return {};
  // Sorting by offset reads the file front to back.
  std::sort(wanted.begin(), wanted.end(), [](auto* a, auto* b) { return a->second.offset < b->second.offset; });
  auto opened = disk().open_for_reading(key);
  if (!opened) return {};  // nothing to keep: the later chunks fail their check
  // The rescue folder is made once, and only when a chunk is actually to be kept.
  if (!rescue_ready_) {
    ZELKOR_TRY(make_dirs_under(rescue_root_.parent_path(), rescue_root_.filename()));
    rescue_ready_ = true;
  }
  for (const auto* use : wanted) {
    const auto& [id, where] = *use;
    char* bytes = scratch.reserve(std::max<std::size_t>(where.size, 1));
    if (!common::read_exact_at(*opened, where.offset, std::span<char>(bytes, where.size))) continue;
    const std::string_view chunk(bytes, where.size);
    if (hash_bytes(chunk) != id) continue;  // not the chunk: left to the chunk check
    const fs::path store_path = ZELKOR_TRY(chunk_store_path(rescue_root_, id));
    std::string name = store_path.filename().native();
    // The rescued file takes the store's name for the id without the ".zst" ending, since it holds
    // the chunk's bytes as read.
    if (name.ends_with(".zst")) name.resize(name.size() - 4);
    fs::path target = rescue_root_ / name;
    common::File out = ZELKOR_TRY(create_new_file(target));
    Status written = disk().write_all(out, chunk);
    // A write error is kept over a close error; a close error is reported only when the write
    // succeeded.
    if (Status closed = disk().close(out); written && !closed) written = closed;
    ZELKOR_TRY(std::move(written));
    // The id is recorded only after its bytes are written and closed, so read never finds a partly
    // written rescue.
    rescued_.emplace(id, std::move(target));
  }
  return {};
}

}  // namespace zelkor::patch
