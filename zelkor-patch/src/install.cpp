#include "zelkor/patch/install.h"

#include <optional>
#include <utility>

#include "apply_internal.h"
#include "working_folder_internal.h"
#include "zelkor/common/files.h"
#include "zelkor/common/runtime.h"
#include "zelkor/patch/install_state.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

namespace {

// What a sequence reads before it plans: the manifest copy and the state
// file (the latter only to refuse a broken one).
struct InstallInputs {
  PriorCopy copy;
  std::optional<Manifest> prior;  // what the plan is made against
};

// The update's rule: a copy that does not parse counts as none.
Result<InstallInputs> read_update_inputs(const fs::path& install_dir) {
  InstallInputs inputs;
  inputs.copy = ZELKOR_TRY(read_prior_copy(install_dir));
  ZELKOR_TRY(read_install_state(install_dir / install_state_file_name));
  inputs.prior = inputs.copy.manifest;
  return inputs;
}

// The repair's rule: a copy that does not parse ends the repair.
Result<InstallInputs> read_repair_inputs(const fs::path& install_dir) {
  ZELKOR_TRY(read_install_state(install_dir / install_state_file_name));
  InstallInputs inputs;
  inputs.copy = ZELKOR_TRY(read_prior_copy(install_dir));
  ZELKOR_TRY(Status(inputs.copy.parsed));
  inputs.prior = inputs.copy.manifest;
  return inputs;
}

// Plans, then makes the working folder ready for the download of the plan,
// which writes only into real folders of it, never through a link.
Result<PatchPlan> plan_install(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                               const InstallInputs& inputs, const std::shared_ptr<common::StopSource>& stop) {
  PatchPlan plan = ZELKOR_TRY(plan_patch(install_dir, staging_dir, manifest, inputs.prior, {}, stop));
  ZELKOR_TRY(prepare_working_folder(staging_dir, &plan));
  return plan;
}

Status apply_and_record(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest,
                        const PatchPlan& plan, const ApplyContext& context) {
  return apply_plan(install_dir, staging_dir, manifest, plan, Prune::yes, {}, context);
}

Result<VerifyReport> apply_and_verify(const fs::path& install_dir, const fs::path& staging_dir,
                                      const Manifest& manifest, const PatchPlan& plan, const ApplyContext& context) {
  ZELKOR_TRY(apply_and_record(install_dir, staging_dir, manifest, plan, context));
  return verify_install(install_dir, manifest);
}

void tell(const InstallObserver& observer, InstallStep step, const InstallProgress& progress) {
  if (observer.step) observer.step(step, progress);
}

}  // namespace

Status prepare_install_folder(const fs::path& install_dir) {
  ZELKOR_TRY(common::create_dirs(install_dir));
  return prepare_working_folder(install_dir / kStagingFolderName, nullptr);
}

asio::awaitable<Result<InstallProgress>> update_install(fs::path install_dir, Manifest manifest,
                                                        std::shared_ptr<DownloadControl> control,
                                                        InstallObserver observer) {
  common::Runtime* runtime = common::Runtime::current();
  if (runtime == nullptr) co_return common::fail("update_install must run as a task of the runtime");
  if (!control) control = DownloadControl::create();
  const fs::path staging_dir = install_dir / kStagingFolderName;
  // The file work runs on the blocking pool; the frame outlives each call.
  auto read_job = [&install_dir] { return read_update_inputs(install_dir); };
  Result<InstallInputs> read = co_await runtime->run_blocking(std::move(read_job));
  const InstallInputs inputs = ZELKOR_CO_TRY(std::move(read));

  InstallProgress progress;
  tell(observer, InstallStep::plan, progress);
  auto plan_job = [&] { return plan_install(install_dir, staging_dir, manifest, inputs, control->stop_source()); };
  Result<PatchPlan> planned = co_await runtime->run_blocking(std::move(plan_job));
  const PatchPlan plan = ZELKOR_CO_TRY(std::move(planned));
  progress.download_bytes = plan.download_bytes;
  progress.local_bytes = plan.local_bytes;

  DownloadProgress counter = DownloadProgress::create();
  progress.bytes_done = counter.bytes_done;
  tell(observer, InstallStep::download, progress);
  DownloadOptions options;
  options.concurrency = kDefaultConcurrency;
  options.control = control;
  // The apply builds each file beside the download once its chunks are
  // stored, and moves nothing into place before it is told, after the apply
  // step has begun, that the download is complete; after a download that
  // failed it only removes what it built. Leaving this frame by any path
  // ends it and waits for its thread.
  ApplyContext context{&inputs.copy, true, nullptr, control->stop_source()};
  ApplyBesideDownload apply(install_dir, staging_dir, manifest, plan, Prune::yes, {}, context);
  options.arrivals = apply.arrivals();
  Status downloaded = co_await download_chunks(std::move(options), manifest, plan, staging_dir, std::move(counter));
  if (observer.download_returned) co_await observer.download_returned();
  if (!downloaded) {
    auto abandon = [&apply] { return apply.finish(false); };
    (void)co_await runtime->run_blocking(std::move(abandon));
    co_return std::unexpected(std::move(downloaded).error());
  }

  tell(observer, InstallStep::apply, progress);
  auto finish = [&apply] { return apply.finish(true); };
  Status applied = co_await runtime->run_blocking(std::move(finish));
  ZELKOR_CO_TRY(std::move(applied));
  tell(observer, InstallStep::done, progress);
  co_return progress;
}

asio::awaitable<Result<VerifyReport>> repair_install(fs::path install_dir, Manifest manifest) {
  common::Runtime* runtime = common::Runtime::current();
  if (runtime == nullptr) co_return common::fail("repair_install must run as a task of the runtime");
  const fs::path staging_dir = install_dir / kStagingFolderName;

  auto read_job = [&install_dir] { return read_repair_inputs(install_dir); };
  Result<InstallInputs> read = co_await runtime->run_blocking(std::move(read_job));
  const InstallInputs inputs = ZELKOR_CO_TRY(std::move(read));
  auto plan_job = [&] { return plan_install(install_dir, staging_dir, manifest, inputs, nullptr); };
  Result<PatchPlan> planned = co_await runtime->run_blocking(std::move(plan_job));
  const PatchPlan plan = ZELKOR_CO_TRY(std::move(planned));

  DownloadOptions options;
  options.concurrency = kDefaultConcurrency;
  options.control = nullptr;
  Status downloaded =
      co_await download_chunks(std::move(options), manifest, plan, staging_dir, DownloadProgress::create());
  ZELKOR_CO_TRY(std::move(downloaded));

  const ApplyContext context{&inputs.copy, true, nullptr, nullptr};
  auto apply_job = [&] { return apply_and_verify(install_dir, staging_dir, manifest, plan, context); };
  co_return co_await runtime->run_blocking(std::move(apply_job));
}

}  // namespace zelkor::patch
