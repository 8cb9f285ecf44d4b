// The staged writer and its buffers: how an apply builds one changed file in
// the staged-files folder from its chunks, checking each chunk and the whole
// file against the manifest's hashes on the way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "buffer_internal.h"
#include "local_sources_internal.h"
#include "zelkor/common/error.h"
#include "zelkor/common/os.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

// The staged copy of one file, written through one buffer. Chunks are
// decoded or read straight into the buffer where they fit, and every byte
// written is hashed on the way for the file's check.
class StagedWriter {
 public:
  StagedWriter(common::File file, Buffer& buffer);

  // Room for `size` bytes at the end of the buffer, or null when they cannot fit.
  Result<char*> room(std::size_t size);
  // Keeps `size` bytes written at room()'s answer.
  void commit(std::size_t size) {
    hasher_.update(std::string_view(buffer_.data() + pending_, size));
    pending_ += size;
  }
  Status append(std::string_view bytes);
  Status close();

  // The hash text of every byte written.
  std::string hash() const { return hasher_.finish(); }

 private:
  Status flush();

  common::File file_;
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

// Builds the staged files of one run, on any thread, several files at once.
class Stager {
 public:
  // `sources` outlives the stager.
  Stager(const fs::path& staging_dir, LocalSources& sources);

  // A fresh staged-files folder and no rescued bytes of an earlier run.
  Status begin();
  // Removes the staged-files and rescue folders; errors are ignored.
  void finish();

  // Checks the path and builds the file in the staged-files folder.
  Result<fs::path> stage(const ManifestFile& file, const FilePlan& file_plan, StagerBuffers& buffers);

  const fs::path& staged_root() const { return staged_root_; }

 private:
  Status make_staged_dirs(const fs::path& relative_dir);
  Result<std::string_view> materialise(const ChunkPlan& chunk, char* room, StagerBuffers& buffers);
  Result<std::string_view> decode_stored(const fs::path& path, char* out, std::size_t limit, StagerBuffers& buffers);

  const fs::path& staging_dir_;
  fs::path staged_root_;
  LocalSources& sources_;
  std::mutex staged_dirs_mutex_;
  std::unordered_set<std::string>
      staged_dirs_;  // guarded by staged_dirs_mutex_: folders made in the staged-files folder
};

}  // namespace zelkor::patch
