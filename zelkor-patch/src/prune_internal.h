// Pruning: what an apply deletes of the previous build once the new one is
// in place.
#pragma once

#include <filesystem>

#include "zelkor/patch/apply.h"

namespace zelkor::patch {

// Deletes every regular file under `install_dir` whose path relative to it
// ("/"-separated) is in `installed` and not in `keep`, paths compared in their
// lexically normal form. Links are never followed nor deleted, folders are
// never removed, and top-level names that begin with "." are kept with
// everything beneath them. Every error is ignored.
void prune_install(const fs::path& install_dir, const PathSet& keep, const PathSet& installed);

}  // namespace zelkor::patch
