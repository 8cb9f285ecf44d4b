/*
 * Keeps one process-wide slot, guarded by a mutex, for the control of the running patch download,
 * and lets the pause, resume and cancel commands reach it. A job claims the slot and empties it
 * with set_active_download(nullptr). A claim fails while another job holds the slot. The commands
 * take a copy of the pointer and act on that copy outside the lock.
 */
#include "zelkor/commands/patch_control.h"

#include <utility>

namespace zelkor::commands {

constinit ActiveDownloadSlot ACTIVE_DOWNLOAD{};

void set_active_download(std::shared_ptr<patch::DownloadControl> control) {
  {
    std::lock_guard lock(ACTIVE_DOWNLOAD.mutex);
    ACTIVE_DOWNLOAD.control.swap(control);
  }
  // The reference the slot held is released here, outside the lock.
}

bool claim_active_download(std::shared_ptr<patch::DownloadControl> control) {
  std::lock_guard lock(ACTIVE_DOWNLOAD.mutex);
  // A second claim while the slot is held fails and leaves the held control in place.
  if (ACTIVE_DOWNLOAD.control) return false;
  ACTIVE_DOWNLOAD.control = std::move(control);
  return true;
}

std::shared_ptr<patch::DownloadControl> active_download() {
  std::lock_guard lock(ACTIVE_DOWNLOAD.mutex);
  return ACTIVE_DOWNLOAD.control;
}

namespace {

template <class Setter>
common::Status with_active_download(Setter setter) {
  std::shared_ptr<patch::DownloadControl> control = active_download();
  if (!control) return common::fail(std::string(kNoActiveDownloadMessage));
  // The copy keeps the control alive even if the job empties the slot meanwhile, and the call runs
  // without holding the mutex.
  setter(*control);
  return {};
}

}  // namespace

common::Status pause_patch() {
  return with_active_download([](patch::DownloadControl& control) { control.pause(); });
}

common::Status resume_patch() {
  return with_active_download([](patch::DownloadControl& control) { control.resume(); });
}

common::Status cancel_patch() {
  return with_active_download([](patch::DownloadControl& control) { control.cancel(); });
}

}  // namespace zelkor::commands
