#include "zelkor/patch/apply.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apply_internal.h"
#include "placement_internal.h"
#include "prune_internal.h"
#include "staged_writer_internal.h"
#include "staging_pool_internal.h"
#include "zelkor/common/files.h"
#include "zelkor/common/os.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install_state.h"

namespace zelkor::patch {

namespace {

using common::fail;
using common::FileStatus;

// The paths this run may install, recorded before the first file is moved
// into place, and per manifest file whether it is changed and nothing stands
// where it goes. A path where something that no build installed stands
// already is left out, so that a file of the player's that this run never
// reaches is not pruned later.
struct Installing {
  PathSet paths;
  std::vector<bool> fresh;
};

Installing paths_to_install(const fs::path& install_dir, const Manifest& manifest, std::size_t pairs,
                            const std::vector<std::size_t>& changed, const PathSet& known, const PathSet& unfinished,
                            FolderPresence& folders) {
  Installing installing{unfinished, std::vector<bool>(pairs, false)};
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
    if (listed || absent || unknown) installing.paths.insert(path);
    installing.fresh[i] = absent;
  }
  return installing;
}

// One run's parts that build files and put them in place.
struct ApplyParts {
  const Manifest& manifest;
  const PatchPlan& plan;
  std::size_t pairs;
  Stager& stager;
  Placer& placer;
  ApplyProgress& report;
};

// Builds the changed files ahead on the staging pool and moves them into
// place here, in manifest order; the first failure in that order ends the
// run, with every file before it in place and none after it. Each manifest
// path is reported, and added to `seen`, before its file is handled.
Status build_and_place(const ApplyParts& run, std::vector<std::size_t> changed, const Installing& installing,
                       const PathSet& unfinished, const fs::path& record,
                       const std::unordered_map<std::size_t, FolderMove>& folder_moves, const ApplyContext& context,
                       PathSet& seen) {
  const Manifest& manifest = run.manifest;
  StagingPool pool(run.stager, manifest, run.plan, std::move(changed), installing.fresh, context.arrivals,
                   context.stop);
  // Nothing goes into place unless the download brought every chunk.
  if (context.arrivals != nullptr && !context.arrivals->wait_for_end()) {
    pool.stop();
    run.stager.finish();
    return fail(std::string(kDownloadIncompleteMessage));
  }
  if (installing.paths.size() != unfinished.size()) ZELKOR_TRY(write_installing_record(record, installing.paths));
  std::size_t n = 0;  // changed files handled
  // Moves the built file `staged` of manifest file `i` into place; the
  // first failure ends the run.
  const auto move_file = [&](std::size_t i, Result<fs::path> staged) -> Status {
    Status moved = staged ? run.placer.move_in(i, manifest.files[i], *staged) : Status(fail(std::move(staged).error()));
    if (!moved) {
      pool.abandon_after(n);
      return moved;
    }
    pool.moved(n++);
    return {};
  };
  for (std::size_t i = 0; i < run.pairs; ++i) {
    if (auto whole = folder_moves.find(i); whole != folder_moves.end()) {
      // A folder that moves whole: each of its files is reported and built
      // before the one rename; when one failed or the rename did, they go
      // file by file, up to the failure.
      const std::size_t last = whole->second.last;
      std::vector<Result<fs::path>> built;
      built.reserve(last - i + 1);
      for (std::size_t j = i; j <= last; ++j) {
        if (run.report) run.report(manifest.files[j].path);
        seen.insert(manifest.files[j].path);
        built.push_back(pool.take(n + built.size()));
        if (!built.back()) break;
      }
      if (built.back() && run.placer.move_folder(i, whole->second.folder)) {
        for (std::size_t k = 0; k < built.size(); ++k) pool.moved(n++);
      } else {
        for (std::size_t k = 0; k < built.size(); ++k) ZELKOR_TRY(move_file(i + k, std::move(built[k])));
      }
      i = last;
      continue;
    }
    const ManifestFile& file = manifest.files[i];
    if (run.report) run.report(file.path);
    seen.insert(file.path);
    if (run.plan.files[i].unchanged) continue;
    ZELKOR_TRY(move_file(i, pool.take(n)));
  }
  return {};
}

// Writes ".zelkor-state.json" and ".zelkor-manifest.json" for the applied
// build; a copy that already holds this very text, as a file of its own, is
// kept as it is.
Status record_build(const fs::path& install_dir, const Manifest& manifest, const PriorCopy& prior) {
  // The compact text (for the state file's hash) and the pretty one (the
  // copy) are made side by side.
  std::string manifest_hash;
  std::string copy_text;
  {
    common::ThreadGroup compact(1, [&](std::size_t) { manifest_hash = hash_bytes(manifest.serialize()); });
    copy_text = manifest.serialize_pretty();
  }
  const InstallState state{manifest.channel, manifest.version, manifest.build_id, std::move(manifest_hash)};
  ZELKOR_TRY(write_install_state(state, install_dir / install_state_file_name));
  const fs::path copy = install_dir / manifest_copy_file_name;
  const Result<FileStatus> copy_status = disk().symlink_status(copy);
  const bool copy_current = prior.hash && prior.length == copy_text.size() && copy_status &&
                            copy_status->type == fs::file_type::regular && copy_status->size == copy_text.size() &&
                            hash_bytes(copy_text) == *prior.hash;
  if (!copy_current) ZELKOR_TRY(common::write_file_replace(copy, copy_text));
  return {};
}

Status apply(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest, const PatchPlan& plan,
             Prune prune, ApplyProgress progress, const ApplyContext& context) {
  ApplyProgress report = std::move(progress);
  ZELKOR_TRY(common::create_dirs(install_dir));
  // What the previous build installed, read before anything here changes it
  // (a copy that cannot be read counts as none), and what earlier runs that
  // did not finish may have moved into place.
  PriorCopy read_here;
  if (context.prior == nullptr) read_here = read_prior_copy(install_dir).value_or(PriorCopy{});
  const PriorCopy& prior = context.prior != nullptr ? *context.prior : read_here;
  const fs::path record = staging_dir / installing_record_file_name;
  PathSet installed = prior_paths(prior);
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
  LocalSources sources(plan, pairs, staging_dir / kRescueFolderName);
  if (!context.working_folder_ready) ZELKOR_TRY(prepare_working_folder(staging_dir, nullptr));
  Stager stager(staging_dir, sources);
  ZELKOR_TRY(stager.begin());
  Placer placer(install_dir, stager.staged_root(), known, sources);

  FolderPresence folders(install_dir);
  const Installing installing = paths_to_install(install_dir, manifest, pairs, changed, known, unfinished, folders);
  const std::unordered_map<std::size_t, FolderMove> folder_moves =
      whole_folder_moves(manifest, pairs, installing.fresh, folders);

  PathSet seen;
  seen.reserve(pairs);
  const ApplyParts run{manifest, plan, pairs, stager, placer, report};
  ZELKOR_TRY(build_and_place(run, std::move(changed), installing, unfinished, record, folder_moves, context, seen));

  if (prune == Prune::yes) prune_install(install_dir, seen, installed);
  ZELKOR_TRY(record_build(install_dir, manifest, prior));
  stager.finish();
  (void)disk().remove(record);  // the manifest copy now names every file of the build
  return {};
}

}  // namespace

Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, Prune prune, ApplyProgress progress) {
  return apply(install_dir, staging_dir, manifest, plan, prune, std::move(progress), ApplyContext{});
}

Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, Prune prune, ApplyProgress progress, const ApplyContext& context) {
  return apply(install_dir, staging_dir, manifest, plan, prune, std::move(progress), context);
}

ApplyBesideDownload::ApplyBesideDownload(fs::path install_dir, fs::path staging_dir, const Manifest& manifest,
                                         const PatchPlan& plan, Prune prune, ApplyProgress progress,
                                         ApplyContext context)
    : arrivals_(std::make_shared<ChunkArrivals>(plan)),
      thread_(1, [this, install_dir = std::move(install_dir), staging_dir = std::move(staging_dir), &manifest, &plan,
                  prune, progress = std::move(progress), context = std::move(context)](std::size_t) mutable {
        common::set_current_thread_name("apply");
        context.arrivals = arrivals_.get();
        result_ = apply_plan(install_dir, staging_dir, manifest, plan, prune, std::move(progress), context);
      }) {}

ApplyBesideDownload::~ApplyBesideDownload() { (void)finish(false); }

Status ApplyBesideDownload::finish(bool download_complete) {
  arrivals_->end(download_complete);
  thread_.join();
  return result_;
}

}  // namespace zelkor::patch
