// The chunks of a download as they reach the store, for an apply that builds
// files while the download is still running: the download says which chunks
// it has stored, its caller says when it has ended, and the apply's builders
// wait until the chunks of the file they build are all there; its moves into
// place wait for a complete end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelkor/patch/planner.h"

namespace zelkor::patch {

// One chunk that a download fetches: a distinct (id, size, stored) triple.
struct DownloadChunk {
  std::string id;
  std::uint32_t size = 0;
  std::uint32_t stored = 0;

  bool operator==(const DownloadChunk&) const = default;
};

// The distinct Download chunks of a plan's changed files, in plan order of
// first occurrence: the order in which a download takes them.
std::vector<DownloadChunk> download_chunk_list(const PatchPlan& plan);

// Safe to use from any thread. Made from the plan that both the download and
// the apply follow (files are paired with the plan by position).
class ChunkArrivals {
 public:
  explicit ChunkArrivals(const PatchPlan& plan);
  ChunkArrivals(const ChunkArrivals&) = delete;
  ChunkArrivals& operator=(const ChunkArrivals&) = delete;

  // What the download fetches, numbered as stored() counts them.
  const std::vector<DownloadChunk>& chunks() const { return chunks_; }

  // The download side: chunk `index` of chunks() is in the store.
  void stored(std::size_t index);
  // The download's caller: the download has returned, with every chunk
  // stored (`complete`) or not, or will never return. The first call is
  // final; later ones do nothing.
  void end(bool complete);

  // The apply side: waits until every Download chunk of plan file `file` is
  // stored (true) or the download has ended without one of them (false).
  bool wait_for_file(std::size_t file);
  // The apply side: waits for the download's end; true when it was complete.
  bool wait_for_end();

 private:
  struct Waiter {
    std::size_t need;  // stored prefix that satisfies it
    std::condition_variable ready;
  };

  void wake_satisfied();

  std::vector<DownloadChunk> chunks_;
  // Per plan file: how long a prefix of chunks() must be stored before it can
  // be built (one past the last of its chunks; 0 for a file without any).
  std::vector<std::size_t> need_;
  std::mutex mutex_;
  std::vector<bool> arrived_;     // guarded by mutex_
  std::size_t prefix_ = 0;        // guarded by mutex_: chunks()[0, prefix_) are all stored
  bool ended_ = false;            // guarded by mutex_
  bool complete_ = false;         // guarded by mutex_
  std::vector<Waiter*> waiters_;  // guarded by mutex_
};

}  // namespace zelkor::patch
