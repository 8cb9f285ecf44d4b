#include "zelkor/patch/planner.h"

#include <unordered_map>

#include "zelkor/common/files.h"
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

bool file_is_unchanged(const fs::path& path, const ManifestFile& file) {
  auto size = common::existing_file_size(path);
  if (!size || *size != file.size) return false;  // a file of another length is never read
  auto hash = hash_file(path);
  return hash && *hash == file.hash;
}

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
                             const std::optional<Manifest>& prior, PlanProgress progress) {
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
  for (const ManifestFile& file : manifest.files) {
    if (report) report(file.path);
    ZELKOR_TRY(validate_manifest_path(file.path));

    FilePlan file_plan{file.path, file.hash, {}, file.size, false};
    if (file_is_unchanged(install_dir / file.path, file)) {
      file_plan.unchanged = true;
      file_plan.chunks = intact_chunk_plans(file.chunks);
      plan.files.push_back(std::move(file_plan));
      continue;
    }

    file_plan.chunks.reserve(file.chunks.size());
    for (const ManifestChunk& chunk : file.chunks) {
      fs::path store_path = ZELKOR_TRY(chunk_store_path(staging_dir, chunk.id));
      ChunkSource source;
      if (chunk_present(store_path, chunk.stored)) {
        source.kind = ChunkSource::Cached{std::move(store_path)};
        plan.local_bytes += chunk.size;
      } else if (const Location* found = find_location(chunk.id)) {
        source.kind = ChunkSource::Local{locations->prior_paths[found->file], found->offset};
        plan.local_bytes += chunk.size;
      } else {
        source.kind = ChunkSource::Download{};
        plan.download_bytes += chunk.stored;
      }
      file_plan.chunks.push_back(ChunkPlan{chunk.id, std::move(source), chunk.size, chunk.stored});
    }
    plan.files.push_back(std::move(file_plan));
  }
  return plan;
}

}  // namespace zelkor::patch
