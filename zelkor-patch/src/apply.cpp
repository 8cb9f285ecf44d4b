#include "zelkor/patch/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install_state.h"

namespace zelkor::patch {

namespace {

using common::Error;
using common::fail;
using common::failf;

constexpr std::size_t kWriteBufferSize = std::size_t{1} << 20;  // 1 MiB
// Prior files kept open between chunks; more are reopened on demand.
constexpr std::size_t kMaxOpenSources = 16;

// Owns a descriptor and closes it on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the error, for writers.
  common::Status close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(Error::last_os());
    return {};
  }

 private:
  int fd_ = -1;
};

Result<Fd> open_file(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return Fd(fd);
}

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A byte buffer reused from chunk to chunk; growing it never zero-fills.
class Buffer {
 public:
  char* reserve(std::size_t size) {
    if (size > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }
  // Grows to `size`, keeping the first `keep` bytes.
  char* grow(std::size_t size, std::size_t keep) {
    if (size > capacity_) {
      auto bigger = std::make_unique_for_overwrite<char[]>(size);
      if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
      data_ = std::move(bigger);
      capacity_ = size;
    }
    return data_.get();
  }
  char* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Reads a whole file into `buffer`; returns its length.
Result<std::size_t> read_whole(const fs::path& path, Buffer& buffer) {
  Fd fd = ZELKOR_TRY(open_file(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  // One byte more than the length, so that reaching the end takes no second buffer.
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  buffer.reserve(want);
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.capacity()) buffer.grow(buffer.capacity() * 2, length);
    ssize_t n = ::read(fd.get(), buffer.data() + length, buffer.capacity() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return length;
    length += static_cast<std::size_t>(n);
  }
}

// Decodes stored zstd objects, one after another, with one reused context.
class ChunkDecoder {
 public:
  ChunkDecoder() = default;
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;
  ~ChunkDecoder() { ZSTD_freeDCtx(ctx_); }

  // Decodes every frame of `input` into `out`, stopping once `limit` bytes
  // are there; returns the number of bytes written, `limit` when the object
  // holds at least that many.
  Result<std::size_t> decode(std::string_view input, char* out, std::size_t limit) {
    if (ctx_ == nullptr) ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return fail("Allocation error : not enough memory");
    ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
    if (input.empty()) return std::size_t{0};  // an empty object holds no bytes
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer output{out, limit, 0};
    for (;;) {
      std::size_t rest = ZSTD_decompressStream(ctx_, &output, &in);
      if (ZSTD_isError(rest)) return fail(ZSTD_getErrorName(rest));
      if (output.pos == output.size) return output.pos;
      if (in.pos == in.size) {
        // The output has room, so the decoder has flushed all it can: a
        // frame that still wants input was cut short.
        if (rest != 0) return fail("incomplete frame");
        return output.pos;
      }
    }
  }

 private:
  ZSTD_DCtx* ctx_ = nullptr;
};

std::string source_key(const fs::path& path) { return path.lexically_normal().native(); }

// Open files of the previous build that Local chunks read from. A file that
// later chunks still read from is kept open when this run replaces it, so
// those chunks read the previous build's bytes and not the new file's.
class LocalSources {
 public:
  LocalSources(const PatchPlan& plan, std::size_t pairs) {
    for (std::size_t i = 0; i < pairs; ++i) {
      if (plan.files[i].unchanged) continue;
      for (const ChunkPlan& chunk : plan.files[i].chunks) {
        if (const auto* local = std::get_if<ChunkSource::Local>(&chunk.source.kind)) {
          last_use_[source_key(local->path)] = i;
        }
      }
    }
  }

  // Reads exactly `size` bytes at `offset` of the file at `path`.
  Status read(const fs::path& path, std::uint64_t offset, char* out, std::size_t size) {
    if (size == 0) return {};
    const int fd = ZELKOR_TRY(descriptor(path));
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os());
      }
      if (n == 0) return fail("failed to fill whole buffer");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Called before `destination` is replaced while pair `pair` is installed.
  void keep_before_replacing(const fs::path& destination, std::size_t pair) {
    std::string key = source_key(destination);
    auto use = last_use_.find(key);
    if (use == last_use_.end() || use->second <= pair) return;
    if (auto found = open_.find(key); found != open_.end()) {
      found->second.kept = true;
      return;
    }
    // Without a descriptor the later chunks read the new file, and its chunk
    // checks stop the run.
    if (auto fd = open_file(destination, O_RDONLY)) open_.emplace(std::move(key), Source{std::move(*fd), true});
  }

  // Closes the files that no chunk after pair `pair` reads from.
  void release_through(std::size_t pair) {
    std::erase_if(open_, [&](const auto& entry) {
      auto use = last_use_.find(entry.first);
      return use == last_use_.end() || use->second <= pair;
    });
  }

 private:
  struct Source {
    Fd fd;
    bool kept = false;  // replaced in this run: the only way left to its old bytes
  };

  Result<int> descriptor(const fs::path& path) {
    std::string key = source_key(path);
    if (auto found = open_.find(key); found != open_.end()) return found->second.fd.get();
    if (open_.size() >= kMaxOpenSources) std::erase_if(open_, [](const auto& entry) { return !entry.second.kept; });
    Fd fd = ZELKOR_TRY(open_file(path, O_RDONLY));
    return open_.emplace(std::move(key), Source{std::move(fd), false}).first->second.fd.get();
  }

  std::unordered_map<std::string, std::size_t> last_use_;  // source -> last pair reading it
  std::unordered_map<std::string, Source> open_;
};

// The staged copy of one file, written through one buffer.
class StagedWriter {
 public:
  StagedWriter(Fd fd, Buffer& buffer) : fd_(std::move(fd)), buffer_(buffer) { buffer_.reserve(kWriteBufferSize); }

  Status append(std::string_view bytes) {
    if (pending_ + bytes.size() > kWriteBufferSize) ZELKOR_TRY(flush());
    if (bytes.size() >= kWriteBufferSize) return write_all(fd_.get(), bytes.data(), bytes.size());
    std::memcpy(buffer_.data() + pending_, bytes.data(), bytes.size());
    pending_ += bytes.size();
    return {};
  }

  Status close() {
    ZELKOR_TRY(flush());
    return fd_.close();
  }

 private:
  Status flush() {
    std::size_t size = std::exchange(pending_, 0);
    return write_all(fd_.get(), buffer_.data(), size);
  }

  Fd fd_;
  Buffer& buffer_;
  std::size_t pending_ = 0;
};

// One apply run: its buffers, decoder and open prior files.
class Applier {
 public:
  Applier(const fs::path& install_dir, const fs::path& staging_dir, const PatchPlan& plan, std::size_t pairs)
      : install_dir_(install_dir),
        staging_dir_(staging_dir),
        staged_root_(staging_dir / "files"),
        sources_(plan, pairs) {}

  const fs::path& staged_root() const { return staged_root_; }

  Status install(std::size_t pair, const ManifestFile& file, const FilePlan& file_plan) {
    ZELKOR_TRY(validate_manifest_path(file.path));
    const fs::path staged = staged_root_ / file.path;
    ZELKOR_TRY(common::create_dirs(staged.parent_path()));
    auto created = open_file(staged, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!created) return fail(std::move(created).error().context(fmt::format("create staged {}", staged.string())));
    StagedWriter writer(std::move(*created), write_buffer_);

    for (const ChunkPlan& chunk : file_plan.chunks) {
      const std::string_view bytes = ZELKOR_TRY(materialise(chunk));
      if (bytes.size() != chunk.size) return failf("chunk {} unexpected size {}", chunk.id, bytes.size());
      std::string got = hash_bytes(bytes);
      if (got != chunk.id) return failf("chunk hash mismatch expected {} got {}", chunk.id, got);
      ZELKOR_TRY(writer.append(bytes));
    }
    ZELKOR_TRY(writer.close());

    std::string got = ZELKOR_TRY(hash_file(staged));
    if (got != file.hash) return failf("file hash mismatch for {}: expected {} got {}", file.path, file.hash, got);

    const fs::path destination = install_dir_ / file.path;
    ZELKOR_TRY(common::create_dirs(destination.parent_path()));
    sources_.keep_before_replacing(destination, pair);
    // rename replaces a file that stands there in one step; a folder there makes it fail.
    if (::rename(staged.c_str(), destination.c_str()) != 0) {
      return fail(Error::last_os().context(fmt::format("install {}", file.path)));
    }
    sources_.release_through(pair);
    return {};
  }

 private:
  Result<std::string_view> materialise(const ChunkPlan& chunk) {
    const auto& kind = chunk.source.kind;
    if (const auto* local = std::get_if<ChunkSource::Local>(&kind)) {
      char* out = chunk_buffer_.reserve(std::max<std::size_t>(chunk.size, 1));
      ZELKOR_TRY(sources_.read(local->path, local->offset, out, chunk.size));
      return std::string_view(out, chunk.size);
    }
    if (const auto* cached = std::get_if<ChunkSource::Cached>(&kind)) return decode_stored(cached->path, chunk.size);
    if (std::holds_alternative<ChunkSource::Download>(kind)) {
      const fs::path path = ZELKOR_TRY(chunk_store_path(staging_dir_, chunk.id));
      return decode_stored(path, chunk.size);
    }
    return fail("intact chunk should not be materialized");
  }

  // The decoded bytes of a stored object, at most one byte more than `size`:
  // enough to tell that an object decodes to too much without holding it all.
  Result<std::string_view> decode_stored(const fs::path& path, std::uint32_t size) {
    auto length = read_whole(path, stored_buffer_);
    if (!length) return fail(std::move(length).error().context(fmt::format("read staging {}", path.string())));
    const std::size_t limit = std::size_t{size} + 1;
    char* out = chunk_buffer_.reserve(limit);
    const std::size_t decoded =
        ZELKOR_TRY(decoder_.decode(std::string_view(stored_buffer_.data(), *length), out, limit));
    return std::string_view(out, decoded);
  }

  const fs::path& install_dir_;
  const fs::path& staging_dir_;
  fs::path staged_root_;
  LocalSources sources_;
  ChunkDecoder decoder_;
  Buffer stored_buffer_;
  Buffer chunk_buffer_;
  Buffer write_buffer_;
};

// Depth first, links neither followed nor entered. Only folders on the way to
// a candidate are entered, which finds exactly what a walk of the whole tree
// would find.
void collect_prunable(const fs::path& dir, const std::string& relative_dir, const PathSet& candidates,
                      const PathSet& candidate_dirs, std::vector<fs::path>& found) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string relative = relative_dir;
    if (!relative.empty()) relative += '/';
    relative += entry.path().filename().native();
    std::error_code status_error;
    const fs::file_status status = entry.symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_directory(status)) {
      if (candidate_dirs.contains(relative))
        collect_prunable(entry.path(), relative, candidates, candidate_dirs, found);
    } else if (fs::is_regular_file(status) && candidates.contains(relative)) {
      found.push_back(entry.path());
    }
  }
}

}  // namespace

