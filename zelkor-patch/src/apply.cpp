#include "zelkor/patch/apply.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/common/json.h"
#include "zelkor/common/os.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install_state.h"
#include "zstd_frames.h"

namespace zelkor::patch {

namespace {

using common::Error;
using common::fail;
using common::failf;

constexpr std::size_t kWriteBufferSize = std::size_t{1} << 20;  // 1 MiB
// Prior files open at once while one file is built; more are reopened on demand.
constexpr std::size_t kMaxOpenSources = 16;
// Threads that build staged files while the calling thread moves them into place.
constexpr unsigned kMaxStagers = 8;
// Of them, those that build while a download runs beside: more would keep
// the download's transfers and the store waiting more than they gain.
constexpr unsigned kStagersBesideDownload = 2;
// Files built ahead of the one being moved into place, at most, and their
// bytes: the staged files on disk stay bounded whatever the build.
constexpr std::size_t kWindowFiles = 64;
constexpr std::uint64_t kWindowBytes = std::uint64_t{256} << 20;

using common::File;
using common::FileStatus;

common::FileSystem& disk() { return common::file_system(); }

int os_code(const Result<FileStatus>& status) { return status ? 0 : status.error().os_code(); }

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
  File file = ZELKOR_TRY(disk().open_for_reading(path));
  const std::uint64_t size = ZELKOR_TRY(disk().size(file));
  // One byte more than the length, so that reaching the end takes no second buffer.
  std::size_t want = size > 0 ? static_cast<std::size_t>(size) + 1 : 4096;
  buffer.reserve(want);
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.capacity()) buffer.grow(buffer.capacity() * 2, length);
    const std::size_t n =
        ZELKOR_TRY(disk().read(file, std::span<char>(buffer.data() + length, buffer.capacity() - length)));
    if (n == 0) return length;
    length += n;
  }
}

std::string source_key(const fs::path& path) { return normal_path_text(path.native()); }

// Removes what stands at the name, a link or a hard link as a name and never
// what it leads to, then creates a new file there that no link can redirect.
Result<File> create_new_file(const fs::path& path) {
  auto created = disk().create_new(path);
  if (created || created.error().os_code() != EEXIST) return created;
  if (auto removed = disk().remove(path); !removed && removed.error().os_code() != ENOENT) {
    return fail(std::move(removed).error());
  }
  return disk().create_new(path);
}

// Makes `root` joined with each component of `relative` in turn, never
// following a link: something other than a folder on the way is an error.
Status make_dirs_under(const fs::path& root, const fs::path& relative) {
  fs::path dir = root;
  for (const fs::path& component : relative) {
    dir /= component;
    auto created = disk().create_dir(dir);
    if (created) continue;
    if (created.error().os_code() != EEXIST) return created;
    const FileStatus status = ZELKOR_TRY(disk().symlink_status(dir));
    if (status.type != fs::file_type::directory) return fail(Error::os(ENOTDIR));
  }
  return {};
}

// A working folder (".staging" or one of its folders) that is anything but a
// real folder, a link above all, is removed as it is and made anew.
Status ensure_real_folder(const fs::path& dir) {
  const Result<FileStatus> found = disk().symlink_status(dir);
  if (found) {
    if (found->type == fs::file_type::directory) return {};
    if (auto removed = disk().remove(dir); !removed && removed.error().os_code() != ENOENT) return removed;
  } else if (os_code(found) != ENOENT) {
    return fail(found.error());
  }
  if (auto created = disk().create_dir(dir); !created && created.error().os_code() != EEXIST) return created;
  const FileStatus made = ZELKOR_TRY(disk().symlink_status(dir));
  if (made.type != fs::file_type::directory) return fail(Error::os(ENOTDIR));
  return {};
}

Status remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // links inside are removed as links
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

constexpr std::string_view kStagedFolder = "files";
constexpr std::string_view kRescueFolder = "rescued";
constexpr std::string_view kStoreFolder = "cas";

// Reads the record of paths that a run may have moved into place; empty when
// it is absent or unreadable.
PathSet read_installing_record(const fs::path& record) {
  const Result<FileStatus> status = disk().symlink_status(record);
  if (!status || status->type != fs::file_type::regular) return {};
  auto text = common::read_file_text(record);
  if (!text) return {};
  auto paths = common::json::parse<std::vector<std::string>>(*text);
  if (!paths) return {};
  return PathSet(paths->begin(), paths->end());
}

// Writes the record by a new temporary file and a rename, so it is whole or absent.
Status write_installing_record(const fs::path& record, const PathSet& paths) {
  std::vector<std::string> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end());
  const std::string text = common::json::write(sorted);
  const fs::path temp = common::unique_temp_path(record, "tmp");
  File file = ZELKOR_TRY(create_new_file(temp));
  Status written = disk().write_all(file, text);
  if (Status closed = disk().close(file); written && !closed) written = closed;
  if (written) written = disk().rename(temp, record);
  if (!written) (void)disk().remove(temp);
  return written;
}

