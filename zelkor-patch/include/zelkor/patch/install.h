// The engine's two sequences, one call each: the update, which brings an
// install folder to a manifest with the least download, and the repair,
// which does the same and then verifies every file.
//
// Both read the install state (only to refuse a broken one) and the manifest
// copy of the build installed before, once; plan against them; make the
// working folder ready for the plan; download the chunks that are needed
// with kDefaultConcurrency chunk workers; apply with pruning, which writes
// the state files. The update builds files beside the download as their
// chunks are stored and moves them into place once it is complete; the
// repair applies once the download has ended, then verifies.
//
// The first error of any step ends a sequence unchanged: files already moved
// into place stay, and the state files still describe the previous build.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/patch/download.h"
#include "zelkor/patch/manifest.h"
#include "zelkor/patch/verify.h"

namespace zelkor::patch {

namespace fs = std::filesystem;

// The working folder of an install, inside it: the chunk store, the staged
// files and the record of an unfinished apply.
inline constexpr std::string_view kStagingFolderName = ".staging";

// Makes the install folder (and every missing folder above it) and its
// working folder a real folder: a link or a file standing in its place is
// removed as it is, not followed, and a folder made anew.
Status prepare_install_folder(const fs::path& install_dir);

// How far an update has come.
struct InstallProgress {
  std::uint64_t download_bytes = 0;  // stored bytes of the chunks the plan fetches
  std::uint64_t local_bytes = 0;     // bytes of the chunks it takes from the disk
  // From the download step on: the stored bytes of the chunks that the
  // download has stored or found stored; it only grows while the download runs.
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done;
};

// The steps of an update, in the order they begin.
enum class InstallStep {
  plan,      // the state and the copy were read; planning begins
  download,  // planned and the working folder made ready; the download begins
  apply,     // the download brought every chunk; files go into place
  done,      // the state files describe the new build
};

// What an update tells while it runs, on the task that runs it; either part
// may be empty.
struct InstallObserver {
  // As each step begins, with the plan's sizes (zero before the plan is made).
  std::function<void(InstallStep step, const InstallProgress& progress)> step;
  // Awaited as soon as the download has returned, however it ended, before
  // anything else happens: what reports its bytes ends first.
  std::function<asio::awaitable<void>()> download_returned;
};

// The update sequence, as a task of a common::Runtime. A state file that
// exists and cannot be read, or a manifest copy that cannot be read as text,
// ends it before the plan step; a copy that does not parse is planned as no
// copy at all. `control` pauses and cancels the download, and its stop source
// reaches the download's transfers, the planner and the apply's builders.
// Yields the plan's sizes.
asio::awaitable<Result<InstallProgress>> update_install(fs::path install_dir, Manifest manifest,
                                                        std::shared_ptr<DownloadControl> control,
                                                        InstallObserver observer);

// The repair sequence, as a task of a common::Runtime: a manifest copy that
// cannot be read or parsed ends it; the download has no pause or cancel
// control. Yields the verification of the result.
asio::awaitable<Result<VerifyReport>> repair_install(fs::path install_dir, Manifest manifest);

}  // namespace zelkor::patch
