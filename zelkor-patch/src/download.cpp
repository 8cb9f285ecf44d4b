#include "zelkor/patch/download.h"

#include <zstd.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer_internal.h"
#include "chunk_arrivals_internal.h"
#include "zelkor/common/files.h"
#include "zelkor/common/http.h"
#include "zelkor/common/os.h"
#include "zelkor/common/runtime.h"
#include "zelkor/common/scope_exit.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"
#include "zstd_frames.h"

namespace zelkor::patch {

namespace http = common::http;
using common::Error;
using common::fail;
using common::failf;
using common::Runtime;
using common::Status;

DownloadControl::DownloadControl()
    : paused_(std::make_shared<std::atomic<bool>>(false)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      stop_(common::StopSource::create()) {}

std::shared_ptr<DownloadControl> DownloadControl::create() { return std::make_shared<DownloadControl>(); }

void DownloadControl::cancel() {
  cancelled_->store(true, std::memory_order_release);
  paused_->store(false, std::memory_order_release);
  stop_->request_stop();
}

Status DownloadControl::check_cancelled() const {
  if (cancelled()) return fail(std::string(kDownloadCancelledMessage));
  return {};
}

DownloadProgress DownloadProgress::create() {
  return DownloadProgress{std::make_shared<std::atomic<std::uint64_t>>(0), [](std::string_view, std::uint32_t) {}};
}

namespace {

// The most a worker's buffers are made ahead for; a larger chunk grows them
// when it comes.
constexpr std::size_t kBufferReserveBound = std::size_t{16} << 20;

// How far a chunk's body is decoded: one byte more than the chunk may hold
// tells a longer object apart without ever decoding more than that.
std::size_t decode_limit(const DownloadChunk& chunk) { return std::size_t{chunk.size} + 1; }

// Room for the largest zstd encoding of `size` bytes, for a frame stored
// as published, and for a little framing beyond either: the most body bytes
// a chunk's transfer accepts.
std::uint64_t body_bound(std::uint32_t size, std::uint32_t stored) {
  constexpr std::uint64_t kSlack = 64 * 1024;
  return std::max<std::uint64_t>(stored, ZSTD_compressBound(size)) + kSlack;
}

// Room for what a chunk's body decodes to while it streams in.
std::size_t decode_room(const DownloadChunk& chunk) { return decode_limit(chunk) + kStreamRoomSlack; }

// Room for the largest chunk of a download: its body bound and its decode room.
struct LargestChunk {
  std::size_t body = 0;
  std::size_t decode_room = 0;
};

LargestChunk largest_chunk(const std::vector<DownloadChunk>& chunks) {
  LargestChunk largest;
  for (const DownloadChunk& chunk : chunks) {
    largest.body = std::max<std::size_t>(largest.body, body_bound(chunk.size, chunk.stored));
    largest.decode_room = std::max(largest.decode_room, decode_room(chunk));
  }
  return largest;
}

// Waits while paused and not cancelled. With the download's stop token, also
// stops waiting once the download that started the waiting task has
// returned; true then.
asio::awaitable<bool> wait_for_start(DownloadControl control, const common::StopSource* stop) {
  for (;;) {
    if (!control.paused() || control.cancelled()) co_return false;
    if (stop != nullptr && stop->stop_requested()) co_return true;
    co_await common::sleep_for(kPausePollInterval);
  }
}

// What the chunk workers of one download share. Workers may outlive the
// download call, so they hold it by shared pointer, and it holds nothing of
// the caller's but the progress callback, which is dropped when the call
// returns.
struct DownloadShared {
  DownloadShared(http::Client http_client, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                 std::shared_ptr<DownloadControl> download_control, std::chrono::milliseconds limit,
                 std::shared_ptr<const std::vector<DownloadChunk>> chunk_list,
                 std::shared_ptr<ChunkArrivals> chunk_arrivals, std::string chunk_base_url, fs::path staging,
                 ChunkCallback callback)
      : client(std::move(http_client)),
        bytes_done(std::move(counter)),
        control(std::move(download_control)),
        stall_limit(limit),
        chunks(std::move(chunk_list)),
        largest(largest_chunk(*chunks)),
        arrivals(std::move(chunk_arrivals)),
        staging_dir(std::move(staging)),
        on_chunk(std::move(callback)) {
    urls.chunk_base_url = std::move(chunk_base_url);
  }

  http::Client client;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done;
  std::shared_ptr<DownloadControl> control;  // null: no start tests
  std::chrono::milliseconds stall_limit;
  // The chunks to fetch; each worker takes the next one not yet taken.
  const std::shared_ptr<const std::vector<DownloadChunk>> chunks;
  const LargestChunk largest;
  // Told of each chunk stored, when the caller builds files meanwhile.
  const std::shared_ptr<ChunkArrivals> arrivals;
  std::atomic<std::size_t> next{0};
  // Chunks being checked and stored on a worker thread right now.
  std::atomic<std::size_t> inline_stores{0};
  Manifest urls;  // only its chunk base URL, for chunk_url
  const fs::path staging_dir;
  // The download's stop token: requested when the download call returns (by
  // any path) and by the control's cancel, which it follows. It ends every
  // transfer of this download still under way. Once the call has returned,
  // workers take no further chunk, and those still paused at a chunk's start
  // end instead of waiting for a resume that can no longer come.
  std::shared_ptr<common::StopSource> stop = common::StopSource::create();
  // The caller's callback, called one chunk at a time under the lock and
  // never once the download has returned (it is dropped then).
  std::mutex report_mutex;
  ChunkCallback on_chunk;  // guarded by report_mutex
  // Fan-out folders made (or found) by this download, so each costs one
  // mkdir at most.
  std::mutex folders_mutex;
  std::unordered_set<std::string> folders;  // guarded by folders_mutex

  // Whether the download call has returned. A stop that the player's cancel
  // requested is told apart: the workers then fail with the cancel, as the
  // control says, and never end as if their work were done.
  bool returned() const { return stop->stop_requested() && !(control && control->cancelled()); }

  void report(std::string_view id, std::uint32_t bytes) {
    std::lock_guard lock(report_mutex);
    if (on_chunk) on_chunk(id, bytes);
  }
  void abandon() {
    stop->request_stop();
    ChunkCallback dropped;  // destroyed outside the lock
    std::lock_guard lock(report_mutex);
    dropped = std::move(on_chunk);
    on_chunk = nullptr;
  }
};

// A worker's receiver posts a catch-up once this much more of a body has arrived.
constexpr std::size_t kCatchUpBytes = 128 * 1024;
// The most body bytes one call of the decoder is given, so that what it
// decodes is hashed while it is still in the cache.
constexpr std::size_t kDecodeStepBytes = 128 * 1024;

// A worker's receiver: takes each chunk's body while it arrives and decodes
// and hashes it meanwhile, so that little of the check is left once the last
// byte is in. The worker keeps it from one chunk to the next, with its
// buffers, its decoding context and the strand it runs on.
//
// The transfer engine's thread hands each piece of the body to `take`,
// which copies it to the end of the body buffer, publishes the length
// (release), and, once kCatchUpBytes more have come since the last time,
// posts a `catch_up` on the worker's strand unless one is pending. There the
// worker decodes what has arrived straight into the decode buffer and hashes
// the new bytes. Both buffers are made for the chunk before its transfer
// starts and do not move during it: the body's can hold the most the
// transfer accepts (its max_body_bytes). Every catch-up a transfer posts runs
// before the worker resumes from that transfer, since both reach the strand
// in that order; and a catch-up of an earlier chunk (a generation ago) does
// nothing.
//
// Buffers are made once, as large as the largest chunk of the download (up
// to kBufferReserveBound; a larger chunk grows them when it comes), so a
// chunk costs no fresh allocation. Pages reserved and never written cost no
// memory.
class ChunkReceiver : public std::enable_shared_from_this<ChunkReceiver> {
 public:
  explicit ChunkReceiver(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  void reserve(const LargestChunk& largest) {
    grow(std::min(largest.body, kBufferReserveBound), std::min(largest.decode_room, kBufferReserveBound));
  }

  // Ready for the next chunk, whose body is at most `max_body` bytes. On the strand.
  void begin(const DownloadChunk& chunk, std::uint64_t max_body) {
    grow(static_cast<std::size_t>(max_body), decode_room(chunk));
    ++generation_;
    size_ = chunk.size;
    limit_ = decode_limit(chunk);
    written_ = 0;
    posted_at_ = 0;
    overflow_ = false;
    consumed_ = 0;
    hashed_ = 0;
    received_.store(0, std::memory_order_relaxed);
    pending_.store(false, std::memory_order_relaxed);
    hasher_ = StreamHasher();
    decoder_.begin(decoded_.data(), limit_);
  }

  // A piece of the body. On the engine's thread, during the transfer.
  void take(std::string_view piece) {
    if (piece.size() > body_.capacity() - written_) {
      overflow_ = true;  // the transfer's bound is the buffer's: not reached
      return;
    }
    std::memcpy(body_.data() + written_, piece.data(), piece.size());
    written_ += piece.size();
    received_.store(written_, std::memory_order_release);
    if (written_ - posted_at_ >= kCatchUpBytes && !pending_.exchange(true, std::memory_order_acq_rel)) {
      posted_at_ = written_;
      asio::post(strand_, [self = shared_from_this(), generation = generation_] { self->catch_up(generation); });
    }
  }

  // Once the transfer has ended: decodes what is left and checks the chunk
  // as decode_bounded would, decoding the body again whole when the stream
  // could not tell. Yields the decoded length.
  Result<std::size_t> finish() {
    if (overflow_) return fail("the chunk's body is larger than its buffer");
    advance(received_.load(std::memory_order_acquire));
    streamed_ = decoder_.decoded_whole(body(), size_);
    if (streamed_) return std::size_t{size_};
    return decode_bounded(body(), decoded_.data(), limit_);
  }

  // The hash text of the decoded chunk, once finish yielded its size.
  std::string hash() const {
    if (streamed_) return hasher_.finish();
    return hash_bytes(decoded(size_));
  }

  std::string_view body() const { return {body_.data(), written_}; }
  std::string_view decoded(std::size_t length) const { return {decoded_.data(), length}; }

 private:
  void grow(std::size_t body_bytes, std::size_t decoded_bytes) {
    body_.reserve(body_bytes);
    decoded_.reserve(decoded_bytes);
  }

  void catch_up(std::uint64_t generation) {
    if (generation != generation_) return;
    // Cleared before the length is read: whatever arrives after it posts anew.
    pending_.store(false, std::memory_order_release);
    advance(received_.load(std::memory_order_acquire));
  }

  // Decodes the body up to `available` bytes, hashing what comes out (up to
  // the chunk's size) step by step.
  void advance(std::size_t available) {
    while (consumed_ < available) {
      const std::size_t step = std::min(available - consumed_, kDecodeStepBytes);
      decoder_.feed(std::string_view(body_.data() + consumed_, step));
      consumed_ += step;
      const std::size_t out = std::min<std::size_t>(decoder_.decoded(), size_);
      if (out > hashed_) {
        hasher_.update(std::string_view(decoded_.data() + hashed_, out - hashed_));
        hashed_ = out;
      }
    }
  }

  asio::any_io_executor strand_;
  Buffer body_;
  Buffer decoded_;
  StreamDecoder decoder_;
  StreamHasher hasher_;

  // Set by begin, before the transfer; read by the engine's thread during it.
  std::uint64_t generation_ = 0;
  std::uint32_t size_ = 0;
  std::size_t limit_ = 0;
  // The engine's thread's during the transfer; read by finish after it.
  std::size_t written_ = 0;
  std::size_t posted_at_ = 0;
  bool overflow_ = false;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> pending_{false};
  // The strand's.
  std::size_t consumed_ = 0;
  std::size_t hashed_ = 0;
  // Whether finish took the streamed result (else decode_bounded's).
  bool streamed_ = false;
};

// Makes the chunk's fan-out folder unless this download made it already.
// The common case (the parent is there, the folder is not) costs one mkdir;
// anything else goes the long way, which also tells a file in the way.
Status make_fan_out_folder(DownloadShared& shared, const fs::path& folder) {
  {
    std::lock_guard lock(shared.folders_mutex);
    if (shared.folders.contains(folder.native())) return {};
  }
  if (Status made = common::file_system().create_dir(folder); !made) {
    ZELKOR_TRY(common::create_dirs(folder));
  }
  std::lock_guard lock(shared.folders_mutex);
  shared.folders.insert(folder.native());
  return {};
}

// Makes the fan-out folder, then writes the chunk to a new temporary file of
// its own and renames it to the store path, so the .zst file only ever
// appears whole. A failure removes the temporary file: no other writer will
// ever use its name.
Status store_chunk(DownloadShared& shared, const fs::path& store_path, std::string_view bytes) {
  ZELKOR_TRY(make_fan_out_folder(shared, store_path.parent_path()));
  // The temporary file is always a new one: a name that something already
  // holds (a planted file or link) is passed over, never written through.
  return common::write_file_replace(store_path, bytes, &chunk_temp_path);
}

std::uint32_t as_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Checks a received body against the chunk (decoded no further than one
// byte past its size, then hashed) and stores it: as received when it has
// the planned stored length, else re-encoded. Yields the stored length.
Result<std::uint32_t> check_and_store(DownloadShared& shared, const DownloadChunk& chunk, const fs::path& store_path,
                                      ChunkReceiver& receiver) {
  Result<std::size_t> length = receiver.finish();
  if (!length) return std::unexpected(std::move(length).error().context(fmt::format("zstd decode {}", chunk.id)));
  if (*length != chunk.size) return failf("chunk {} size mismatch: got {} expected {}", chunk.id, *length, chunk.size);
  if (std::string hash = receiver.hash(); hash != chunk.id) {
    return failf("chunk hash mismatch: expected {} got {}", chunk.id, hash);
  }
  const std::string_view body = receiver.body();
  if (body.size() == chunk.stored) {
    ZELKOR_TRY(store_chunk(shared, store_path, body));
    return as_u32(body.size());
  }
  const std::string reencoded = ZELKOR_TRY(encode_frame(receiver.decoded(*length), kReencodeLevel));
  ZELKOR_TRY(store_chunk(shared, store_path, reencoded));
  return as_u32(reencoded.size());
}

// Fetches, checks and stores one chunk; yields its stored length.
asio::awaitable<Result<std::uint32_t>> fetch_chunk(DownloadShared& shared, Runtime& runtime, const DownloadChunk& chunk,
                                                   const std::shared_ptr<ChunkReceiver>& receiver) {
  std::string url = ZELKOR_CO_TRY(chunk_url(shared.urls, chunk.id));
  fs::path store_path = ZELKOR_CO_TRY(chunk_store_path(shared.staging_dir, chunk.id));
  if (chunk_present(store_path, chunk.stored)) co_return chunk.stored;

  http::Request request;
  request.url = url;
  request.max_body_bytes = body_bound(chunk.size, chunk.stored);
  request.stall_limit = shared.stall_limit;
  request.body_size_hint = chunk.stored;
  receiver->begin(chunk, *request.max_body_bytes);
  // A plain pointer: the worker holds the receiver until its transfer has
  // ended, and the engine calls this only before that; it also keeps the
  // callable small enough to need no allocation per chunk.
  request.on_body_piece = [taker = receiver.get()](std::string_view piece) { taker->take(piece); };
  Result<http::Response> response = co_await shared.client.fetch(std::move(request), shared.stop);
  if (!response) {
    if (response.error().kind() == common::ErrorKind::transfer_cancelled) {
      co_return fail(std::string(kDownloadCancelledMessage));
    }
    co_return std::unexpected(std::move(response).error().context(fmt::format("GET {}", url)));
  }
  if (const std::uint16_t status = response->status(); status >= 400 && status <= 599) {
    co_return std::unexpected(Error(http::status_line_text(status)).context(fmt::format("HTTP error for {}", url)));
  }
  // The body went to the receiver; the answer keeps only its error, if any.
  if (Result<std::string> body = std::move(*response).bytes(); !body) {
    co_return std::unexpected(std::move(body).error());
  }

  // What is left of the check once the body is in (the last piece's decode,
  // the hash's end) and the store are short work: they run on this worker
  // thread, saving two hops, as long as at most half of the runtime's worker
  // threads are doing so, so that the job's other tasks, the transfers'
  // completions and a pause or cancel always find a free worker thread.
  // Beyond that bound they go to the blocking pool.
  const std::size_t inline_bound = std::max<std::size_t>(1, runtime.worker_threads() / 2);
  if (shared.inline_stores.fetch_add(1, std::memory_order_acq_rel) < inline_bound) {
    const common::ScopeExit leave([&shared] { shared.inline_stores.fetch_sub(1, std::memory_order_acq_rel); });
    co_return check_and_store(shared, chunk, store_path, *receiver);
  }
  shared.inline_stores.fetch_sub(1, std::memory_order_acq_rel);
  auto job = [&shared, &chunk, &store_path, &receiver] {
    return check_and_store(shared, chunk, store_path, *receiver);
  };
  Result<std::uint32_t> stored = co_await runtime.run_blocking(std::move(job));
  co_return stored;
}

// One chunk worker: takes the next chunk not yet taken until none is left,
// the download has returned, or a chunk fails (its error is the worker's).
// Pause and cancel are tested where each chunk starts.
asio::awaitable<Status> chunk_worker(std::shared_ptr<DownloadShared> shared) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return fail("chunk worker outside the runtime");
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto receiver = std::make_shared<ChunkReceiver>(std::move(strand));
  receiver->reserve(shared->largest);
  for (;;) {
    if (shared->returned()) co_return Status{};
    const std::size_t index = shared->next.fetch_add(1, std::memory_order_relaxed);
    if (index >= shared->chunks->size()) co_return Status{};
    const DownloadChunk& chunk = (*shared->chunks)[index];
    if (shared->control) {
      const DownloadControl control = *shared->control;
      ZELKOR_CO_TRY(control.check_cancelled());
      const bool returned = co_await wait_for_start(control, shared->stop.get());
      if (returned) co_return fail("download ended before the chunk started");
      ZELKOR_CO_TRY(control.check_cancelled());
    }
    Result<std::uint32_t> stored = co_await fetch_chunk(*shared, *runtime, chunk, receiver);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    shared->bytes_done->fetch_add(*stored, std::memory_order_relaxed);
    if (shared->arrivals) shared->arrivals->stored(index);
    shared->report(chunk.id, *stored);
  }
}

}  // namespace

asio::awaitable<void> wait_while_paused(DownloadControl control) {
  (void)co_await wait_for_start(std::move(control), nullptr);
}

asio::awaitable<Status> download_chunks(DownloadOptions options, const Manifest& manifest, const PatchPlan& plan,
                                        fs::path staging_dir, DownloadProgress progress) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return fail("download_chunks must run as a task of the runtime");

  Result<http::Client> client = http::Client::create(std::string(kChunkUserAgent));
  if (!client) co_return std::unexpected(std::move(client).error());
  // The arrivals' list is the plan's, numbered as they count it.
  std::shared_ptr<const std::vector<DownloadChunk>> chunks =
      options.arrivals
          ? std::shared_ptr<const std::vector<DownloadChunk>>(options.arrivals, &options.arrivals->chunks())
          : std::make_shared<const std::vector<DownloadChunk>>(download_chunk_list(plan));

  Status made = co_await runtime->run_blocking(&common::create_dirs, staging_dir / kStoreFolderName);
  if (!made) co_return std::unexpected(std::move(made).error());

  // A progress record made by hand may lack its parts: count and report into nothing then.
  if (!progress.bytes_done) progress.bytes_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (!progress.on_chunk) progress.on_chunk = [](std::string_view, std::uint32_t) {};

  const std::size_t workers = std::min(std::max<std::size_t>(options.concurrency, 1), chunks->size());
  auto shared = std::make_shared<DownloadShared>(
      std::move(*client), progress.bytes_done, options.control, options.stall_limit, std::move(chunks),
      options.arrivals, manifest.chunk_base_url, std::move(staging_dir), std::move(progress.on_chunk));
  // The download is abandoned when the driver returns, by any path: its
  // transfers still under way end and its callback is no longer called.
  const common::ScopeExit abandon_on_exit([shared] { shared->abandon(); });
  // A cancel of the player's ends the transfers under way at once.
  common::StopSource::Subscription cancel_link;
  if (options.control) {
    cancel_link = options.control->stop_source()->subscribe([stop = shared->stop] { stop->request_stop(); });
  }
  common::TaskSet<void> tasks(*runtime);
  for (std::size_t i = 0; i < workers; ++i) tasks.spawn(chunk_worker(shared));
  while (std::optional<Status> result = co_await tasks.next()) {
    if (!*result) co_return std::unexpected(std::move(*result).error());
  }
  co_return Status{};
}

}  // namespace zelkor::patch
