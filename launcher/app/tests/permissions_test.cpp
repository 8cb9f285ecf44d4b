// The page's permission set, checked through the shell's own check.
#include "zelkor/launcher/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "permissions_internal.h"
#include "zelkor/test_support/test.h"

namespace zelkor::launcher {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// EXPECT_OK only records a failure, so value() is still reached afterwards.
shell::PagePermissions permissions() {
  auto built = build_page_permissions();
  EXPECT_OK(built);
  return std::move(built).value();
}

// By default the check runs as window "main" on the local origin. is_facility_command tells the
// check which kind of name it is given.
common::Status check(const shell::PagePermissions& set, const std::string& name, std::string_view label = "main",
                     bool local = true) {
  return shell::check_command(set, name, label, local, shell::is_facility_command(name));
}

// The grant, as the page's window must receive it: facility short name and commands.
const std::vector<std::pair<std::string, std::vector<std::string>>> kGrant = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// Each pair expands to "plugin:<facility>|<command>", for example "plugin:dialog|open". The list
// is sorted to match the table's key order.
std::vector<std::string> granted_names() {
  std::vector<std::string> names;
  for (const auto& [facility, commands] : kGrant) {
    for (const std::string& command : commands) names.push_back("plugin:" + facility + "|" + command);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The launcher's own commands, which never appear in the tables.
const std::vector<std::string> kOwnCommands = {"get_api_base", "get_install_dir", "set_install_dir", "get_session",
                                               "login",        "register",        "forgot_password", "logout",
                                               "play_game",    "update_game",     "repair_game",     "pause_patch",
                                               "resume_patch", "cancel_patch"};

TEST(PagePermissions, AllowsExactlyTheGrantForTheLocalMainWindow) {
  const shell::PagePermissions set = permissions();
  std::vector<std::string> names;
  // Each allowed name must carry exactly one entry: local origin only, the window pattern "main",
  // no webview restriction and no scope.
  for (const auto& [name, entries] : set.allowed) {
    names.push_back(name);
    SCOPED_TRACE(name);
    ASSERT_EQ(entries.size(), 1u);
    const shell::AllowedCommand& entry = entries[0];
    EXPECT_EQ(entry.origin, shell::OriginRule::local);
    ASSERT_EQ(entry.windows.size(), 1u);
    EXPECT_EQ(entry.windows[0].pattern(), "main");
    EXPECT_TRUE(entry.webviews.empty());
    EXPECT_FALSE(entry.scope);
  }
  // 8 app + 3 dialog + 4 event + 5 image + 22 menu + 8 path + 2 process + 1 resources + 12 tray +
  // 4 webview + 28 window = 97.
  EXPECT_EQ(names.size(), 97u);
  EXPECT_THAT(names, ElementsAreArray(granted_names()));
  EXPECT_TRUE(set.denied.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  EXPECT_TRUE(set.global_scopes.empty());
  EXPECT_FALSE(set.check_own_commands);
}

TEST(PagePermissions, CatalogueKeysAndDefaultSets) {
  const shell::PermissionCatalogue catalogue = build_permission_catalogue();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : catalogue.entries) keys.push_back(key);
  // The keys are in sorted order, so core:window is at index 9 and dialog at index 10, which the
  // default-set test relies on.
  EXPECT_THAT(keys, ElementsAre("core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                "core:resources", "core:tray", "core:webview", "core:window", "dialog", "process"));

  const shell::FacilityPermissions* core = catalogue.find("core");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->default_set.identifier, "default");
  // The core default set only names other sets by their full keys, and core has no permissions of
  // its own.
  EXPECT_THAT(core->default_set.permissions,
              ElementsAre("core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                          "core:tray:default"));
  EXPECT_TRUE(core->permissions.empty());

  const shell::FacilityPermissions* dialog = catalogue.find("dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_THAT(dialog->default_set.permissions, ElementsAre("allow-message", "allow-save", "allow-open", "allow-ask"));

  const shell::FacilityPermissions* window = catalogue.find("core:window");
  ASSERT_NE(window, nullptr);
  // 28 entries, the same as the 28 window commands in the grant.
  EXPECT_EQ(window->default_set.permissions.size(), 28u);
  EXPECT_THAT(window->default_set.permissions, testing::Contains("allow-internal-toggle-maximize"));
  EXPECT_THAT(window->default_set.permissions, testing::Not(testing::Contains("allow-set-size")));
  for (const auto& [key, entry] : catalogue.entries) {
    SCOPED_TRACE(key);
    EXPECT_EQ(entry.default_set.identifier, "default");
    if (key == "core") continue;
    for (const std::string& id : entry.default_set.permissions) EXPECT_TRUE(id.starts_with("allow-")) << id;
  }
}

// Every granted or withheld command has allow-<cmd> and deny-<cmd> with underscores turned into
// hyphens, so set_icon_as_template gives allow-set-icon-as-template. Each permission names only
// that one command.
TEST(PagePermissions, EveryCommandHasAllowAndDenyPermissionsInIdentifierOrder) {
  const shell::PermissionCatalogue catalogue = build_permission_catalogue();
  std::size_t granted = 0, withheld = 0;
  for (const FacilityCommands& facility : facility_commands()) {
    SCOPED_TRACE(std::string(facility.key));
    granted += facility.granted.size();
    withheld += facility.withheld.size();
    const shell::FacilityPermissions* entry = catalogue.find(facility.key);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(std::is_sorted(entry->permissions.begin(), entry->permissions.end(),
                               [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
    auto find = [&](const std::string& id) -> const shell::Permission* {
      for (const shell::Permission& p : entry->permissions)
        if (p.identifier == id) return &p;
      return nullptr;
    };
    std::size_t commands = 0;
    for (auto list : {facility.granted, facility.withheld}) {
      for (std::string_view command : list) {
        ++commands;
        std::string suffix(command);
        std::replace(suffix.begin(), suffix.end(), '_', '-');
        const shell::Permission* allow = find("allow-" + suffix);
        const shell::Permission* deny = find("deny-" + suffix);
        ASSERT_NE(allow, nullptr) << command;
        ASSERT_NE(deny, nullptr) << command;
        EXPECT_THAT(allow->allow, ElementsAre(std::string(command)));
        EXPECT_TRUE(allow->deny.empty());
        EXPECT_TRUE(deny->allow.empty());
        EXPECT_THAT(deny->deny, ElementsAre(std::string(command)));
      }
    }
    // Dialog has four extra permissions, allow and deny for both ask and confirm, and each of them
    // names the message command.
    const std::size_t extra = facility.key == "dialog" ? 4 : 0;  // ask and confirm
    EXPECT_EQ(entry->permissions.size(), 2 * commands + extra);
    if (facility.key == "dialog") {
      for (const std::string kind : {"ask", "confirm"}) {
        ASSERT_NE(find("allow-" + kind), nullptr);
        EXPECT_THAT(find("allow-" + kind)->allow, ElementsAre("message"));
        EXPECT_THAT(find("deny-" + kind)->deny, ElementsAre("message"));
      }
    }
  }
  // 97 granted commands, the same as the allowed table's size, and 71 withheld.
  EXPECT_EQ(granted, 97u);
  EXPECT_EQ(withheld, 71u);
}

// The table is whatever the default sets allow, not a list of its own.
TEST(PagePermissions, AllowedTableFollowsTheDefaultSets) {
  shell::PermissionCatalogue catalogue = build_permission_catalogue();
  // Index 10 is dialog by the sorted key order. The ASSERT stops the test before a wrong facility
  // is edited.
  auto& dialog_set = catalogue.entries[10].second.default_set.permissions;
  ASSERT_EQ(catalogue.entries[10].first, "dialog");
  dialog_set.erase(std::remove(dialog_set.begin(), dialog_set.end(), "allow-open"), dialog_set.end());
  auto& window_set = catalogue.entries[9].second.default_set.permissions;
  ASSERT_EQ(catalogue.entries[9].first, "core:window");
  window_set.push_back("allow-set-size");

  auto table = build_allowed_commands(catalogue);
  ASSERT_OK(table);
  EXPECT_FALSE(table->contains("plugin:dialog|open"));
  EXPECT_TRUE(table->contains("plugin:dialog|message"));  // still allowed through allow-message and allow-ask
  EXPECT_TRUE(table->contains("plugin:window|set_size"));
  // Dropping open and adding set_size leaves the count at 97 - 1 + 1 = 97.
  EXPECT_EQ(table->size(), 97u);

  window_set.push_back("allow-no-such-command");
  auto broken = build_allowed_commands(catalogue);
  // One unknown identifier fails the whole build, and the error names that identifier.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "unknown permission allow-no-such-command");
}

TEST(PagePermissions, CheckOfTheLocalPage) {
  const shell::PagePermissions set = permissions();
  struct Case {
    std::string name;
    std::string label;
    bool allowed;
  };
  // Names are matched exactly: a facility prefix in its catalogue form or a change of case is
  // refused.
  const std::vector<Case> cases = {
      // What the page uses: its folder picker and its patch-progress subscription.
      {"plugin:dialog|open", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:event|unlisten", "main", true},
      // Confirmation and question dialogs are message dialogs.
      {"plugin:dialog|message", "main", true},
      {"plugin:process|exit", "main", true},
      {"plugin:process|restart", "main", true},
      {"plugin:window|internal_toggle_maximize", "main", true},
      {"plugin:window|title", "main", true},
      // Every window setter and action is outside the grant.
      {"plugin:window|set_position", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:window|minimize", "main", false},
      {"plugin:window|maximize", "main", false},
      {"plugin:window|toggle_maximize", "main", false},
      {"plugin:window|close", "main", false},
      {"plugin:window|hide", "main", false},
      {"plugin:window|start_dragging", "main", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:webview|create_webview_window", "main", false},
      {"plugin:app|app_hide", "main", false},
      {"plugin:dialog|confirm", "main", false},  // not a command: confirm is a kind of message
      {"plugin:core:window|title", "main", false},
      {"plugin:window|Title", "main", false},
      // Only the window "main" holds the grant.
      {"plugin:dialog|open", "settings", false},
      {"plugin:event|listen", "Main", false},
      {"plugin:event|listen", "main2", false},
      {"plugin:event|listen", "", false},
      // The launcher's own commands are not looked up for the local page.
      {"update_game", "main", true},
      {"get_session", "settings", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.label);
    const common::Status status = check(set, c.name, c.label);
    if (c.allowed) {
      EXPECT_OK(status);
    } else {
      ASSERT_FALSE(status);
      // For example: "Command plugin:window|set_size not allowed by ACL".
      EXPECT_EQ(status.error().message(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(PagePermissions, AnotherOriginIsRefusedEveryCommand) {
  const shell::PagePermissions set = permissions();
  // The launcher's own commands are added too, so the origin rule is shown to refuse them as well,
  // even though they are never looked up in the tables.
  std::vector<std::string> names = granted_names();
  names.insert(names.end(), kOwnCommands.begin(), kOwnCommands.end());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Passing locally first shows that the refusal below comes from the origin alone.
    EXPECT_TRUE(check(set, name, "main", true));
    const common::Status remote = check(set, name, "main", false);
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().message(), "Command " + name + " not allowed by ACL");
  }
}

}  // namespace
}  // namespace zelkor::launcher
