/*
 * Numbers the plan's Download chunks once and tracks which of them have reached the store, so an
 * apply can build a file while the download still runs. number_chunks gives each distinct (id,
 * size, stored) triple one index and gives each file one past the highest index it uses. stored()
 * moves a prefix of consecutive stored chunks forward under the mutex. Waiting callers register a
 * stack Waiter in waiters_ only while they block; stored() wakes those whose need the prefix now
 * covers, and end() wakes all of them.
 */
#include <algorithm>
#include <unordered_map>

#include "chunk_arrivals_internal.h"

namespace zelkor::patch {

namespace {

struct DownloadChunkHash {
  std::size_t operator()(const DownloadChunk& key) const {
    std::size_t h = std::hash<std::string>{}(key.id);
    // Mixes size and stored into the id's hash, so a chunk listed with the same id but other
    // lengths is a key of its own.
    h ^= (static_cast<std::size_t>(key.size) << 32 | key.stored) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Walks the Download chunks of the changed files; `visit(file, index)` gets
// each one's number in the list.
template <class Visit>
std::vector<DownloadChunk> number_chunks(const PatchPlan& plan, Visit visit) {
  std::vector<DownloadChunk> chunks;
  std::unordered_map<DownloadChunk, std::size_t, DownloadChunkHash> numbers;
  for (std::size_t file = 0; file < plan.files.size(); ++file) {
    const FilePlan& file_plan = plan.files[file];
    if (file_plan.unchanged) continue;
    for (const ChunkPlan& chunk : file_plan.chunks) {
      if (!chunk.source.is<ChunkSource::Download>()) continue;
      DownloadChunk key{chunk.id, chunk.size, chunk.stored};
      // try_emplace keeps the first number, so a chunk repeated in a later file visits its earlier
      // index.
      auto [found, added] = numbers.try_emplace(key, chunks.size());
      if (added) chunks.push_back(std::move(key));
      visit(file, found->second);
    }
  }
  return chunks;
}

}  // namespace

std::vector<DownloadChunk> download_chunk_list(const PatchPlan& plan) {
  return number_chunks(plan, [](std::size_t, std::size_t) {});
}

ChunkArrivals::ChunkArrivals(const PatchPlan& plan) : need_(plan.files.size(), 0) {
  chunks_ = number_chunks(
      plan, [this](std::size_t file, std::size_t index) { need_[file] = std::max(need_[file], index + 1); });
  arrived_.assign(chunks_.size(), false);
}

void ChunkArrivals::stored(std::size_t index) {
  std::lock_guard lock(mutex_);
  // Once ended, or for an index outside the list, a report changes nothing.
  if (ended_ || index >= arrived_.size()) return;
  arrived_[index] = true;
  const std::size_t before = prefix_;
  while (prefix_ < arrived_.size() && arrived_[prefix_]) ++prefix_;
  if (prefix_ != before) wake_satisfied();
}

void ChunkArrivals::end(bool complete) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  complete_ = complete;
  // A complete end counts every chunk as stored, so each waiting file is satisfied even where no
  // stored() call came.
  if (complete) prefix_ = arrived_.size();
  for (Waiter* waiter : waiters_) waiter->ready.notify_one();
}

// Under the lock. Only the waiters whose chunks are now all stored are woken.
void ChunkArrivals::wake_satisfied() {
  for (Waiter* waiter : waiters_) {
    if (waiter->need <= prefix_) waiter->ready.notify_one();
  }
}

bool ChunkArrivals::wait_for_file(std::size_t file) {
  // A file past the plan's end, or one with no Download chunk, needs 0 and returns true at once.
  const std::size_t need = file < need_.size() ? need_[file] : 0;
  std::unique_lock lock(mutex_);
  if (prefix_ < need && !ended_) {
    Waiter waiter{need, {}};
    waiters_.push_back(&waiter);
    waiter.ready.wait(lock, [&] { return prefix_ >= need || ended_; });
    std::erase(waiters_, &waiter);
  }
  // False only when the download ended incomplete before this file's prefix was reached.
  return prefix_ >= need;
}

bool ChunkArrivals::wait_for_end() {
  std::unique_lock lock(mutex_);
  if (!ended_) {
    Waiter waiter{arrived_.size() + 1, {}};  // no prefix satisfies it: only the end wakes it
    waiters_.push_back(&waiter);
    waiter.ready.wait(lock, [&] { return ended_; });
    std::erase(waiters_, &waiter);
  }
  return complete_;
}

}  // namespace zelkor::patch