// Prior files that one thread has open while it builds one file.
class OpenSources {
 public:
  const File* find(const std::string& key) const {
    auto found = open_.find(key);
    return found == open_.end() ? nullptr : &found->second;
  }
  Result<const File*> open(std::string key, const fs::path& path) {
    if (open_.size() >= kMaxOpenSources) open_.clear();
    File file = ZELKOR_TRY(disk().open_for_reading(path));
    return &open_.emplace(std::move(key), std::move(file)).first->second;
  }
  void close_all() { open_.clear(); }

 private:
  std::unordered_map<std::string, File> open_;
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
  LocalSources(const PatchPlan& plan, std::size_t pairs, fs::path rescue_root) : rescue_root_(std::move(rescue_root)) {
    for (std::size_t i = 0; i < pairs; ++i) {
      if (plan.files[i].unchanged) continue;
      for (const ChunkPlan& chunk : plan.files[i].chunks) {
        const auto* local = std::get_if<ChunkSource::Local>(&chunk.source.kind);
        if (local == nullptr) continue;
        auto [use, added] = uses_.try_emplace(chunk.id, Use{source_key(local->path), local->offset, chunk.size, i});
        if (added) {
          by_source_[use->second.source].push_back(chunk.id);
        } else {
          use->second.last_pair = i;
        }
      }
    }
  }

  // Reads exactly `size` bytes of chunk `id` at `offset` of the file at `path`.
  Status read(std::string_view id, const fs::path& path, std::uint64_t offset, char* out, std::size_t size,
              Buffer& scratch, OpenSources& open) {
    if (size == 0) return {};
    std::string key = source_key(path);
    const File* file = open.find(key);
    if (file == nullptr) {
      std::unique_lock lock(mutex_);
      if (gone_.contains(key)) {
        if (auto rescued = rescued_.find(id); rescued != rescued_.end()) {
          const fs::path rescued_path = rescued->second;
          lock.unlock();
          const std::size_t length = ZELKOR_TRY(read_whole(rescued_path, scratch));
          if (length != size) return fail("failed to fill whole buffer");
          std::memcpy(out, scratch.data(), size);
          return {};
        }
        // Not rescued: the file now holds other bytes, which the chunk check finds.
      }
      file = ZELKOR_TRY(open.open(std::move(key), path));
    }
    return read_exact(*file, offset, out, size);
  }

  // Whether a file of this run reads Local chunks from the file at `path`.
  bool reads_from(const fs::path& path) const { return by_source_.contains(source_key(path)); }

  // Called before the file at `path` is replaced or removed while pair
  // `pair` is installed; `folder` when everything beneath it goes too.
  Status rescue_before_removing(const fs::path& path, std::size_t pair, bool folder, Buffer& scratch) {
    const std::string key = source_key(path);
    std::lock_guard lock(mutex_);
    if (!folder) return rescue_source(key, pair, scratch);
    const std::string prefix = key + "/";
    std::vector<std::string> sources;
    for (const auto& [source, ids] : by_source_) {
      if (source == key || source.starts_with(prefix)) sources.push_back(source);
    }
    for (const std::string& source : sources) ZELKOR_TRY(rescue_source(source, pair, scratch));
    return {};
  }

 private:
  struct Use {
    std::string source;  // normal form of the prior file's path
    std::uint64_t offset;
    std::uint32_t size;
    std::size_t last_pair;  // the last pair that reads the chunk
  };

  static Status read_exact(const File& file, std::uint64_t offset, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const std::size_t n = ZELKOR_TRY(disk().read_at(file, offset + done, std::span<char>(out + done, size - done)));
      if (n == 0) return fail("failed to fill whole buffer");
      done += n;
    }
    return {};
  }

  Status rescue_source(const std::string& key, std::size_t pair, Buffer& scratch) {
    auto ids = by_source_.find(key);
    if (ids == by_source_.end()) return {};  // no file of this run reads it
    gone_.insert(key);
    std::vector<const std::pair<const std::string_view, Use>*> wanted;
    for (std::string_view id : ids->second) {
      const auto& use = *uses_.find(id);
      if (use.second.last_pair > pair && !rescued_.contains(id)) wanted.push_back(&use);
    }
    if (wanted.empty()) return {};
    std::sort(wanted.begin(), wanted.end(), [](auto* a, auto* b) { return a->second.offset < b->second.offset; });
    auto opened = disk().open_for_reading(key);
    if (!opened) return {};  // nothing to keep: the later chunks fail their check
    if (!rescue_ready_) {
      ZELKOR_TRY(make_dirs_under(rescue_root_.parent_path(), rescue_root_.filename()));
      rescue_ready_ = true;
    }
    for (const auto* use : wanted) {
      const auto& [id, where] = *use;
      char* bytes = scratch.reserve(std::max<std::size_t>(where.size, 1));
      if (!read_exact(*opened, where.offset, bytes, where.size)) continue;
      const std::string_view chunk(bytes, where.size);
      if (hash_bytes(chunk) != id) continue;  // not the chunk: left to the chunk check
      const fs::path store_path = ZELKOR_TRY(chunk_store_path(rescue_root_, id));
      std::string name = store_path.filename().native();
      if (name.ends_with(".zst")) name.resize(name.size() - 4);
      fs::path target = rescue_root_ / name;
      File out = ZELKOR_TRY(create_new_file(target));
      Status written = disk().write_all(out, chunk);
      if (Status closed = disk().close(out); written && !closed) written = closed;
      ZELKOR_TRY(std::move(written));
      rescued_.emplace(id, std::move(target));
    }
    return {};
  }

  fs::path rescue_root_;
  // Fixed once made: which chunks are read from where.
  std::unordered_map<std::string_view, Use> uses_;                          // chunk id -> where it is read
  std::unordered_map<std::string, std::vector<std::string_view>> by_source_;  // prior file -> its chunk ids
  // Under the lock: what has gone and what was kept of it.
  std::mutex mutex_;
  bool rescue_ready_ = false;
  std::unordered_set<std::string> gone_;                    // prior files replaced or removed
  std::unordered_map<std::string_view, fs::path> rescued_;  // chunk id -> its rescued bytes
};

