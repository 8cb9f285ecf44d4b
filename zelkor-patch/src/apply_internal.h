// The apply as the engine's update runs it: beside the download, with what
// the sequence read before it planned.
#pragma once

#include <filesystem>
#include <memory>

#include "chunk_arrivals_internal.h"
#include "working_folder_internal.h"
#include "zelkor/common/error.h"
#include "zelkor/common/runtime.h"
#include "zelkor/patch/apply.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

// What an apply may be given instead of finding it out itself.
struct ApplyContext {
  // The manifest copy read before the plan was made; null: read at the start.
  const PriorCopy* prior = nullptr;
  // The staging folder was made a real folder for this plan already.
  bool working_folder_ready = false;
  // Filled by the download that runs beside (made from the same plan); null:
  // every chunk is in the store already. Each changed file is built as soon
  // as its chunks are stored, and the install folder and the
  // "installing.json" record are left alone until the arrivals end. When
  // they end incomplete, the staged files go and the call fails with
  // kDownloadIncompleteMessage, the install folder as it was.
  ChunkArrivals* arrivals = nullptr;
  // The job's stop token, handed to the builders (which do not consult it yet).
  std::shared_ptr<common::StopSource> stop{};
};

// apply_plan with the context's parts.
Status apply_plan(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                  const PatchPlan& plan, Prune prune, ApplyProgress progress, const ApplyContext& context);

// The apply with arrivals, on a thread of its own from construction on,
// beside a download given arrivals(). `manifest`, `plan` and the context's
// prior copy must outlive it. finish() says how the download ended and waits
// for the apply's result; destroying it unfinished ends the arrivals
// incomplete and waits for the thread, which then only removes what it built.
class ApplyBesideDownload {
 public:
  ApplyBesideDownload(fs::path install_dir, fs::path staging_dir, const Manifest& manifest, const PatchPlan& plan,
                      Prune prune, ApplyProgress progress, ApplyContext context = {});
  ApplyBesideDownload(const ApplyBesideDownload&) = delete;
  ApplyBesideDownload& operator=(const ApplyBesideDownload&) = delete;
  ~ApplyBesideDownload();

  const std::shared_ptr<ChunkArrivals>& arrivals() const { return arrivals_; }
  // Blocks until the apply has returned; files go into place only once this
  // is called with `download_complete`.
  Status finish(bool download_complete);

 private:
  std::shared_ptr<ChunkArrivals> arrivals_;
  Status result_;
  common::ThreadGroup thread_;  // last: started once everything above is made
};

}  // namespace zelkor::patch
