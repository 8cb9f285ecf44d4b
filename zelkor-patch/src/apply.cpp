#include "zelkor/patch/apply.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <system_error>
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

namespace zelkor::patch {

namespace {

using common::Error;
using common::fail;
using common::failf;

constexpr std::size_t kWriteBufferSize = std::size_t{1} << 20;  // 1 MiB
// Prior files open at once while one file is built; more are reopened on demand.
constexpr std::size_t kMaxOpenSources = 16;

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

// Removes what stands at the name, a link or a hard link as a name and never
// what it leads to, then creates a new file there that no link can redirect.
Result<File> create_new_file(const fs::path& path) {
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

// The Local chunks of a plan that a later file still reads from a file this
// run replaces or removes. Before such a file goes, the chunks that later
// files read from it are copied into the rescue folder, checked by hash on
// the way, and the later files read them from there. Prior files are opened
// per file being built and closed once it is in place, so the number of open
// files stays small whatever the build.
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
              Buffer& scratch) {
    if (size == 0) return {};
    std::string key = source_key(path);
    if (gone_.contains(key)) {
      if (auto rescued = rescued_.find(id); rescued != rescued_.end()) {
        const std::size_t length = ZELKOR_TRY(read_whole(rescued->second, scratch));
        if (length != size) return fail("failed to fill whole buffer");
        std::memcpy(out, scratch.data(), size);
        return {};
      }
      // Not rescued: the file now holds other bytes, which the chunk check finds.
    }
    const File* file = ZELKOR_TRY(descriptor(std::move(key), path));
    return read_exact(*file, offset, out, size);
  }

  // Called before the file at `path` is replaced or removed while pair
  // `pair` is installed; `folder` when everything beneath it goes too.
  Status rescue_before_removing(const fs::path& path, std::size_t pair, bool folder, Buffer& scratch) {
    const std::string key = source_key(path);
    close_all();
    if (!folder) return rescue_source(key, pair, scratch);
    const std::string prefix = key + "/";
    std::vector<std::string> sources;
    for (const auto& [source, ids] : by_source_) {
      if (source == key || source.starts_with(prefix)) sources.push_back(source);
    }
    for (const std::string& source : sources) ZELKOR_TRY(rescue_source(source, pair, scratch));
    return {};
  }

  // Closes every prior file; called once a file is built.
  void close_all() { open_.clear(); }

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

  Result<const File*> descriptor(std::string key, const fs::path& path) {
    if (auto found = open_.find(key); found != open_.end()) return &found->second;
    if (open_.size() >= kMaxOpenSources) open_.clear();
    File file = ZELKOR_TRY(disk().open_for_reading(path));
    return &open_.emplace(std::move(key), std::move(file)).first->second;
  }

  Status rescue_source(const std::string& key, std::size_t pair, Buffer& scratch) {
    gone_.insert(key);
    auto ids = by_source_.find(key);
    if (ids == by_source_.end()) return {};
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
  bool rescue_ready_ = false;
  std::unordered_map<std::string_view, Use> uses_;                          // chunk id -> where it is read
  std::unordered_map<std::string, std::vector<std::string_view>> by_source_;  // prior file -> its chunk ids
  std::unordered_set<std::string> gone_;                                   // prior files replaced or removed
  std::unordered_map<std::string_view, fs::path> rescued_;                 // chunk id -> its rescued bytes
  std::unordered_map<std::string, File> open_;
};

// The staged copy of one file, written through one buffer.
class StagedWriter {
 public:
  StagedWriter(File file, Buffer& buffer) : file_(std::move(file)), buffer_(buffer) { buffer_.reserve(kWriteBufferSize); }

  Status append(std::string_view bytes) {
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

 private:
  Status flush() {
    std::size_t size = std::exchange(pending_, 0);
    return disk().write_all(file_, std::string_view(buffer_.data(), size));
  }

  File file_;
  Buffer& buffer_;
  std::size_t pending_ = 0;
};

std::string normal_text(const std::string& path) { return fs::path(path).lexically_normal().native(); }

// One apply run: its buffers, decoder and prior files.
class Applier {
 public:
  Applier(const fs::path& install_dir, const fs::path& staging_dir, const PatchPlan& plan, std::size_t pairs,
          const PathSet& installed)
      : install_dir_(install_dir),
        staging_dir_(staging_dir),
        staged_root_(staging_dir / kStagedFolder),
        sources_(plan, pairs, staging_dir / kRescueFolder) {
    for (const std::string& path : installed) installed_.insert(normal_text(path));
  }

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

  Status install(std::size_t pair, const ManifestFile& file, const FilePlan& file_plan) {
    ZELKOR_TRY(validate_manifest_path(file.path));
    const fs::path relative = fs::path(file.path).lexically_normal();
    const fs::path staged = ZELKOR_TRY(stage(file, file_plan, relative));
    ZELKOR_TRY(common::with_context(clear_way(pair, relative), fmt::format("install {}", file.path)));
    return move_into_place(staged, install_dir_ / relative, file);
  }