// The staged copy of one file, written through one buffer. Chunks are
// decoded or read straight into the buffer where they fit, and every byte
// written is hashed on the way for the file's check.
class StagedWriter {
 public:
  StagedWriter(File file, Buffer& buffer) : file_(std::move(file)), buffer_(buffer) { buffer_.reserve(kWriteBufferSize); }

  // Room for `size` bytes at the end of the buffer, or null when they cannot fit.
  Result<char*> room(std::size_t size) {
    if (size > kWriteBufferSize) return nullptr;
    if (pending_ + size > kWriteBufferSize) ZELKOR_TRY(flush());
    return buffer_.data() + pending_;
  }
  // Keeps `size` bytes written at room()'s answer.
  void commit(std::size_t size) {
    hasher_.update(std::string_view(buffer_.data() + pending_, size));
    pending_ += size;
  }

  Status append(std::string_view bytes) {
    hasher_.update(bytes);
    if (pending_ + bytes.size() > kWriteBufferSize) ZELKOR_TRY(flush());
    if (bytes.size() >= kWriteBufferSize) return disk().write_all(file_, bytes);
    std::memcpy(buffer_.data() + pending_, bytes.data(), bytes.size());
    pending_ += bytes.size();
    return {};
  }

  Status close() {
    Status flushed = flush();
    Status closed = disk().close(file_);
    return flushed ? closed : flushed;
  }

  // The hash text of every byte written.
  std::string hash() const { return hasher_.finish(); }

 private:
  Status flush() {
    std::size_t size = std::exchange(pending_, 0);
    if (size == 0) return {};
    return disk().write_all(file_, std::string_view(buffer_.data(), size));
  }

  File file_;
  Buffer& buffer_;
  std::size_t pending_ = 0;
  StreamHasher hasher_;
};

// The buffers of one thread that builds staged files.
struct StagerBuffers {
  Buffer stored;
  Buffer chunk;
  Buffer write;
  Buffer scratch;
  OpenSources open;
};

// One apply run: its staged files, prior files and rescued chunks.
class Applier {
 public:
  // `installed`: the normal forms of what the previous build and failed runs
  // installed; it outlives the applier.
  Applier(const fs::path& install_dir, const fs::path& staging_dir, const PatchPlan& plan, std::size_t pairs,
          const PathSet& installed)
      : install_dir_(install_dir),
        staging_dir_(staging_dir),
        staged_root_(staging_dir / kStagedFolder),
        installed_(installed),
        sources_(plan, pairs, staging_dir / kRescueFolder) {}

  // A fresh staged-files folder and no rescued bytes of an earlier run.
  Status begin() {
    ZELKOR_TRY(prepare_working_folder(staging_dir_, nullptr));
    ZELKOR_TRY(remove_tree(staged_root_));
    ZELKOR_TRY(remove_tree(staging_dir_ / kRescueFolder));
    return make_dirs_under(staging_dir_, fs::path(kStagedFolder));
  }

  Status finish() {
    std::error_code ignored;
    fs::remove_all(staged_root_, ignored);
    fs::remove_all(staging_dir_ / kRescueFolder, ignored);
    return {};
  }

  // Checks the path and builds the file in the staged-files folder; may run
  // on any thread, for different files at once.
  Result<fs::path> stage(const ManifestFile& file, const FilePlan& file_plan, StagerBuffers& buffers) {
    ZELKOR_TRY(validate_manifest_path(file.path));
    const fs::path relative = normal_path_text(file.path);
    const fs::path staged = staged_root_ / relative;
    ZELKOR_TRY(make_staged_dirs(relative.parent_path()));
    auto created = create_new_file(staged);
    if (!created) return fail(std::move(created).error().context(fmt::format("create staged {}", staged.string())));
    StagedWriter writer(std::move(*created), buffers.write);

    std::string single_chunk_hash;
    for (const ChunkPlan& chunk : file_plan.chunks) {
      // Room for one byte more than the chunk, to tell an object that decodes to too much.
      char* room = ZELKOR_TRY(writer.room(std::size_t{chunk.size} + 1));
      const std::string_view bytes = ZELKOR_TRY(materialise(chunk, room, buffers));
      if (bytes.size() != chunk.size) return failf("chunk {} unexpected size {}", chunk.id, bytes.size());
      std::string got = hash_bytes(bytes);
      if (got != chunk.id) return failf("chunk hash mismatch expected {} got {}", chunk.id, got);
      if (room != nullptr) {
        writer.commit(bytes.size());
      } else {
        ZELKOR_TRY(writer.append(bytes));
      }
      if (file_plan.chunks.size() == 1) single_chunk_hash = std::move(got);
    }
    ZELKOR_TRY(writer.close());
    buffers.open.close_all();

    // The hash of what was written, every byte of it; a file of one chunk
    // that is the whole file has the chunk's hash.
    std::string got = file_plan.chunks.size() == 1 && file_plan.chunks[0].size == file.size && file.size > 0
                          ? std::move(single_chunk_hash)
                          : writer.hash();
    if (got != file.hash) return failf("file hash mismatch for {}: expected {} got {}", file.path, file.hash, got);
    return staged;
  }

