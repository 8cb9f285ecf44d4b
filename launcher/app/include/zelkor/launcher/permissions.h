// The page's permission set: what the launcher page may call of the shell's
// facilities. It is fixed at build time: the window "main" holds the default
// set of every facility and nothing else, from the launcher's own page only.
#pragma once

#include <span>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/shell/context.h"

namespace zelkor::launcher {

// The label of the launcher's one window.
inline constexpr std::string_view kMainWindow = "main";

// The commands of one facility of the shell, split into those its default set
// allows and those outside it.
struct FacilityCommands {
  std::string_view key;  // catalogue key: "core:app", ..., "dialog", "process"
  std::span<const std::string_view> granted;
  std::span<const std::string_view> withheld;
};

// Every facility that has commands, in catalogue key order (the "core" entry,
// which only gathers the core default sets, has none).
std::span<const FacilityCommands> facility_commands();

// The catalogue: 12 facility keys in order, each with its default set and an
// "allow-" and "deny-" permission for every command ("_" becomes "-"), in
// identifier order.
shell::PermissionCatalogue build_permission_catalogue();

// The allowed-command table of the grant: the commands that the "core",
// "dialog" and "process" default sets allow (the core set through the nine
// core default sets it names), each by its full name with one entry for the
// local page and the window "main". Fails only if the catalogue names a set or
// permission it does not hold.
common::Result<shell::CommandTable> build_allowed_commands(const shell::PermissionCatalogue& catalogue);

// The whole permission set: the catalogue, the allowed-command table, and an
// empty denied table and scopes; the launcher's own commands are not checked
// for its own page.
common::Result<shell::PagePermissions> build_page_permissions();

}  // namespace zelkor::launcher
