// The page's permission set: what the launcher page may call of the shell's
// facilities. It is fixed at build time: the window "main" holds the default
// set of every facility and nothing else, from the launcher's own page only.
#pragma once

#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/shell/context.h"

namespace zelkor::launcher {

// The label of the launcher's one window.
inline constexpr std::string_view kMainWindow = "main";

// The whole permission set: the catalogue, the allowed-command table, and an
// empty denied table and scopes; the launcher's own commands are not checked
// for its own page.
common::Result<shell::PagePermissions> build_page_permissions();

}  // namespace zelkor::launcher