 private:
  // Builds the file in the staged-files folder and checks it.
  Result<fs::path> stage(const ManifestFile& file, const FilePlan& file_plan, const fs::path& relative) {
    const fs::path staged = staged_root_ / relative;
    ZELKOR_TRY(make_dirs_under(staged_root_, relative.parent_path()));
    auto created = create_new_file(staged);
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
    sources_.close_all();

    std::string got = ZELKOR_TRY(hash_file(staged));
    if (got != file.hash) return failf("file hash mismatch for {}: expected {} got {}", file.path, file.hash, got);
    return staged;
  }

  // Makes the folders on the way to the destination, component by component
  // and without following a link, and removes what the previous build left
  // in the way: a file where a folder must go, a folder where a file must go.
  // Anything else in the way is the player's and stops the install.
  Status clear_way(std::size_t pair, const fs::path& relative) {
    fs::path dir = install_dir_;
    std::string name;
    for (auto it = relative.begin(), last = std::prev(relative.end()); it != last; ++it) {
      dir /= *it;
      if (!name.empty()) name += '/';
      name += it->native();
      const Result<FileStatus> found = disk().symlink_status(dir);
      if (found) {
        if (found->type == fs::file_type::directory) continue;
        if (!installed_.contains(name)) return fail(in_the_way(found->type, name));
        ZELKOR_TRY(sources_.rescue_before_removing(dir, pair, false, scratch_));
        ZELKOR_TRY(disk().remove(dir));
      } else if (os_code(found) != ENOENT) {
        return fail(found.error());
      }
      ZELKOR_TRY(disk().create_dir(dir));
    }

    const fs::path destination = install_dir_ / relative;
    const Result<FileStatus> found = disk().symlink_status(destination);
    if (found && found->type == fs::file_type::directory) {
      if (!holds_only_installed(destination, relative.native())) {
        return fail(in_the_way(found->type, relative.native()));
      }
      ZELKOR_TRY(sources_.rescue_before_removing(destination, pair, true, scratch_));
      ZELKOR_TRY(remove_tree(destination));
    } else {
      // A file or a link there is replaced by the rename, never followed.
      ZELKOR_TRY(sources_.rescue_before_removing(destination, pair, false, scratch_));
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
      if (!installed_.contains(normal_text(name))) return false;
    }
    return !ec;
  }

  Status move_into_place(const fs::path& staged, const fs::path& destination, const ManifestFile& file) {
    // rename replaces a file or a link that stands there in one step.
    return common::with_context(disk().rename(staged, destination), fmt::format("install {}", file.path));
  }

  Result<std::string_view> materialise(const ChunkPlan& chunk) {
    const auto& kind = chunk.source.kind;
    if (const auto* local = std::get_if<ChunkSource::Local>(&kind)) {
      char* out = chunk_buffer_.reserve(std::max<std::size_t>(chunk.size, 1));
      ZELKOR_TRY(sources_.read(chunk.id, local->path, local->offset, out, chunk.size, stored_buffer_));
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
  PathSet installed_;  // normal forms of what the previous build and failed runs installed
  LocalSources sources_;
  ChunkDecoder decoder_;
  Buffer stored_buffer_;
  Buffer chunk_buffer_;
  Buffer write_buffer_;
  Buffer scratch_;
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
  for (const fs::path& path : doomed) (void)disk().remove(path);  // tidying only: errors are ignored
}

Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, bool prune, ApplyProgress progress) {
  ApplyProgress report = std::move(progress);
  ZELKOR_TRY(common::create_dirs(install_dir));
  // What the previous build installed, read before anything here changes it,
  // and what earlier runs that did not finish may have moved into place.
  const fs::path record = staging_dir / installing_record_file_name;
  PathSet installed = installed_manifest_paths(install_dir);
  const PathSet unfinished = read_installing_record(record);
  installed.insert(unfinished.begin(), unfinished.end());

  const std::size_t pairs = std::min(plan.files.size(), manifest.files.size());
  Applier applier(install_dir, staging_dir, plan, pairs, installed);
  ZELKOR_TRY(applier.begin());

  // Before the first file is moved into place: the paths this run may
  // install. A path where something that no build installed stands already
  // is left out, so that a file of the player's that this run never reaches
  // is not pruned later.
  PathSet installing = unfinished;
  PathSet known;
  for (const std::string& path : installed) known.insert(fs::path(path).lexically_normal().native());
  for (std::size_t i = 0; i < pairs; ++i) {
    if (plan.files[i].unchanged) continue;
    const std::string& path = manifest.files[i].path;
    if (known.contains(fs::path(path).lexically_normal().native()) || !disk().symlink_status(install_dir / path)) {
      installing.insert(path);
    }
  }
  if (installing.size() != unfinished.size()) ZELKOR_TRY(write_installing_record(record, installing));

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

  ZELKOR_TRY(applier.finish());
  (void)disk().remove(record);  // the manifest copy now names every file of the build
  return {};
}

}  // namespace zelkor::patch
