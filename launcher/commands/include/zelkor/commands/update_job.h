// The update and repair job: brings the install folder to the build the API
// publishes for a channel. Both commands fetch the channel information and
// the manifest; an update then plans, downloads (with progress events and
// pause, resume and cancel) and applies, a repair hands the work to the patch
// engine's repair sequence and reports what its verification found.
//
// Only one job runs at a time: while one runs, another update or repair is
// refused at once with "An update or repair is already running", before it
// looks at the settings or the install folder.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelkor/commands/app_handle.h"
#include "zelkor/common/error.h"
#include "zelkor/patch/download.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::commands {

// The default content-delivery host: manifest addresses on it are reached
// through the API's "/cdn/" path.
inline constexpr std::string_view DEFAULT_CONTENT_HOST = "cdn.zelkor.gg";

inline constexpr std::string_view kJobRunningMessage = "An update or repair is already running";
inline constexpr std::string_view kMissingManifestUrlMessage = "missing manifestUrl";

// The commands. Each answers the job's result text: "Installed {version}
// (downloaded {D} MB, reused {L} MB)" or "Repaired to {version}".
asio::awaitable<common::Result<std::string>> update_game(std::shared_ptr<const AppHandle> app, std::string channel);
asio::awaitable<common::Result<std::string>> repair_game(std::shared_ptr<const AppHandle> app, std::string channel);

// What a job does once it has the manifest: an update downloads and applies
// the build, a repair verifies the install folder and mends what differs.
enum class JobKind { update, repair };

// Makes the job's DownloadControl, puts it in ACTIVE_DOWNLOAD for the whole
// job (refusing the job when another one holds the slot), runs the pipeline
// and empties the slot after success and failure alike.
asio::awaitable<common::Result<std::string>> run_patch(std::shared_ptr<const AppHandle> app, std::string channel,
                                                       JobKind kind);

// The job's steps: settings and folders, channel information, manifest, then
// the update or the repair branch. Must run as a task of the runtime.
asio::awaitable<common::Result<std::string>> run_patch_pipeline(std::shared_ptr<const AppHandle> app,
                                                                std::string channel, JobKind kind,
                                                                std::shared_ptr<patch::DownloadControl> control);

// Moves an address on the default content host onto the API base's "/cdn"
// path; any other address comes back unchanged.
std::string rewrite_cdn_url(std::string_view api_base, std::string_view url);

// The most bytes of a manifest, as received and after inflating; a body or an
// inflated text larger than this fails with kManifestTooLargeMessage.
inline constexpr std::uint64_t kManifestLimit = 512ULL << 20;
inline constexpr std::string_view kManifestTooLargeMessage = "The manifest is larger than the 512 MiB limit";

}  // namespace zelkor::commands
