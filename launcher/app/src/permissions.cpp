/*
 * Describes the page's permissions from static per-facility command lists. Each facility becomes a
 * catalogue entry with a default set and an allow- and deny- permission per command. A "core"
 * entry comes first and gathers the nine core default sets. The grant, three default-set
 * references, is then resolved recursively through the catalogue into sets of allowed and denied
 * full command names. Each set becomes a command table that admits the local page in the window
 * "main". The catalogue must be built before resolving, since each reference is looked up in it.
 */
#include "zelkor/launcher/permissions.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "permissions_internal.h"

namespace zelkor::launcher {

namespace {

using namespace std::string_view_literals;

// The shell's facilities and their commands. Each list is in name order.

constexpr std::array kAppGranted = {
    "bundle_type"sv,
    "identifier"sv,
    "name"sv,
    "register_listener"sv,
    "remove_listener"sv,
    "shell_version"sv,  // the shell's own version
    "supports_multiple_windows"sv,
    "version"sv,
};
// Withheld commands still get allow- and deny- permissions in the catalogue, but they are left out
// of the default set, so the grant never allows them.
constexpr std::array kAppWithheld = {
    "app_hide"sv,          "app_show"sv,      "default_window_icon"sv, "fetch_data_store_identifiers"sv,
    "remove_data_store"sv, "set_app_theme"sv, "set_dock_visibility"sv,
};

constexpr std::array kEventGranted = {"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};

constexpr std::array kImageGranted = {"from_bytes"sv, "from_path"sv, "new"sv, "rgba"sv, "size"sv};

constexpr std::array kMenuGranted = {
    "append"sv,
    "create_default"sv,
    "get"sv,
    "insert"sv,
    "is_checked"sv,
    "is_enabled"sv,
    "items"sv,
    "new"sv,
    "popup"sv,
    "prepend"sv,
    "remove"sv,
    "remove_at"sv,
    "set_accelerator"sv,
    "set_as_app_menu"sv,
    "set_as_help_menu_for_nsapp"sv,
    "set_as_window_menu"sv,
    "set_as_windows_menu_for_nsapp"sv,
    "set_checked"sv,
    "set_enabled"sv,
    "set_icon"sv,
    "set_text"sv,
    "text"sv,
};

constexpr std::array kPathGranted = {
    "basename"sv, "dirname"sv,   "extname"sv, "is_absolute"sv,
    "join"sv,     "normalize"sv, "resolve"sv, "resolve_directory"sv,
};

constexpr std::array kResourcesGranted = {"close"sv};

constexpr std::array kTrayGranted = {
    "get_by_id"sv,
    "new"sv,
    "remove_by_id"sv,
    "set_icon"sv,
    "set_icon_as_template"sv,
    "set_icon_with_as_template"sv,
    "set_menu"sv,
    "set_show_menu_on_left_click"sv,
    "set_temp_dir_path"sv,
    "set_title"sv,
    "set_tooltip"sv,
    "set_visible"sv,
};

constexpr std::array kWebviewGranted = {
    "get_all_webviews"sv,
    "internal_toggle_devtools"sv,
    "webview_position"sv,
    "webview_size"sv,
};
constexpr std::array kWebviewWithheld = {
    "clear_all_browsing_data"sv,
    "create_webview"sv,
    "create_webview_window"sv,
    "print"sv,
    "reparent"sv,
    "set_webview_auto_resize"sv,
    "set_webview_background_color"sv,
    "set_webview_focus"sv,
    "set_webview_position"sv,
    "set_webview_size"sv,
    "set_webview_zoom"sv,
    "webview_close"sv,
    "webview_hide"sv,
    "webview_show"sv,
};

constexpr std::array kWindowGranted = {
    "activity_name"sv,      "available_monitors"sv, "current_monitor"sv, "cursor_position"sv,
    "get_all_windows"sv,    "inner_position"sv,     "inner_size"sv,      "internal_toggle_maximize"sv,
    "is_always_on_top"sv,   "is_closable"sv,        "is_decorated"sv,    "is_enabled"sv,
    "is_focused"sv,         "is_fullscreen"sv,      "is_maximizable"sv,  "is_maximized"sv,
    "is_minimizable"sv,     "is_minimized"sv,       "is_resizable"sv,    "is_visible"sv,
    "monitor_from_point"sv, "outer_position"sv,     "outer_size"sv,      "primary_monitor"sv,
    "scale_factor"sv,       "scene_identifier"sv,   "theme"sv,           "title"sv,
};
constexpr std::array kWindowWithheld = {
    "center"sv,
    "close"sv,
    "create"sv,
    "destroy"sv,
    "hide"sv,
    "maximize"sv,
    "minimize"sv,
    "request_user_attention"sv,
    "set_always_on_bottom"sv,
    "set_always_on_top"sv,
    "set_background_color"sv,
    "set_badge_count"sv,
    "set_badge_label"sv,
    "set_closable"sv,
    "set_content_protected"sv,
    "set_cursor_grab"sv,
    "set_cursor_icon"sv,
    "set_cursor_position"sv,
    "set_cursor_visible"sv,
    "set_decorations"sv,
    "set_effects"sv,
    "set_enabled"sv,
    "set_focus"sv,
    "set_focusable"sv,
    "set_fullscreen"sv,
    "set_icon"sv,
    "set_ignore_cursor_events"sv,
    "set_max_size"sv,
    "set_maximizable"sv,
    "set_min_size"sv,
    "set_minimizable"sv,
    "set_overlay_icon"sv,
    "set_position"sv,
    "set_progress_bar"sv,
    "set_resizable"sv,
    "set_shadow"sv,
    "set_simple_fullscreen"sv,
    "set_size"sv,
    "set_size_constraints"sv,
    "set_skip_taskbar"sv,
    "set_theme"sv,
    "set_title"sv,
    "set_title_bar_style"sv,
    "set_visible_on_all_workspaces"sv,
    "show"sv,
    "start_dragging"sv,
    "start_resize_dragging"sv,
    "toggle_maximize"sv,
    "unmaximize"sv,
    "unminimize"sv,
};

constexpr std::array kDialogGranted = {"message"sv, "open"sv, "save"sv};
// The dialog's default set allows its three commands and asking (through message).
constexpr std::array kDialogDefaultSet = {"allow-message"sv, "allow-save"sv, "allow-open"sv, "allow-ask"sv};
// Asking and confirming are message dialogs of their own kind.
constexpr std::array kDialogKinds = {CommandKind{"ask", "message"}, CommandKind{"confirm", "message"}};

constexpr std::array kProcessGranted = {"exit"sv, "restart"sv};

// An empty span for facilities that withhold no commands.
constexpr std::span<const std::string_view> kNone;

// This order is the order of the catalogue entries after "core". Only dialog supplies its own
// default set and kinds.
constexpr std::array kFacilities = {
    FacilityCommands{"core:app", kAppGranted, kAppWithheld},
    FacilityCommands{"core:event", kEventGranted, kNone},
    FacilityCommands{"core:image", kImageGranted, kNone},
    FacilityCommands{"core:menu", kMenuGranted, kNone},
    FacilityCommands{"core:path", kPathGranted, kNone},
    FacilityCommands{"core:resources", kResourcesGranted, kNone},
    FacilityCommands{"core:tray", kTrayGranted, kNone},
    FacilityCommands{"core:webview", kWebviewGranted, kWebviewWithheld},
    FacilityCommands{"core:window", kWindowGranted, kWindowWithheld},
    FacilityCommands{"dialog", kDialogGranted, kNone, kDialogDefaultSet, kDialogKinds},
    FacilityCommands{"process", kProcessGranted, kNone},
};

// The "core" entry's default set: the nine core default sets, in this order.
constexpr std::array kCoreDefaultSets = {
    "core:path:default"sv,      "core:event:default"sv, "core:window:default"sv,
    "core:webview:default"sv,   "core:app:default"sv,   "core:image:default"sv,
    "core:resources:default"sv, "core:menu:default"sv,  "core:tray:default"sv,
};

// What the window "main" is granted: these sets, by "<facility key>:<identifier>".
constexpr std::array kGrant = {"core:default"sv, "dialog:default"sv, "process:default"sv};

// The identifier of every default set; resolve recognises a default-set reference by comparing
// against it.
constexpr std::string_view kDefaultSet = "default";

// "set_size" -> "set-size".
std::string permission_suffix(std::string_view command) {
  // Only underscores change; every other character is kept.
  std::string suffix(command);
  std::replace(suffix.begin(), suffix.end(), '_', '-');
  return suffix;
}

shell::Permission allow_permission(std::string_view id_suffix, std::string_view command) {
  // Example: allow_permission("ask", "message") gives the identifier "allow-ask", allowing
  // "message" and denying nothing.
  return {"allow-" + std::string(id_suffix), {std::string(command)}, {}};
}

shell::Permission deny_permission(std::string_view id_suffix, std::string_view command) {
  // Mirror of allow_permission: the command goes into the deny list only.
  return {"deny-" + std::string(id_suffix), {}, {std::string(command)}};
}

// Builds one catalogue entry. For example, core:event gets a default set of allow-emit,
// allow-emit-to, allow-listen and allow-unlisten, and eight permissions: an allow and a deny for
// each of its four commands.
shell::FacilityPermissions facility_entry(const FacilityCommands& facility) {
  shell::FacilityPermissions entry;
  entry.default_set.identifier = std::string(kDefaultSet);
  // An explicit default set takes precedence. Dialog's lists allow-ask, which names a kind rather
  // than a command.
  if (!facility.default_set.empty()) {
    entry.default_set.permissions.assign(facility.default_set.begin(), facility.default_set.end());
  } else {
    for (std::string_view command : facility.granted) {
      entry.default_set.permissions.push_back("allow-" + permission_suffix(command));
    }
  }
  // Kind permissions act on their underlying command, so dialog gets allow-ask and deny-ask, both
  // on "message".
  for (const CommandKind& kind : facility.kinds) {
    entry.permissions.push_back(allow_permission(kind.kind, kind.command));
    entry.permissions.push_back(deny_permission(kind.kind, kind.command));
  }
  // Granted and withheld commands get the same permissions; the split matters only for the derived
  // default set.
  for (auto commands : {facility.granted, facility.withheld}) {
    for (std::string_view command : commands) {
      entry.permissions.push_back(allow_permission(permission_suffix(command), command));
      entry.permissions.push_back(deny_permission(permission_suffix(command), command));
    }
  }
  // The entry ends in identifier order, not insertion order. Dialog's ten permissions run
  // allow-ask, allow-confirm, allow-message, allow-open, allow-save, then the five deny- ones.
  std::sort(entry.permissions.begin(), entry.permissions.end(),
            [](const shell::Permission& a, const shell::Permission& b) { return a.identifier < b.identifier; });
  return entry;
}

// Commands are kept by full name; the sets store a command reached through more than one set only
// once.
struct GrantedCommands {
  std::set<std::string> allowed;  // full names
  std::set<std::string> denied;
};

// Adds what a set or permission reference allows and denies. A reference is
// "<facility key>:<identifier>" from outside a facility, or a bare identifier
// inside the facility `within`.
common::Status resolve(const shell::PermissionCatalogue& catalogue, std::string_view reference, std::string_view within,
                       GrantedCommands& out, int depth = 0) {
  // Recursion stops past depth 8, so a default set that names itself fails instead of looping.
  if (depth > 8) return common::failf("permission {} nests too deeply", reference);
  std::string_view facility_key = within;
  std::string_view identifier = reference;
  // The split is at the last colon because facility keys contain colons: "core:path:default" gives
  // the key "core:path" and the identifier "default". A bare "allow-emit" has no colon and keeps
  // `within` as its key.
  if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    facility_key = reference.substr(0, colon);
    identifier = reference.substr(colon + 1);
  }
  const shell::FacilityPermissions* facility = catalogue.find(facility_key);
  // Fails on a facility key the catalogue lacks.
  if (facility == nullptr) return common::failf("unknown permission {}", reference);
  // A default set expands to its members, each resolved with this facility as `within`. For
  // example, "core:default" at depth 0 reaches "core:path:default" at depth 1 and "allow-basename"
  // at depth 2.
  if (identifier == facility->default_set.identifier) {
    for (const std::string& member : facility->default_set.permissions) {
      ZELKOR_TRY(resolve(catalogue, member, facility_key, out, depth + 1));
    }
    return {};
  }
  auto found = std::find_if(facility->permissions.begin(), facility->permissions.end(),
                            [&](const shell::Permission& p) { return p.identifier == identifier; });
  if (found == facility->permissions.end()) return common::failf("unknown permission {}", reference);
  // Commands are stored under the name shell::facility_command_name builds from the facility key,
  // not under the bare command.
  for (const std::string& command : found->allow)
    out.allowed.insert(shell::facility_command_name(facility_key, command));
  for (const std::string& command : found->deny) out.denied.insert(shell::facility_command_name(facility_key, command));
  return {};
}

common::Result<GrantedCommands> resolve_grant(const shell::PermissionCatalogue& catalogue) {
  GrantedCommands granted;
  // Every grant reference contains a colon, so the empty `within` is never used. The default sets
  // here contain only allow- permissions, so denied stays empty.
  for (std::string_view set : kGrant) ZELKOR_TRY(resolve(catalogue, set, {}, granted));
  return granted;
}

// One entry per name for the local page and the window "main"; the pattern is
// compiled once per entry.
common::Result<shell::CommandTable> command_table(const std::set<std::string>& names) {
  shell::CommandTable table;
  for (const std::string& name : names) {
    shell::AllowedCommand entry;
    entry.origin = shell::OriginRule::local;
    // The window pattern is compiled once per name; a compile failure aborts the whole table.
    entry.windows.push_back(ZELKOR_TRY(shell::GlobPattern::compile(kMainWindow)));
    // The names come from a set, so emplace never meets an existing key.
    table.emplace(name, std::vector<shell::AllowedCommand>{std::move(entry)});
  }
  return table;
}

}  // namespace

std::span<const FacilityCommands> facility_commands() { return kFacilities; }

shell::PermissionCatalogue build_permission_catalogue() {
  shell::PermissionCatalogue catalogue;
  // The "core" entry has no permissions of its own, only a default set that names the nine core
  // default sets by full key. Those keys resolve only because the same catalogue holds those
  // facilities.
  shell::FacilityPermissions core;
  core.default_set.identifier = std::string(kDefaultSet);
  core.default_set.permissions.assign(kCoreDefaultSets.begin(), kCoreDefaultSets.end());
  catalogue.entries.emplace_back("core", std::move(core));
  for (const FacilityCommands& facility : kFacilities) {
    // Adds the eleven facilities after "core", giving twelve entries.
    catalogue.entries.emplace_back(std::string(facility.key), facility_entry(facility));
  }
  return catalogue;
}

common::Result<shell::CommandTable> build_allowed_commands(const shell::PermissionCatalogue& catalogue) {
  // Only the allowed commands make up this table; the denied ones are dropped.
  GrantedCommands granted = ZELKOR_TRY(resolve_grant(catalogue));
  return command_table(granted.allowed);
}

common::Result<shell::PagePermissions> build_page_permissions() {
  shell::PagePermissions permissions;
  // The catalogue is stored first and resolved from the stored copy, so both tables match what the
  // page's catalogue holds.
  permissions.catalogue = build_permission_catalogue();
  GrantedCommands granted = ZELKOR_TRY(resolve_grant(permissions.catalogue));
  permissions.allowed = ZELKOR_TRY(command_table(granted.allowed));
  // Built the same way as the allowed table; with this grant it has no entries.
  permissions.denied = ZELKOR_TRY(command_table(granted.denied));
  permissions.check_own_commands = false;
  return permissions;
}

}  // namespace zelkor::launcher
