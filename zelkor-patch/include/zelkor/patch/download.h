// The chunk downloader and its controls: fetches every chunk a plan marks as
// Download from the content server into the chunk store, several at a time,
// checks each against its id, and counts the stored bytes.
//
// A download runs as a fixed set of chunk workers (as many as its
// concurrency, at most one per chunk), tasks that each take the next chunk
// not yet taken until none is left; so at most that many chunks are in
// flight, and no task is started per chunk.
//
// Pause acts only where a chunk starts: each worker tests the flags before
// it fetches the chunk it took; transfers already under way finish. A cancel
// also ends the transfers under way at once. A download that ends with an
// error or a cancel returns at once and ends its transfers still under way,
// which give back their connections and memory; workers past their transfer
// are left to finish that chunk on their own (they own everything they
// touch) and may still store and count it afterwards, then take no further
// chunk. Workers that are still waiting at a pause when the download has
// returned end without fetching.
//
// Every transfer runs on the runtime's transfer engine (no thread is held
// while a chunk is on the wire), which hands the body to a buffer the worker
// keeps from chunk to chunk, piece by piece as it arrives; meanwhile the
// worker decodes and hashes what has come, on its own strand. When the body
// is in, the worker decodes the rest, checks the chunk and then makes the
// fan-out folder, writes a new temporary file and renames it, all in one go:
// on its own worker thread while at most half of the runtime's worker
// threads are doing so, else as one call on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/common/runtime.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

namespace fs = std::filesystem;

// The engine's record of the chunks stored, for an apply that builds files
// beside the download (internal to the engine).
class ChunkArrivals;

inline constexpr std::string_view kDownloadCancelledMessage = "Download cancelled";
// The user agent of the downloader's HTTP client.
inline constexpr std::string_view kChunkUserAgent = "zelkor-patch/0.1";
// Chunk workers of a download on both call paths (update and repair).
inline constexpr std::size_t kDefaultConcurrency = 12;
// How often a paused chunk start looks at the flags again.
inline constexpr std::chrono::milliseconds kPausePollInterval{200};
// A chunk transfer that receives no byte for this long fails with "GET {url}"
// (before the head) or the HTTP client's body error (after it).
inline constexpr std::chrono::milliseconds kChunkStallLimit{60'000};
// The zstd level of a chunk stored re-encoded.
inline constexpr int kReencodeLevel = 10;

// The player's pause and cancel requests for one download. Each flag lives in
// its own shared block: copies share both flags. Setters use release stores,
// readers acquire loads; nothing else is synchronised through them.
class DownloadControl {
 public:
  // Both flags false, each in a newly made block.
  DownloadControl();
  // The same, behind the shared pointer through which a job, its commands
  // and its reporter reach one control.
  static std::shared_ptr<DownloadControl> create();

  void pause() { paused_->store(true, std::memory_order_release); }
  void resume() { paused_->store(false, std::memory_order_release); }
  // Final: sets cancelled, then clears paused, so a cancelled download never
  // reads as paused and a start let go by the clear sees the cancel; then
  // ends the job's transfers under way through the stop source.
  void cancel();

  // "Download cancelled" once cancel was called.
  common::Status check_cancelled() const;

  bool paused() const { return paused_->load(std::memory_order_acquire); }
  bool cancelled() const { return cancelled_->load(std::memory_order_acquire); }

  // Requested by cancel: the job's requests (channel, manifest) and the
  // download's transfers subscribe to it.
  const std::shared_ptr<common::StopSource>& stop_source() const { return stop_; }

 private:
  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<common::StopSource> stop_;
};

// Returns once the control is not paused or is cancelled, testing every
// kPausePollInterval on the runtime's timer and holding no thread meanwhile.
// Reports nothing: call check_cancelled after it.
asio::awaitable<void> wait_while_paused(DownloadControl control);

// Called once for each chunk that completed, with its id and stored length:
// one call at a time, on the threads of the chunk workers, and never after
// download_chunks has returned.
using ChunkCallback = std::function<void(std::string_view id, std::uint32_t bytes)>;

struct DownloadProgress {
  // Stored (compressed) chunk bytes that chunk workers have stored or found
  // stored; starts at 0 and only grows (atomic additions).
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done;
  ChunkCallback on_chunk;

  // A counter holding 0 and a callback that does nothing.
  static DownloadProgress create();
};

struct DownloadOptions {
  // The chunk workers of the download (the most chunks in flight at once); 0 counts as 1.
  std::size_t concurrency = kDefaultConcurrency;
  // Present for an update; absent (repair): no pause or cancel test is made.
  std::shared_ptr<DownloadControl> control;
  // Ends a chunk transfer that receives no byte for this long.
  std::chrono::milliseconds stall_limit = kChunkStallLimit;
  // When files are built while the download runs: made from the same plan
  // and told of every chunk stored. Ending it is the caller's, once the
  // download has returned (or been destroyed unfinished).
  std::shared_ptr<ChunkArrivals> arrivals{};
};

// Fetches every distinct (id, size, stored) chunk planned as Download in a
// changed file into the chunk store under `staging_dir`. Must run as a task of
// a common::Runtime; `manifest` (for its chunk base URL) and `plan` must stay
// alive until the returned awaitable completes. Returns the first error any
// chunk meets, without waiting for the workers still running.
asio::awaitable<common::Status> download_chunks(DownloadOptions options, const Manifest& manifest,
                                                const PatchPlan& plan, fs::path staging_dir, DownloadProgress progress);

}  // namespace zelkor::patch