  const fs::path& staged_root() const { return staged_root_; }

  // Moves a staged file into place; on the calling thread, in manifest order.
  Status move_in(std::size_t pair, const ManifestFile& file, const fs::path& staged) {
    const auto named = [&](Status status) {
      return status ? status : fail(std::move(status).error().context(fmt::format("install {}", file.path)));
    };
    const fs::path relative = normal_path_text(file.path);
    const fs::path destination = install_dir_ / relative;
    // When every folder on the way is one this run found or made, and no
    // later file reads from the file at the destination, the rename alone
    // does it: it replaces a file or a link that stands there in one step,
    // and fails, changing nothing, when a folder or a missing folder is in
    // the way, which the way is then cleared of as below.
    if (way_known(relative) && !sources_.reads_from(destination)) {
      Status moved = disk().rename(staged, destination);
      if (moved || !may_be_in_the_way(moved.error().os_code())) return named(std::move(moved));
    }
    ZELKOR_TRY(named(clear_way(pair, relative)));
    // rename replaces a file or a link that stands there in one step.
    return named(disk().rename(staged, destination));
  }

  // Moves the staged copy of a whole folder (normal relative path) into
  // place in one rename, where nothing stands; on the calling thread. Any
  // failure leaves the folder staged, to be moved file by file.
  Status move_folder(std::size_t pair, const fs::path& folder) {
    ZELKOR_TRY(make_way_above(pair, folder));
    const fs::path destination = install_dir_ / folder;
    if (const Result<FileStatus> found = disk().symlink_status(destination); os_code(found) != ENOENT) {
      return fail(Error::os(EEXIST));
    }
    ZELKOR_TRY(disk().rename(staged_root_ / folder, destination));
    install_dirs_.insert(folder.native());
    return {};
  }

 private:
  // Whether every folder above the destination is known to be a real folder.
  bool way_known(const fs::path& relative) const {
    const fs::path parent = relative.parent_path();
    // A folder is recorded only once the folders above it were.
    return parent.empty() || install_dirs_.contains(parent.native());
  }

  // The errors of a rename that something in the way of the destination may cause.
  static bool may_be_in_the_way(int code) {
    return code == ENOENT || code == ENOTDIR || code == EISDIR || code == EEXIST || code == ENOTEMPTY;
  }

  // The staged-files folder is made anew by each run, so a folder made in it
  // once stays a folder.
  Status make_staged_dirs(const fs::path& relative_dir) {
    if (relative_dir.empty()) return {};
    {
      std::lock_guard lock(staged_dirs_mutex_);
      if (staged_dirs_.contains(relative_dir.native())) return {};
    }
    ZELKOR_TRY(make_dirs_under(staged_root_, relative_dir));
    std::lock_guard lock(staged_dirs_mutex_);
    staged_dirs_.insert(relative_dir.native());
    return {};
  }

  // Makes the folders on the way to the destination, component by component
  // and without following a link, and removes what the previous build left
  // in the way: a file where a folder must go, a folder where a file must go.
  // Anything else in the way is the player's and stops the install.
  Status clear_way(std::size_t pair, const fs::path& relative) {
    ZELKOR_TRY(make_way_above(pair, relative));
    const fs::path destination = install_dir_ / relative;
    const Result<FileStatus> found = disk().symlink_status(destination);
    if (found && found->type == fs::file_type::directory) {
      if (!holds_only_installed(destination, relative.native())) {
        return fail(in_the_way(found->type, relative.native()));
      }
      ZELKOR_TRY(sources_.rescue_before_removing(destination, pair, true, scratch_));
      ZELKOR_TRY(remove_tree(destination));
      install_dirs_.clear();
    } else {
      // A file or a link there is replaced by the rename, never followed.
      ZELKOR_TRY(sources_.rescue_before_removing(destination, pair, false, scratch_));
    }
    return {};
  }

  // The folders above `relative`, as clear_way makes and clears them.
  Status make_way_above(std::size_t pair, const fs::path& relative) {
    fs::path dir = install_dir_;
    std::string name;
    for (auto it = relative.begin(), last = std::prev(relative.end()); it != last; ++it) {
      dir /= *it;
      if (!name.empty()) name += '/';
      name += it->native();
      // A folder this run found or made stays one until this run removes a folder.
      if (install_dirs_.contains(name)) continue;
      const Result<FileStatus> found = disk().symlink_status(dir);
      if (found) {
        if (found->type == fs::file_type::directory) {
          install_dirs_.insert(name);
          continue;
        }
        if (!installed_.contains(name)) return fail(in_the_way(found->type, name));
        ZELKOR_TRY(sources_.rescue_before_removing(dir, pair, false, scratch_));
        ZELKOR_TRY(disk().remove(dir));
      } else if (os_code(found) != ENOENT) {
        return fail(found.error());
      }
      ZELKOR_TRY(disk().create_dir(dir));
      install_dirs_.insert(name);
    }
    return {};
  }

