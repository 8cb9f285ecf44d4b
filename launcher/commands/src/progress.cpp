/*
 * Builds PatchProgress records, writes them as JSON under the field names mapped below, and emits
 * them to the page as kPatchProgressEvent. The two emit functions differ only in whether the
 * message is copied from a view or moved in. report_download_progress is a coroutine that sends
 * one download tick per kProgressInterval. It reads a byte counter shared with the download and
 * takes its message from the control's pause state.
 */
#include "zelkor/commands/progress.h"

#include <utility>

#include "zelkor/common/json.h"
#include "zelkor/common/runtime.h"

namespace zelkor::common::json {

template <>
struct Record<commands::PatchProgress> {
  static constexpr std::string_view name = "PatchProgress";
  static constexpr auto fields = std::make_tuple(required("phase", &commands::PatchProgress::phase),
                                                 required("message", &commands::PatchProgress::message),
                                                 required("bytesDone", &commands::PatchProgress::bytes_done),
                                                 required("bytesTotal", &commands::PatchProgress::bytes_total),
                                                 required("fraction", &commands::PatchProgress::fraction));
};

}  // namespace zelkor::common::json

namespace zelkor::commands {

std::string PatchProgress::serialize() const { return common::json::write(*this); }

namespace {

void send(const AppHandle& app, const PatchProgress& progress) {
  // The page cannot be told that it missed an event; the job goes on.
  (void)app.emit(kPatchProgressEvent, progress.serialize());
}

}  // namespace

void emit_progress(const AppHandle& app, std::string_view phase, std::string_view message, std::uint64_t bytes_done,
                   std::uint64_t bytes_total, double fraction) {
  send(app, PatchProgress{std::string(phase), std::string(message), bytes_done, bytes_total, fraction});
}

void emit_progress_owned(const AppHandle& app, std::string_view phase, std::string message, std::uint64_t bytes_done,
                         std::uint64_t bytes_total, double fraction) {
  send(app, PatchProgress{std::string(phase), std::move(message), bytes_done, bytes_total, fraction});
}

asio::awaitable<void> report_download_progress(std::shared_ptr<const AppHandle> app,
                                               std::shared_ptr<std::atomic<std::uint64_t>> bytes_done,
                                               std::shared_ptr<patch::DownloadControl> control, std::uint64_t total) {
  for (;;) {
    // Relaxed order is enough here because the count is only shown, never used to synchronise with
    // the download.
    const std::uint64_t done = bytes_done->load(std::memory_order_relaxed);
    const char* message = control->paused() ? "Paused" : "Downloading…";
    // Download ticks fill 0.15 to 0.85 of the bar. For example, 500 of 1000 bytes give 0.5 × 0.7 +
    // 0.15 = 0.5. An unknown total (0) shows 0.5.
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 0.7 + 0.15 : 0.5;
    emit_progress(*app, "download", message, done, total, fraction);
    co_await common::sleep_for(kProgressInterval);
    // The test uses the count read before the sleep, so the last tick sent already showed the full
    // count. While a nonzero total is still short, the loop keeps ticking.
    if (total == 0 || done >= total) co_return;
  }
}

}  // namespace zelkor::commands
