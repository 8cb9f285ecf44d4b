// The launcher page as the build embeds it: the files that Vite built, each
// brotli-compressed, in the program's read-only data. The table itself is
// generated at build time (tools/embed) from the page build.
#pragma once

#include <span>
#include <string_view>

#include "zelkor/shell/context.h"

namespace zelkor::launcher {

// Every file of the page build, keyed by its request path ("/index.html",
// "/assets/index-<hash>.js", ...) and ordered by key.
std::span<const shell::EmbeddedAsset> page_files();

// The hash of each script bundle over its uncompressed bytes, in the source
// form of a content-security policy: "'sha256-<base64>'".
std::span<const std::string_view> page_script_hashes();

// The page as the shell serves it: the table above (referenced, not copied)
// with its script hashes and no inline scripts.
shell::EmbeddedAssets page_assets();

}  // namespace zelkor::launcher
