// Progress events of the update and repair job: the `patch-progress` event
// with its PatchProgress payload, and the reporter task that turns the
// download's byte counter and pause flag into an event each kProgressInterval.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelkor/commands/app_handle.h"
#include "zelkor/patch/download.h"

namespace zelkor::commands {

inline constexpr std::string_view kPatchProgressEvent = "patch-progress";
// How often the reporter task looks at the download.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

struct PatchProgress {
  std::string phase;              // fetch, manifest, plan, download, apply, done or repair
  std::string message;            // the page's status line
  std::uint64_t bytes_done = 0;   // "bytesDone"
  std::uint64_t bytes_total = 0;  // "bytesTotal"
  double fraction = 0;            // the whole job's progress, 0 to 1

  // Compact JSON, members in declared order, non-ASCII as it is; `fraction`
  // in the shortest decimal form that reads back as the same double. This
  // text is the event's payload.
  std::string serialize() const;

  friend bool operator==(const PatchProgress&, const PatchProgress&) = default;
};

// Sends `patch-progress` with a record of these values. Whatever the
// emitter reports is discarded.
void emit_progress(const AppHandle& app, std::string_view phase, std::string_view message, std::uint64_t bytes_done,
                   std::uint64_t bytes_total, double fraction);
// The same, taking over a message the caller has built.
void emit_progress_owned(const AppHandle& app, std::string_view phase, std::string message, std::uint64_t bytes_done,
                         std::uint64_t bytes_total, double fraction);

// The reporter task of one update download, to be spawned on the runtime.
// Each tick reads the counter once, sends a `download` event ("Paused" while
// the control's pause flag is set, else "Downloading…") with the fraction
// done / total × 0.7 + 0.15 (0.5 for a total of 0), then sleeps
// kProgressInterval; it ends after the sleep that follows a tick which read at
// least the total (or any tick, for a total of 0). A stop request ends it at
// its next wait.
asio::awaitable<void> report_download_progress(std::shared_ptr<const AppHandle> app,
                                               std::shared_ptr<std::atomic<std::uint64_t>> bytes_done,
                                               std::shared_ptr<patch::DownloadControl> control, std::uint64_t total);

}  // namespace zelkor::commands
