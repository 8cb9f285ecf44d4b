#include "zelkor/patch/planner.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "buffer_internal.h"
#include "zelkor/common/files.h"
#include "zelkor/common/os.h"
#include "zelkor/common/runtime.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"

namespace zelkor::patch {

namespace {

// Where an id was first seen in the prior build: which file, and at which offset.
// The ids are views into the prior manifest, which outlives the map.
struct Location {
  std::size_t file;  // index into `prior_paths`
  std::uint64_t offset;
};

struct LocationMap {
  std::vector<fs::path> prior_paths;
  std::unordered_map<std::string_view, Location> by_id;
};

LocationMap build_location_map(const fs::path& install_dir, const Manifest* prior) {
  LocationMap map;
  if (prior == nullptr) return map;
  std::size_t chunk_count = 0;
  for (const ManifestFile& file : prior->files) chunk_count += file.chunks.size();
  map.by_id.reserve(chunk_count);

  for (const ManifestFile& file : prior->files) {
    if (!validate_manifest_path(file.path)) continue;
    fs::path full = install_dir / file.path;
    if (!common::is_existing_file(full)) continue;
    std::size_t index = map.prior_paths.size();
    map.prior_paths.push_back(std::move(full));
    std::uint64_t offset = 0;
    for (const ManifestChunk& chunk : file.chunks) {
      // The first location seen for an id wins; the offset grows by every chunk.
      map.by_id.try_emplace(chunk.id, Location{index, offset});
      offset += chunk.size;
    }
  }
  return map;
}

// The ranges of one prior file that the plan means to read, each checked
// against its chunk id before the plan relies on it.
struct WantedRange {
  std::uint64_t offset;
  std::uint32_t size;
  std::string_view id;
};

// The ids whose bytes in the prior file at `path` hash to the id, read with
// one open of the file and in order of offset, through one reused buffer.
void confirm_ranges(const fs::path& path, std::vector<WantedRange>& wanted, Buffer& buffer,
                    std::unordered_set<std::string_view>& confirmed) {
  std::sort(wanted.begin(), wanted.end(),
            [](const WantedRange& a, const WantedRange& b) { return a.offset < b.offset; });
  auto file = common::file_system().open_for_reading(path);
  if (!file) return;  // unreadable: every chunk of it is fetched instead
  for (const WantedRange& range : wanted) {
    char* bytes = buffer.reserve(range.size);
    if (!common::read_exact_at(*file, range.offset, std::span<char>(bytes, range.size))) continue;
    if (hash_bytes(std::string_view(bytes, range.size)) == range.id) confirmed.insert(range.id);
  }
}

bool file_is_unchanged(const fs::path& path, const ManifestFile& file) {
  auto size = common::existing_file_size(path);
  if (!size || *size != file.size) return false;  // a file of another length is never read
  auto hash = hash_file(path);
  return hash && *hash == file.hash;
}

// Threads that examine prior files for one plan, the calling thread among them.
constexpr unsigned kMaxPlanThreads = 8;

// Where the chunks of a changed file stand in the chunk store, found ahead of
// the walk: the store path (or why the id has none) and whether the stored
// object is there.
struct StoreLook {
  Result<fs::path> path;
  bool present = false;
};

}  // namespace

std::vector<ChunkPlan> intact_chunk_plans(const std::vector<ManifestChunk>& chunks) {
  std::vector<ChunkPlan> plans;
  plans.reserve(chunks.size());
  for (const ManifestChunk& chunk : chunks) {
    plans.push_back(ChunkPlan{chunk.id, ChunkSource{ChunkSource::Intact{}}, chunk.size, chunk.stored});
  }
  return plans;
}

Result<PatchPlan> plan_patch(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                             const std::optional<Manifest>& prior, PlanProgress progress,
                             [[maybe_unused]] std::shared_ptr<const common::StopSource> stop) {
  // The callback lives only for this call.
  PlanProgress report = std::move(progress);
  // The location map is only consulted for chunks of changed files, so it is
  // built when the first of them needs it: an install with nothing to do
  // never pays for it.
  std::optional<LocationMap> locations;
  auto find_location = [&](const std::string& id) -> const Location* {
    if (!locations) locations = build_location_map(install_dir, prior ? &*prior : nullptr);
    auto found = locations->by_id.find(id);
    return found == locations->by_id.end() ? nullptr : &found->second;
  };

  PatchPlan plan;
  plan.files.reserve(manifest.files.size());
  // Normal forms of the paths seen so far: two spellings of one file are one path.
  std::unordered_set<std::string> paths;
  paths.reserve(manifest.files.size());
  // Ranges of prior files that Local chunks would read, by prior file.
  std::unordered_map<std::size_t, std::vector<WantedRange>> wanted;
  std::unordered_set<std::string_view> wanted_ids;

  // Which files stand unchanged, found on several threads a batch ahead of
  // the walk below, which uses the answers in manifest order: a batch is
  // small enough that the progress keeps moving. Only a path that may be
  // read is examined.
  constexpr std::size_t kBatchFiles = 4096;
  constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 30;
  // For a changed file, where its chunks stand in the store is looked up
  // there too, in manifest order of chunks.
  common::ParallelFor workers(std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxPlanThreads));
  std::vector<std::optional<std::vector<ChunkPlan>>> intact(manifest.files.size());
  std::vector<std::vector<StoreLook>> looks(manifest.files.size());
  std::size_t examined = 0;
  std::size_t batch_start = 0;
  auto examine_batch = [&](std::size_t first) {
    for (std::size_t k = batch_start; k < first; ++k) std::vector<StoreLook>().swap(looks[k]);
    batch_start = first;
    std::size_t end = first;
    std::uint64_t bytes = 0;
    while (end < manifest.files.size() && end - first < kBatchFiles && (end == first || bytes < kBatchBytes)) {
      bytes += manifest.files[end++].size;
    }
    workers.run(end - first, 4, [&](std::size_t k) {
      const ManifestFile& file = manifest.files[first + k];
      if (!validate_manifest_path(file.path)) return;
      if (file_is_unchanged(install_dir / file.path, file)) {
        intact[first + k] = intact_chunk_plans(file.chunks);
        return;
      }
      std::vector<StoreLook>& found = looks[first + k];
      found.reserve(file.chunks.size());
      for (const ManifestChunk& chunk : file.chunks) {
        StoreLook look{chunk_store_path(staging_dir, chunk.id)};
        if (look.path) look.present = chunk_present(*look.path, chunk.stored);
        found.push_back(std::move(look));
        if (!found.back().path) break;  // the walk stops at this chunk
      }
    });
    examined = end;
  };

  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& file = manifest.files[i];
    if (i == examined) examine_batch(i);
    if (report) report(file.path);
    ZELKOR_TRY(validate_manifest_path(file.path));
    if (!paths.insert(normal_path_text(file.path)).second) {
      return common::failf("duplicate path {} in manifest", common::shown(file.path));
    }

