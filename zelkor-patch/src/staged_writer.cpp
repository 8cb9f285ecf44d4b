#include <cstring>
#include <utility>
#include <variant>

#include "staged_writer_internal.h"
#include "working_folder_internal.h"
#include "zelkor/patch/chunk_store.h"
#include "zstd_frames.h"

namespace zelkor::patch {

namespace {

using common::fail;
using common::failf;

constexpr std::size_t kWriteBufferSize = std::size_t{1} << 20;  // 1 MiB

}  // namespace

StagedWriter::StagedWriter(common::File file, Buffer& buffer) : file_(std::move(file)), buffer_(buffer) {
  buffer_.reserve(kWriteBufferSize);
}

Result<char*> StagedWriter::room(std::size_t size) {
  if (size > kWriteBufferSize) return nullptr;
  if (pending_ + size > kWriteBufferSize) ZELKOR_TRY(flush());
  return buffer_.data() + pending_;
}

Status StagedWriter::append(std::string_view bytes) {
  hasher_.update(bytes);
  if (pending_ + bytes.size() > kWriteBufferSize) ZELKOR_TRY(flush());
  if (bytes.size() >= kWriteBufferSize) return disk().write_all(file_, bytes);
  std::memcpy(buffer_.data() + pending_, bytes.data(), bytes.size());
  pending_ += bytes.size();
  return {};
}

Status StagedWriter::close() {
  Status flushed = flush();
  Status closed = disk().close(file_);
  return flushed ? closed : flushed;
}

Status StagedWriter::flush() {
  std::size_t size = std::exchange(pending_, 0);
  if (size == 0) return {};
  return disk().write_all(file_, std::string_view(buffer_.data(), size));
}

Stager::Stager(const fs::path& staging_dir, LocalSources& sources)
    : staging_dir_(staging_dir), staged_root_(staging_dir / kStagedFolderName), sources_(sources) {}

Status Stager::begin() {
  ZELKOR_TRY(disk().remove_tree(staged_root_));
  ZELKOR_TRY(disk().remove_tree(staging_dir_ / kRescueFolderName));
  return make_dirs_under(staging_dir_, fs::path(kStagedFolderName));
}

void Stager::finish() {
  (void)disk().remove_tree(staged_root_);
  (void)disk().remove_tree(staging_dir_ / kRescueFolderName);
}

Result<fs::path> Stager::stage(const ManifestFile& file, const FilePlan& file_plan, StagerBuffers& buffers) {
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

// The staged-files folder is made anew by each run, so a folder made in it
// once stays a folder.
Status Stager::make_staged_dirs(const fs::path& relative_dir) {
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

// The chunk's bytes, decoded or read into `room` when it is not null (it
// holds one byte more than the chunk), else into the chunk buffer.
Result<std::string_view> Stager::materialise(const ChunkPlan& chunk, char* room, StagerBuffers& buffers) {
  const auto& kind = chunk.source.kind;
  const std::size_t limit = std::size_t{chunk.size} + 1;
  char* out = room != nullptr ? room : buffers.chunk.reserve(limit);
  if (const auto* local = std::get_if<ChunkSource::Local>(&kind)) {
    ZELKOR_TRY(sources_.read(chunk.id, local->path, local->offset, out, chunk.size, buffers.stored, buffers.open));
    return std::string_view(out, chunk.size);
  }
  if (const auto* cached = std::get_if<ChunkSource::Cached>(&kind))
    return decode_stored(cached->path, out, limit, buffers);
  if (std::holds_alternative<ChunkSource::Download>(kind)) {
    const fs::path path = ZELKOR_TRY(chunk_store_path(staging_dir_, chunk.id));
    return decode_stored(path, out, limit, buffers);
  }
  return fail("intact chunk should not be materialized");
}

// The decoded bytes of a stored object, at most `limit` (one byte more than
// the chunk): enough to tell that an object decodes to too much without
// holding it all.
Result<std::string_view> Stager::decode_stored(const fs::path& path, char* out, std::size_t limit,
                                               StagerBuffers& buffers) {
  auto length = read_whole(path, buffers.stored);
  if (!length) return fail(std::move(length).error().context(fmt::format("read staging {}", path.string())));
  const std::size_t decoded = ZELKOR_TRY(decode_bounded(std::string_view(buffers.stored.data(), *length), out, limit));
  return std::string_view(out, decoded);
}

}  // namespace zelkor::patch
