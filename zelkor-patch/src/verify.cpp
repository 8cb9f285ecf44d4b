#include "zelkor/patch/verify.h"

#include <optional>
#include <string_view>
#include <utility>

#include "zelkor/common/files.h"
#include "zelkor/common/runtime.h"
#include "zelkor/patch/apply.h"
#include "zelkor/patch/download.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install_state.h"
#include "zelkor/patch/planner.h"

namespace zelkor::patch {

Result<VerifyReport> verify_install(const fs::path& install_dir, const Manifest& manifest) {
  VerifyReport report;
  for (const ManifestFile& file : manifest.files) {
    ++report.examined;
    ZELKOR_TRY(validate_manifest_path(file.path));
    const fs::path full = install_dir / file.path;
    if (!common::is_existing_file(full)) {
      report.missing.push_back(file.path);
      report.ok = false;
      continue;
    }
    // The file was there a moment ago: failing to read it now is an error, not absence.
    const std::uint64_t size = ZELKOR_TRY(common::existing_file_size(full));
    if (size != file.size) {
      report.mismatched.push_back(file.path);
      report.ok = false;
      continue;
    }
    if (ZELKOR_TRY(hash_file(full)) != file.hash) {
      report.mismatched.push_back(file.path);
      report.ok = false;
    }
  }
  return report;
}

namespace {


// What the repair reads before it plans: the state file only to refuse a
// broken one, then the manifest copy of the build installed before.
Result<std::optional<Manifest>> read_repair_prior(const fs::path& install_dir) {
  ZELKOR_TRY(read_install_state(install_dir / install_state_file_name));
  const fs::path copy = install_dir / manifest_copy_file_name;
  if (!common::is_existing_file(copy)) return std::optional<Manifest>();
  const std::string text = ZELKOR_TRY(common::read_file_text(copy));
  return std::optional<Manifest>(ZELKOR_TRY(Manifest::deserialize(text)));
}

Result<PatchPlan> plan_repair(const fs::path& install_dir, const fs::path& staging_dir, const Manifest& manifest) {
  const std::optional<Manifest> prior = ZELKOR_TRY(read_repair_prior(install_dir));
  return plan_patch(install_dir, staging_dir, manifest, prior, [](std::string_view) {});
}

Result<VerifyReport> apply_and_verify(const fs::path& install_dir, const fs::path& staging_dir,
                                      const Manifest& manifest, const PatchPlan& plan) {
  ZELKOR_TRY(apply_plan(install_dir, staging_dir, manifest, plan, Prune::yes, [](std::string_view) {}));
  return verify_install(install_dir, manifest);
}

}  // namespace

asio::awaitable<Result<VerifyReport>> repair_install(fs::path install_dir, fs::path staging_dir, Manifest manifest) {
  common::Runtime* runtime = common::Runtime::current();
  if (runtime == nullptr) co_return common::fail("repair_install must run as a task of the runtime");

  // The file work runs on the blocking pool; the frame outlives each call.
  auto plan_job = [&] { return plan_repair(install_dir, staging_dir, manifest); };
  Result<PatchPlan> plan = co_await runtime->run_blocking(std::move(plan_job));
  if (!plan) co_return std::unexpected(std::move(plan).error());
  // The download writes only into real folders of the working folder, never through a link.
  auto prepare_job = [&] { return prepare_working_folder(staging_dir, &*plan); };
  Status prepared = co_await runtime->run_blocking(std::move(prepare_job));
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  DownloadOptions options;
  options.concurrency = kDefaultConcurrency;
  options.control = nullptr;
  DownloadProgress progress = DownloadProgress::create();
  Status downloaded = co_await download_chunks(std::move(options), manifest, *plan, staging_dir, std::move(progress));
  if (!downloaded) co_return std::unexpected(std::move(downloaded).error());

  auto apply_job = [&] { return apply_and_verify(install_dir, staging_dir, manifest, *plan); };
  co_return co_await runtime->run_blocking(std::move(apply_job));
}

}  // namespace zelkor::patch