  static Error in_the_way(fs::file_type type, const std::string& name) {
    const char* what = type == fs::file_type::directory ? "a folder holding files"
                       : type == fs::file_type::symlink ? "a link"
                       : type == fs::file_type::regular ? "a file"
                                                        : "an entry";
    return Error(fmt::format("{} is in the way: {} that the previous build did not install", common::shown(name), what));
  }

  // True when the folder holds nothing but files the previous build installed
  // and empty folders; links are neither followed nor accepted.
  bool holds_only_installed(const fs::path& folder, const std::string& relative) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
      if (ec) return false;
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return false;
      if (fs::is_directory(status)) continue;
      if (!fs::is_regular_file(status)) return false;
      const std::string name = relative + "/" + it->path().lexically_relative(folder).native();
      if (!installed_.contains(source_key(name))) return false;
    }
    return !ec;
  }

  // The chunk's bytes, decoded or read into `room` when it is not null (it
  // holds one byte more than the chunk), else into the chunk buffer.
  Result<std::string_view> materialise(const ChunkPlan& chunk, char* room, StagerBuffers& buffers) {
    const auto& kind = chunk.source.kind;
    const std::size_t limit = std::size_t{chunk.size} + 1;
    char* out = room != nullptr ? room : buffers.chunk.reserve(limit);
    if (const auto* local = std::get_if<ChunkSource::Local>(&kind)) {
      ZELKOR_TRY(sources_.read(chunk.id, local->path, local->offset, out, chunk.size, buffers.stored, buffers.open));
      return std::string_view(out, chunk.size);
    }
    if (const auto* cached = std::get_if<ChunkSource::Cached>(&kind)) return decode_stored(cached->path, out, limit, buffers);
    if (std::holds_alternative<ChunkSource::Download>(kind)) {
      const fs::path path = ZELKOR_TRY(chunk_store_path(staging_dir_, chunk.id));
      return decode_stored(path, out, limit, buffers);
    }
    return fail("intact chunk should not be materialized");
  }

  // The decoded bytes of a stored object, at most `limit` (one byte more than
  // the chunk): enough to tell that an object decodes to too much without
  // holding it all.
  Result<std::string_view> decode_stored(const fs::path& path, char* out, std::size_t limit, StagerBuffers& buffers) {
    auto length = read_whole(path, buffers.stored);
    if (!length) return fail(std::move(length).error().context(fmt::format("read staging {}", path.string())));
    const std::size_t decoded = ZELKOR_TRY(decode_bounded(std::string_view(buffers.stored.data(), *length), out, limit));
    return std::string_view(out, decoded);
  }

  const fs::path& install_dir_;
  const fs::path& staging_dir_;
  fs::path staged_root_;
  const PathSet& installed_;  // normal forms of what the previous build and failed runs installed
  LocalSources sources_;
  std::mutex staged_dirs_mutex_;
  std::unordered_set<std::string> staged_dirs_;  // folders made in the staged-files folder
  // Of the moving thread alone:
  std::unordered_set<std::string> install_dirs_;  // install folders known to be real folders
  Buffer scratch_;
};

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
class StagingPool {
 public:
  // `fresh[pair]`: whether nothing stood where that manifest file goes.
  StagingPool(Applier& applier, const Manifest& manifest, const PatchPlan& plan, std::vector<std::size_t> changed,
              const std::vector<bool>& fresh, ChunkArrivals* arrivals)
      : applier_(applier),
        staged_root_(applier.staged_root()),
        manifest_(manifest),
        plan_(plan),
        arrivals_(arrivals),
        changed_(std::move(changed)),
        fresh_(fresh),
        slots_(changed_.size()) {
    paths_.reserve(changed_.size());
    for (std::size_t pair : changed_) paths_.push_back(source_key(manifest_.files[pair].path));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({cores, kMaxStagers, changed_.size()});
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i] {
        if (arrivals_ != nullptr && i >= kStagersBesideDownload) (void)arrivals_->wait_for_end();
        work();
      });
    }
  }
  StagingPool(const StagingPool&) = delete;
  StagingPool& operator=(const StagingPool&) = delete;

  ~StagingPool() { stop(); }

  // Stops building and removes what was built ahead of the `n`th changed
  // file, where the run ends: only the staged file of that one stays.
  void abandon_after(std::size_t n) {
    stop();
    for (std::size_t k = n + 1; k < next_; ++k) (void)disk().remove(staged_root_ / paths_[k]);
  }

  // Stops building; what was built stays where it is.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_stagers_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Waits for the `n`th changed file (counted in manifest order) to be built.
  Result<fs::path> take(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!slots_[n].done) {
      awaited_ = n;
      file_ready_.wait(lock, [&] { return slots_[n].done; });
      awaited_ = kNone;
    }
    return std::move(slots_[n].result);
  }

  // The `n`th changed file is in place (or is not to be): the window moves on.
  // Idle builders are woken only once there is room for several files, so
  // that a move is not a wake-up of every builder.
  void moved(std::size_t n) {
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

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Room in the window, in files, before idle builders are woken.
  static constexpr std::size_t kResumeRoom = 16;

  struct Slot {
    bool done = false;
    Result<fs::path> result = fs::path();
  };

  // Whether the next file may start: the window has room and no overlap.
  bool may_start() const {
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
  bool may_resume() const {
    if (!may_start()) return false;
    return next_ == moved_ || !replaces(next_) || window_files_ + kResumeRoom <= kWindowFiles;
  }

  // Whether something stood where the `n`th changed file goes.
  bool replaces(std::size_t n) const { return !fresh_[changed_[n]]; }

  // Whether a file of the window has the path, or a folder above or below it.
  bool overlaps_window(const std::string& path) const {
    if (window_paths_.contains(path) || window_folders_.contains(path)) return true;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (window_paths_.contains(std::string_view(path).substr(0, slash))) return true;
    }
    return false;
  }

  // The window's files and the folders above them, counted, keyed by views
  // of paths_ (which never changes).
  void enter_window(std::size_t n) {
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
  void leave_window(std::size_t n) {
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

  void work() {
    StagerBuffers buffers;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!stopping_ && next_ < changed_.size() && !may_start()) {
        resuming_ = false;  // the window is full: wait until it has room for a batch
        ++idle_;
        wake_stagers_.wait(lock, [&] {
          return stopping_ || next_ >= changed_.size() || (resuming_ ? may_start() : may_resume());
        });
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
                                    : applier_.stage(manifest_.files[pair], plan_.files[pair], buffers);
      lock.lock();
      slots_[n].result = std::move(result);
      slots_[n].done = true;
      if (awaited_ == n) file_ready_.notify_one();  // the moving thread waits for this one
    }
  }

  Applier& applier_;
  const fs::path staged_root_;
  const Manifest& manifest_;
  const PatchPlan& plan_;
  ChunkArrivals* const arrivals_;           // null: every chunk is in the store already
  const std::vector<std::size_t> changed_;  // pairs of the changed files, in manifest order
  const std::vector<bool>& fresh_;          // per manifest file: nothing stood where it goes
  std::vector<std::string> paths_;          // their normal paths
  std::mutex mutex_;
  std::condition_variable wake_stagers_;
  std::condition_variable file_ready_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;   // the next changed file to start
  std::size_t moved_ = 0;  // changed files handed over and done with
  // The window: files started and not yet handed over.
  std::unordered_map<std::string_view, std::uint32_t> window_paths_;
  std::unordered_map<std::string_view, std::uint32_t> window_folders_;
  std::size_t window_files_ = 0;    // of those that replace something
  std::uint64_t window_bytes_ = 0;  // their bytes
  std::size_t awaited_ = kNone;     // the file the moving thread waits for
  std::size_t idle_ = 0;            // builders waiting for room in the window
  bool resuming_ = false;           // idle builders are being woken one by one
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Which folders of the install folder are missing, asked once per folder:
// nothing stands at a path beneath a missing folder, which an empty install
// folder then tells without a look at each of its files.
class FolderPresence {
 public:
  explicit FolderPresence(const fs::path& root) : root_(root) {}

  // True when a folder above the normal relative path `relative` is missing.
  bool missing_above(const fs::path& relative) {
    const fs::path parent = relative.parent_path();
    if (parent.empty() || !relative.is_relative()) return false;
    return missing(parent);
  }

  // True when nothing stands at the normal relative folder path `folder`.
  bool missing(const fs::path& folder) {
    if (auto known = missing_.find(folder.native()); known != missing_.end()) return known->second;
    const fs::path above = folder.parent_path();
    bool gone = !above.empty() && missing(above);
    if (!gone) gone = os_code(disk().symlink_status(root_ / folder)) == ENOENT;
    missing_.emplace(folder.native(), gone);
    return gone;
  }

 private:
  const fs::path& root_;
  std::unordered_map<std::string, bool> missing_;
};

// A folder of the build that an apply moves into place whole: its files are
// the manifest's files `first` to `last`, every one of them changed and new,
// and nothing stands at the folder in the install folder.
struct FolderMove {
  std::size_t last;
  fs::path folder;  // normal relative path
};

// The folders that move whole, by their first file, the outermost where one
// lies in another. `fresh[i]`: manifest file i is changed and nothing stood
// where it goes. A folder whose files are not one run of the manifest is
// left to file-by-file moves, so files still go into place in manifest order.
std::unordered_map<std::size_t, FolderMove> whole_folder_moves(const Manifest& manifest, std::size_t pairs,
                                                               const std::vector<bool>& fresh,
                                                               FolderPresence& folders) {
  std::unordered_map<std::size_t, FolderMove> moves;
  if (std::find(fresh.begin(), fresh.end(), true) == fresh.end()) return moves;
  struct Span {
    std::size_t first;
    std::size_t last;
    std::size_t files = 0;
    bool fit = true;
  };
  std::unordered_map<std::string, Span> spans;
  std::vector<std::string> order;  // a folder before the folders in it
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string path = normal_path_text(manifest.files[i].path);
    if (path.starts_with('/')) continue;  // in no folder of the install folder (and refused when built)
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto [span, added] = spans.try_emplace(path.substr(0, slash), Span{i, i});
      if (added) order.push_back(span->first);
      span->second.last = i;
      ++span->second.files;
      span->second.fit = span->second.fit && fresh[i];
    }
  }
  std::size_t covered = 0;  // files before this one lie in a folder that moves whole
  for (const std::string& folder : order) {
    const Span& span = spans.at(folder);
    if (!span.fit || span.first < covered || span.last - span.first + 1 != span.files) continue;
    if (!folders.missing(folder)) continue;
    moves.emplace(span.first, FolderMove{span.last, folder});
    covered = span.last + 1;
  }
  return moves;
}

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