PathSet installed_manifest_paths(const fs::path& install_dir) {
  const fs::path copy = install_dir / manifest_copy_file_name;
  if (!common::is_existing_file(copy)) return {};
  auto text = common::read_file_text(copy);
  if (!text) return {};
  auto prior = Manifest::deserialize(*text);
  if (!prior) return {};
  PathSet paths;
  paths.reserve(prior->files.size());
  for (const ManifestFile& file : prior->files) paths.insert(file.path);
  return paths;
}

void prune_install(const fs::path& install_dir, const PathSet& keep, const PathSet& installed) {
  // Paths are compared in their lexically normal form, which is how the walk
  // spells them, so that two spellings of one file ("a//b", "a/./b", "a/b")
  // never let the previous build's name delete what the new build installed.
  auto normal = [](const std::string& path) { return fs::path(path).lexically_normal().native(); };
  PathSet kept;
  kept.reserve(keep.size());
  for (const std::string& path : keep) kept.insert(normal(path));

  // A top-level name beginning with "." is kept with everything beneath it.
  PathSet candidates;
  PathSet candidate_dirs;
  for (const std::string& listed : installed) {
    std::string path = normal(listed);
    if (path.empty() || path.front() == '.' || kept.contains(path)) continue;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      candidate_dirs.insert(path.substr(0, slash));
    }
    candidates.insert(std::move(path));
  }
  if (candidates.empty()) return;

  std::vector<fs::path> doomed;
  collect_prunable(install_dir, "", candidates, candidate_dirs, doomed);
  for (const fs::path& path : doomed) ::unlink(path.c_str());  // tidying only: errors are ignored
}

Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, bool prune, ApplyProgress progress) {
  ApplyProgress report = std::move(progress);
  // What the previous build installed, read before anything here changes it.
  const PathSet installed = prune ? installed_manifest_paths(install_dir) : PathSet{};

  const std::size_t pairs = std::min(plan.files.size(), manifest.files.size());
  Applier applier(install_dir, staging_dir, plan, pairs);
  ZELKOR_TRY(common::create_dirs(install_dir));
  ZELKOR_TRY(common::create_dirs(applier.staged_root()));

  PathSet seen;
  seen.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    const ManifestFile& file = manifest.files[i];
    if (report) report(file.path);
    seen.insert(file.path);
    if (plan.files[i].unchanged) continue;
    ZELKOR_TRY(applier.install(i, file, plan.files[i]));
  }

  if (prune) prune_install(install_dir, seen, installed);

  const InstallState state{manifest.channel, manifest.version, manifest.build_id, hash_bytes(manifest.serialize())};
  ZELKOR_TRY(write_install_state(state, install_dir / install_state_file_name));
  ZELKOR_TRY(common::write_file_replace(install_dir / manifest_copy_file_name, manifest.serialize_pretty()));

  std::error_code ignored;
  fs::remove_all(applier.staged_root(), ignored);
  return {};
}

}  // namespace zelkor::patch
