// The update job's manifest, text and decoding helpers, shared by its source
// and its tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkor/commands/update_job.h"
#include "zelkor/common/error.h"
#include "zelkor/patch/manifest.h"

namespace zelkor::commands {

// GETs the manifest (blocking) and reads it: gzip when the address ends in
// ".gz" or the body begins with a gzip member's header (magic bytes, deflate
// method, no reserved flag), else plain; UTF-8 either way. A body or an
// inflated text larger than kManifestLimit fails with kManifestTooLargeMessage.
// The job itself sends the same request as a wait of its task, ended at once
// by a cancel.
common::Result<patch::Manifest> fetch_manifest(const std::string& url);

// The first gzip member of the bytes, decoded; inflating stops at the first
// byte past `limit` with kManifestTooLargeMessage.
common::Result<std::string> gunzip(std::string_view bytes, std::uint64_t limit = kManifestLimit);

// Bytes in megabytes (1,048,576 bytes) with one decimal, ties to even:
// 262,144 bytes give "0.2".
std::string format_megabytes(std::uint64_t bytes);

// Paths as a bracketed list of quoted texts: ["a", "b\"c"]. Backslash and
// double quote get a backslash, tab, CR and LF are \t, \r and \n, and other
// non-printing characters \u{hex}.
std::string list_notation(const std::vector<std::string>& paths);

}  // namespace zelkor::commands
