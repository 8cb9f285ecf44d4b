// The start-up's own constants and the context thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "zelkor/shell/context.h"

namespace zelkor::launcher {

inline constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "build-context";
inline constexpr std::string_view kContextFailedMessage = "the generated application context failed during creation";
inline constexpr std::string_view kRunFailedMessage = "error while running the application";

// Runs build_context_once on a new thread with an 8 MiB stack and waits for
// it. Ends the process with 101 when the thread cannot be created or the
// context cannot be built.
shell::AppContext build_context_on_thread(shell::EmbeddedAssets assets);

}  // namespace zelkor::launcher