    FilePlan file_plan{file.path, file.hash, {}, file.size, false};
    if (intact[i]) {
      file_plan.unchanged = true;
      file_plan.chunks = std::move(*intact[i]);
      plan.files.push_back(std::move(file_plan));
      continue;
    }

    file_plan.chunks.reserve(file.chunks.size());
    std::vector<StoreLook>& store = looks[i];
    for (std::size_t c = 0; c < file.chunks.size(); ++c) {
      const ManifestChunk& chunk = file.chunks[c];
      fs::path store_path = ZELKOR_TRY(std::move(store[c].path));
      ChunkSource source;
      if (store[c].present) {
        source.kind = ChunkSource::Cached{std::move(store_path)};
      } else if (const Location* found = find_location(chunk.id)) {
        // A candidate until its bytes are confirmed below.
        source.kind = ChunkSource::Local{locations->prior_paths[found->file], found->offset};
        if (wanted_ids.insert(chunk.id).second) {
          wanted[found->file].push_back(WantedRange{found->offset, chunk.size, chunk.id});
        }
      } else {
        source.kind = ChunkSource::Download{};
      }
      file_plan.chunks.push_back(ChunkPlan{chunk.id, std::move(source), chunk.size, chunk.stored});
    }
    plan.files.push_back(std::move(file_plan));
  }

  // A prior file may no longer hold what the prior manifest says (a run that
  // stopped half-way, a damaged or replaced file): a Local chunk is kept only
  // when its bytes hash to its id, else it is fetched.
  std::unordered_set<std::string_view> confirmed;
  if (!wanted.empty()) {
    confirmed.reserve(wanted_ids.size());
    // Each prior file on one thread, several files at once.
    std::vector<std::pair<const std::size_t, std::vector<WantedRange>>*> files;
    files.reserve(wanted.size());
    for (auto& entry : wanted) files.push_back(&entry);
    std::vector<std::unordered_set<std::string_view>> found(files.size());
    workers.run(files.size(), 1, [&](std::size_t i) {
      thread_local Buffer buffer;
      confirm_ranges(locations->prior_paths[files[i]->first], files[i]->second, buffer, found[i]);
    });
    for (const auto& ids : found) confirmed.insert(ids.begin(), ids.end());
  }
  for (FilePlan& file_plan : plan.files) {
    if (file_plan.unchanged) continue;
    for (ChunkPlan& chunk : file_plan.chunks) {
      if (chunk.source.is<ChunkSource::Local>() && !confirmed.contains(chunk.id)) {
        chunk.source.kind = ChunkSource::Download{};
      }
      if (chunk.source.is<ChunkSource::Download>()) {
        plan.download_bytes += chunk.stored;
      } else {
        plan.local_bytes += chunk.size;
      }
    }
  }
  return plan;
}

}  // namespace zelkor::patch