namespace {

// The manifest copy that stood in the install folder: its paths, and the
// hash and length of its text when it was read.
struct PriorCopy {
  PathSet paths;
  std::optional<std::string> hash;
  std::size_t length = 0;
};

PriorCopy read_prior_copy(const fs::path& install_dir) {
  const fs::path copy = install_dir / manifest_copy_file_name;
  PriorCopy found;
  if (!common::is_existing_file(copy)) return found;
  auto text = common::read_file_text(copy);
  if (!text) return found;
  found.hash = hash_bytes(*text);
  found.length = text->size();
  auto prior = Manifest::deserialize(*text);
  if (!prior) return found;
  found.paths.reserve(prior->files.size());
  for (const ManifestFile& file : prior->files) found.paths.insert(file.path);
  return found;
}

}  // namespace

PathSet installed_manifest_paths(const fs::path& install_dir) { return read_prior_copy(install_dir).paths; }

Status prepare_working_folder(const fs::path& staging_dir, const PatchPlan* plan) {
  // The install folder above it is the player's choice, links and all.
  if (staging_dir.has_parent_path()) ZELKOR_TRY(disk().create_dirs(staging_dir.parent_path()));
  ZELKOR_TRY(ensure_real_folder(staging_dir));
  if (plan == nullptr) return {};
  // The store folders that the download writes into.
  const fs::path store = staging_dir / kStoreFolder;
  ZELKOR_TRY(ensure_real_folder(store));
  std::unordered_set<std::string> checked;
  for (const FilePlan& file : plan->files) {
    if (file.unchanged) continue;
    for (const ChunkPlan& chunk : file.chunks) {
      if (!chunk.source.is<ChunkSource::Download>()) continue;
      const fs::path path = ZELKOR_TRY(chunk_store_path(staging_dir, chunk.id));
      const fs::path fan_out = path.parent_path();
      if (!checked.insert(fan_out.native()).second) continue;
      if (checked.insert(fan_out.parent_path().native()).second) ZELKOR_TRY(ensure_real_folder(fan_out.parent_path()));
      ZELKOR_TRY(ensure_real_folder(fan_out));
    }
  }
  return {};
}

