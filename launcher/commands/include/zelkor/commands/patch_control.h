// Pause, resume and cancel of the running update: the process-wide slot that
// holds the running job's DownloadControl, and the three commands that reach
// it. The commands only set flags; the download and the reporter task read them.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/patch/download.h"

namespace zelkor::commands {

inline constexpr std::string_view kNoActiveDownloadMessage = "No active download";

// The slot's mutex is held only to copy or replace the reference.
struct ActiveDownloadSlot {
  std::mutex mutex;
  std::shared_ptr<patch::DownloadControl> control;  // guarded by mutex
};

// Empty at start; holds the control of the running update or repair job.
extern constinit ActiveDownloadSlot ACTIVE_DOWNLOAD;

// Puts the control (or none) in the slot, whatever it held before.
void set_active_download(std::shared_ptr<patch::DownloadControl> control);
// Puts the control in the slot only when the slot is empty; false when it
// holds another job's control, which is then left in place.
bool claim_active_download(std::shared_ptr<patch::DownloadControl> control);
// A reference to the control in the slot, or null.
std::shared_ptr<patch::DownloadControl> active_download();

// Each sets the flags of the control in the slot, or fails with
// "No active download" when the slot is empty.
common::Status pause_patch();
common::Status resume_patch();
// Sets cancelled, then clears paused; a cancelled control stays cancelled.
common::Status cancel_patch();

}  // namespace zelkor::commands
