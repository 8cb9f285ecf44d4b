#include "zelkor/patch/download.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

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

// Fresh temporary names tried before a chunk write gives up.
constexpr int kTempNameAttempts = 16;

using Flag = std::shared_ptr<std::atomic<bool>>;

// Waits while paused and not cancelled. With `abandoned`, also stops waiting
// once the download that started the waiting task has returned; true then.
asio::awaitable<bool> wait_for_start(DownloadControl control, Flag abandoned) {
  for (;;) {
    if (!control.paused() || control.cancelled()) co_return false;
    if (abandoned && abandoned->load(std::memory_order_acquire)) co_return true;
    co_await common::sleep_for(kPausePollInterval);
  }
}

// One element of the chunk set.
struct ChunkKey {
  std::string id;
  std::uint32_t size = 0;
  std::uint32_t stored = 0;

  bool operator==(const ChunkKey&) const = default;
};

struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& key) const {
    std::size_t h = std::hash<std::string>{}(key.id);
    h ^= (static_cast<std::size_t>(key.size) << 32 | key.stored) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// The distinct Download chunks of the changed files, in plan order of first occurrence.
std::vector<ChunkKey> chunk_set(const PatchPlan& plan) {
  std::vector<ChunkKey> chunks;
  std::unordered_set<ChunkKey, ChunkKeyHash> seen;
  for (const FilePlan& file : plan.files) {
    if (file.unchanged) continue;
    for (const ChunkPlan& chunk : file.chunks) {
      if (!chunk.source.is<ChunkSource::Download>()) continue;
      ChunkKey key{chunk.id, chunk.size, chunk.stored};
      if (seen.insert(key).second) chunks.push_back(std::move(key));
    }
  }
  return chunks;
}

// What every chunk task of one download shares. Tasks may outlive the
// download call, so they hold it by shared pointer.
struct DownloadShared {
  http::Client client;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done;
  std::shared_ptr<DownloadControl> control;  // null: no start tests
  std::chrono::milliseconds stall_limit;
  // Set when the download call has returned: tasks still paused at their
  // start then end instead of waiting for a resume that can no longer come.
  Flag abandoned = std::make_shared<std::atomic<bool>>(false);
  // Ends every transfer of this download still under way: requested when
  // the download returns (first error, cancel) and by the control's cancel.
  std::shared_ptr<common::StopSource> stop = common::StopSource::create();
  // Fan-out folders made (or found) by this download, so each costs one
  // create_dirs at most.
  std::mutex folders_mutex;
  std::unordered_set<std::string> folders;
};

struct ChunkJob {
  std::string id;
  std::uint32_t size = 0;
  std::uint32_t stored = 0;
  std::string url;
  fs::path store_path;
};

struct ChunkDone {
  std::string id;
  std::uint32_t bytes = 0;
};

// Room for the largest zstd encoding of `size` bytes, for a frame stored
// as published, and for a little framing beyond either.
std::uint64_t body_bound(std::uint32_t size, std::uint32_t stored) {
  constexpr std::uint64_t kSlack = 64 * 1024;
  return std::max<std::uint64_t>(stored, ZSTD_compressBound(size)) + kSlack;
}

// Makes the chunk's fan-out folder unless this download made it already,
// then writes the chunk to a new temporary file of its own and renames it to
// the store path, so the .zst file only ever appears whole. A failure removes
// the temporary file: no other writer will ever use its name. One call on the
// blocking pool per stored chunk.
Status store_chunk(std::shared_ptr<DownloadShared> shared, const fs::path& store_path, const std::string& bytes) {
  const fs::path folder = store_path.parent_path();
  bool known = false;
  {
    std::lock_guard lock(shared->folders_mutex);
    known = shared->folders.contains(folder.native());
  }
  if (!known) {
    ZELKOR_TRY(common::create_dirs(folder));
    std::lock_guard lock(shared->folders_mutex);
    shared->folders.insert(folder.native());
  }
  // The temporary file is always a new one: a name that something already
  // holds (a planted file or link) is passed over, never written through.
  for (int attempt = 0;; ++attempt) {
    const fs::path temp = chunk_temp_path(store_path);
    if (Status written = common::write_new_file(temp, bytes); !written) {
      if (written.error().os_code() == EEXIST && attempt < kTempNameAttempts) continue;
      return written;
    }
    if (Status renamed = common::file_system().rename(temp, store_path); !renamed) {
      (void)common::file_system().remove(temp);
      return renamed;
    }
    return {};
  }
}

std::uint32_t as_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The body of one chunk task. It holds its permit until it ends.
asio::awaitable<Result<ChunkDone>> fetch_chunk(std::shared_ptr<DownloadShared> shared, ChunkJob job,
                                               [[maybe_unused]] common::Permit permit) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return fail("chunk task outside the runtime");

  if (shared->control) {
    const DownloadControl control = *shared->control;
    ZELKOR_CO_TRY(control.check_cancelled());
    const bool abandoned = co_await wait_for_start(control, shared->abandoned);
    if (abandoned) co_return fail("download ended before the chunk started");
    ZELKOR_CO_TRY(control.check_cancelled());
  }

  if (chunk_present(job.store_path, job.stored)) {
    shared->bytes_done->fetch_add(job.stored, std::memory_order_relaxed);
    co_return ChunkDone{std::move(job.id), job.stored};
  }

  http::Request request;
  request.url = job.url;
  request.max_body_bytes = body_bound(job.size, job.stored);
  request.stall_limit = shared->stall_limit;
  Result<http::Response> response = co_await shared->client.fetch(std::move(request), shared->stop);
  if (!response) {
    if (response.error().kind() == common::ErrorKind::transfer_cancelled) {
      co_return fail(std::string(kDownloadCancelledMessage));
    }
    co_return std::unexpected(std::move(response).error().context(fmt::format("GET {}", job.url)));
  }
  if (const std::uint16_t status = response->status(); status >= 400 && status <= 599) {
    co_return std::unexpected(Error(http::status_line_text(status)).context(fmt::format("HTTP error for {}", job.url)));
  }
  Result<std::string> body = std::move(*response).bytes();
  if (!body) co_return std::unexpected(std::move(body).error());

  // One byte more than the chunk may hold tells a longer object apart
  // without ever decoding more than that.
  const std::size_t limit = std::size_t{job.size} + 1;
  auto decoded = std::make_unique_for_overwrite<char[]>(limit);
  Result<std::size_t> length = decode_bounded(*body, decoded.get(), limit);
  if (!length) co_return std::unexpected(std::move(length).error().context(fmt::format("zstd decode {}", job.id)));
  if (*length != job.size) co_return failf("chunk {} size mismatch: got {} expected {}", job.id, *length, job.size);
  const std::string_view bytes(decoded.get(), *length);
  if (std::string hash = hash_bytes(bytes); hash != job.id) {
    co_return failf("chunk hash mismatch: expected {} got {}", job.id, hash);
  }

  std::string to_store;
  if (body->size() == job.stored) {
    to_store = std::move(*body);
  } else {
    to_store = ZELKOR_CO_TRY(encode_frame(bytes, kReencodeLevel));
  }
  body->clear();
  decoded.reset();
  const std::uint64_t written = to_store.size();
  Status stored = co_await runtime->run_blocking(&store_chunk, shared, job.store_path, std::move(to_store));
  if (!stored) co_return std::unexpected(std::move(stored).error());

  shared->bytes_done->fetch_add(written, std::memory_order_relaxed);
  co_return ChunkDone{std::move(job.id), as_u32(written)};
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
  const std::vector<ChunkKey> chunks = chunk_set(plan);

  Status made = co_await runtime->run_blocking(&common::create_dirs, staging_dir / "cas");
  if (!made) co_return std::unexpected(std::move(made).error());

  // A progress record made by hand may lack its parts: count and report into nothing then.
  if (!progress.bytes_done) progress.bytes_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (!progress.on_chunk) progress.on_chunk = [](std::string_view, std::uint32_t) {};

  const common::Semaphore permits(std::max<std::size_t>(options.concurrency, 1));
  auto shared = std::make_shared<DownloadShared>(std::move(*client), progress.bytes_done, options.control,
                                                 options.stall_limit);
  // The download is abandoned when the driver returns, by any path, and its
  // transfers still under way end.
  const common::ScopeExit abandon_on_exit([shared] {
    shared->abandoned->store(true, std::memory_order_release);
    shared->stop->request_stop();
  });
  // A cancel of the player's ends the transfers under way at once.
  common::StopSource::Subscription cancel_link;
  if (options.control) {
    cancel_link = options.control->stop_source()->subscribe([stop = shared->stop] { stop->request_stop(); });
  }
  common::TaskSet<ChunkDone> tasks(*runtime);

  for (const ChunkKey& chunk : chunks) {
    if (options.control) {
      const DownloadControl control = *options.control;
      ZELKOR_CO_TRY(control.check_cancelled());
      co_await wait_while_paused(control);
      ZELKOR_CO_TRY(control.check_cancelled());
    }
    common::Permit permit = co_await permits.acquire();
    std::string url = ZELKOR_CO_TRY(chunk_url(manifest, chunk.id));
    fs::path store_path = ZELKOR_CO_TRY(chunk_store_path(staging_dir, chunk.id));
    tasks.spawn(fetch_chunk(shared, ChunkJob{chunk.id, chunk.size, chunk.stored, std::move(url), std::move(store_path)},
                            std::move(permit)));
  }

  while (std::optional<Result<ChunkDone>> result = co_await tasks.next()) {
    if (!*result) co_return std::unexpected(std::move(*result).error());
    progress.on_chunk((*result)->id, (*result)->bytes);
  }
  co_return Status{};
}

}  // namespace zelkor::patch