void prune_install(const fs::path& install_dir, const PathSet& keep, const PathSet& installed) {
  // Paths are compared in their lexically normal form, which is how the walk
  // spells them, so that two spellings of one file ("a//b", "a/./b", "a/b")
  // never let the previous build's name delete what the new build installed.
  auto normal = [](const std::string& path) { return normal_path_text(path); };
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
  for (const fs::path& path : doomed) (void)disk().remove(path);  // tidying only: errors are ignored
}

namespace {

Status apply(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
             const PatchPlan& plan, Prune prune, ApplyProgress progress, ChunkArrivals* arrivals) {
  ApplyProgress report = std::move(progress);
  ZELKOR_TRY(common::create_dirs(install_dir));
  // What the previous build installed, read before anything here changes it,
  // and what earlier runs that did not finish may have moved into place.
  const fs::path record = staging_dir / installing_record_file_name;
  PriorCopy prior_copy = read_prior_copy(install_dir);
  PathSet installed = std::move(prior_copy.paths);
  const PathSet unfinished = read_installing_record(record);
  installed.insert(unfinished.begin(), unfinished.end());

  const std::size_t pairs = std::min(plan.files.size(), manifest.files.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < pairs; ++i) {
    if (!plan.files[i].unchanged) changed.push_back(i);
  }
  // Their normal forms, which only a changed file asks about.
  PathSet known;
  if (!changed.empty()) {
    known.reserve(installed.size());
    for (const std::string& path : installed) known.insert(source_key(path));
  }
  Applier applier(install_dir, staging_dir, plan, pairs, known);
  ZELKOR_TRY(applier.begin());

  // The paths this run may install, recorded before the first file is moved
  // into place. A path where something that no build installed stands
  // already is left out, so that a file of the player's that this run never
  // reaches is not pruned later.
  PathSet installing = unfinished;
  std::vector<bool> fresh(pairs, false);  // per manifest file: changed, and nothing stands there
  FolderPresence folders(install_dir);
  for (std::size_t i : changed) {
    const std::string& path = manifest.files[i].path;
    const fs::path normal = normal_path_text(path);
    const bool listed = known.contains(normal.native());
    bool absent = false;
    bool unknown = false;
    if (!listed) {
      if (folders.missing_above(normal)) {
        absent = true;
      } else if (const Result<FileStatus> found = disk().symlink_status(install_dir / path); !found) {
        absent = os_code(found) == ENOENT;
        unknown = !absent;
      }
    }
    if (listed || absent || unknown) installing.insert(path);
    fresh[i] = absent;
  }
  const std::unordered_map<std::size_t, FolderMove> folder_moves =
      whole_folder_moves(manifest, pairs, fresh, folders);

  // Files are built ahead on other threads and moved into place here, in
  // manifest order; the first failure in that order ends the run, with every
  // file before it in place and none after it.
  PathSet seen;
  seen.reserve(pairs);
  {
    StagingPool pool(applier, manifest, plan, std::move(changed), fresh, arrivals);
    // Nothing goes into place unless the download brought every chunk.
    if (arrivals != nullptr && !arrivals->wait_for_end()) {
      pool.stop();
      (void)applier.finish();
      return fail(std::string(kDownloadIncompleteMessage));
    }
    if (installing.size() != unfinished.size()) ZELKOR_TRY(write_installing_record(record, installing));
    std::size_t n = 0;  // changed files handled
    // Moves the built file `staged` of manifest file `i` into place; the
    // first failure ends the run.
    const auto move_file = [&](std::size_t i, Result<fs::path> staged) -> Status {
      Status moved = staged ? applier.move_in(i, manifest.files[i], *staged) : Status(fail(std::move(staged).error()));
      if (!moved) {
        pool.abandon_after(n);
        return moved;
      }
      pool.moved(n++);
      return {};
    };
    for (std::size_t i = 0; i < pairs; ++i) {
      if (auto whole = folder_moves.find(i); whole != folder_moves.end()) {
        // A folder that moves whole: each of its files is reported and built
        // before the one rename; when one failed or the rename did, they go
        // file by file, up to the failure.
        const std::size_t last = whole->second.last;
        std::vector<Result<fs::path>> built;
        built.reserve(last - i + 1);
        for (std::size_t j = i; j <= last; ++j) {
          if (report) report(manifest.files[j].path);
          seen.insert(manifest.files[j].path);
          built.push_back(pool.take(n + built.size()));
          if (!built.back()) break;
        }
        if (built.back() && applier.move_folder(i, whole->second.folder)) {
          for (std::size_t k = 0; k < built.size(); ++k) pool.moved(n++);
        } else {
          for (std::size_t k = 0; k < built.size(); ++k) ZELKOR_TRY(move_file(i + k, std::move(built[k])));
        }
        i = last;
        continue;
      }
      const ManifestFile& file = manifest.files[i];
      if (report) report(file.path);
      seen.insert(file.path);
      if (plan.files[i].unchanged) continue;
      ZELKOR_TRY(move_file(i, pool.take(n)));
    }
  }

  if (prune == Prune::yes) prune_install(install_dir, seen, installed);

  // The compact text (for the state file's hash) and the pretty one (the
  // copy) are made side by side.
  std::string manifest_hash;
  std::string copy_text;
  {
    std::jthread compact([&] { manifest_hash = hash_bytes(manifest.serialize()); });
    copy_text = manifest.serialize_pretty();
  }
  const InstallState state{manifest.channel, manifest.version, manifest.build_id, std::move(manifest_hash)};
  ZELKOR_TRY(write_install_state(state, install_dir / install_state_file_name));
  // A copy that already holds this very text, as a file of its own, is kept as it is.
  const fs::path copy = install_dir / manifest_copy_file_name;
  const Result<FileStatus> copy_status = disk().symlink_status(copy);
  const bool copy_current = prior_copy.hash && prior_copy.length == copy_text.size() && copy_status &&
                            copy_status->type == fs::file_type::regular && copy_status->size == copy_text.size() &&
                            hash_bytes(copy_text) == *prior_copy.hash;
  if (!copy_current) ZELKOR_TRY(common::write_file_replace(copy, copy_text));

  ZELKOR_TRY(applier.finish());
  (void)disk().remove(record);  // the manifest copy now names every file of the build
  return {};
}

}  // namespace

Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, Prune prune, ApplyProgress progress) {
  return apply(install_dir, staging_dir, manifest, plan, prune, std::move(progress), nullptr);
}

Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, Prune prune, ApplyProgress progress, ChunkArrivals& arrivals) {
  return apply(install_dir, staging_dir, manifest, plan, prune, std::move(progress), &arrivals);
}

ApplyBesideDownload::ApplyBesideDownload(fs::path install_dir, fs::path staging_dir, const Manifest& manifest,
                                         const PatchPlan& plan, Prune prune, ApplyProgress progress)
    : arrivals_(std::make_shared<ChunkArrivals>(plan)) {
  thread_ = std::thread([this, install_dir = std::move(install_dir), staging_dir = std::move(staging_dir), &manifest,
                         &plan, prune, progress = std::move(progress)]() mutable {
    common::set_current_thread_name("apply");
    result_ = apply_plan(install_dir, staging_dir, manifest, plan, prune, std::move(progress), *arrivals_);
  });
}

ApplyBesideDownload::~ApplyBesideDownload() { (void)finish(false); }

Status ApplyBesideDownload::finish(bool download_complete) {
  arrivals_->end(download_complete);
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace zelkor::patch
