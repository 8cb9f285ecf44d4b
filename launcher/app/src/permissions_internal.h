// How the page's permission set is made: the shell's facilities and their
// commands, the catalogue described from them, and the allowed-command table
// that the grant resolves to.
#pragma once

#include <span>
#include <string_view>

#include "zelkor/common/error.h"
#include "zelkor/shell/context.h"

namespace zelkor::launcher {

// A kind of a command with permissions of its own: "allow-ask" and
// "deny-ask" act on "message".
struct CommandKind {
  std::string_view kind;
  std::string_view command;
};

// The commands of one facility of the shell, split into those its default set
// allows and those outside it.
struct FacilityCommands {
  std::string_view key;  // catalogue key: "core:app", ..., "dialog", "process"
  std::span<const std::string_view> granted;
  std::span<const std::string_view> withheld;
  // The default set's permissions; when empty, the "allow-" permission of
  // every granted command.
  std::span<const std::string_view> default_set = {};
  std::span<const CommandKind> kinds = {};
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

}  // namespace zelkor::launcher
