// The patch planner: compares an install folder with a manifest and picks,
// for every chunk of every changed file, where its bytes come from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::common {
class StopSource;
}  // namespace zelkor::common

namespace zelkor::patch {

namespace fs = std::filesystem;

// Where the apply step gets a chunk's bytes.
struct ChunkSource {
  // A chunk of an unchanged file: never materialised.
  struct Intact {
    bool operator==(const Intact&) const = default;
  };
  // A byte range of a file of the previously installed build.
  struct Local {
    fs::path path;  // install folder joined with the prior manifest path
    std::uint64_t offset = 0;
    bool operator==(const Local&) const = default;
  };
  // Already present in the chunk store, at its store path.
  struct Cached {
    fs::path path;
    bool operator==(const Cached&) const = default;
  };
  // To be fetched into the chunk store by the downloader.
  struct Download {
    bool operator==(const Download&) const = default;
  };

  std::variant<Intact, Local, Cached, Download> kind;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  bool operator==(const ChunkSource&) const = default;
};

struct ChunkPlan {
  std::string id;
  ChunkSource source;
  std::uint32_t size = 0;
  std::uint32_t stored = 0;

  bool operator==(const ChunkPlan&) const = default;
};

struct FilePlan {
  std::string path;  // the manifest path as the manifest spells it
  std::string hash;
  std::vector<ChunkPlan> chunks;
  std::uint64_t size = 0;
  bool unchanged = false;
};

struct PatchPlan {
  std::vector<FilePlan> files;       // one per manifest file, in manifest order
  std::uint64_t download_bytes = 0;  // `stored` of every Download chunk, per occurrence
  std::uint64_t local_bytes = 0;     // `size` of every Cached or Local chunk, per occurrence
};

using PlanProgress = std::function<void(std::string_view)>;

// Plans bringing `install_dir` to `manifest`. Reads only: creates, changes and
// deletes nothing. `staging_dir` is the root of the chunk store; `prior` is the
// manifest of the build installed before, when its copy could be read.
// `progress` is called with each manifest file's path before that file is examined.
// `stop` is the job's stop token; the plan runs to its end whatever it says.
Result<PatchPlan> plan_patch(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                             const std::optional<Manifest>& prior, PlanProgress progress,
                             std::shared_ptr<const common::StopSource> stop = nullptr);

// The chunk plans of an unchanged file: every chunk with the source Intact.
std::vector<ChunkPlan> intact_chunk_plans(const std::vector<ManifestChunk>& chunks);

}  // namespace zelkor::patch
