// The configuration that a program hands to the shell: its settings, package
// information, icons, embedded page and the page's permission set. Everything
// here is a plain record built once at start; the shell only reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkor/common/error.h"

namespace zelkor::shell {

// ---------------------------------------------------------------------------
// Package information

// A semantic version (semver.org 2.0.0).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the "-", empty when none
  std::string build;  // build metadata without the "+", empty when none

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; numbers without leading zeros.
common::Result<SemanticVersion> parse_semantic_version(std::string_view text);
// The version as text, the inverse of parse_semantic_version.
std::string to_string(const SemanticVersion& version);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// ---------------------------------------------------------------------------
// Icons

// A view of 8-bit RGBA pixels, rows from the top, width * height * 4 bytes.
// The pixels are not copied: they live in the program's read-only data (or
// elsewhere, as long as the icon is in use).
struct Icon {
  std::span<const unsigned char> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---------------------------------------------------------------------------
// Windows

enum class Theme { light, dark };

// The page a window opens: a page of the embedded asset table ("index.html"
// is the key "/index.html"), or an external address.
struct WindowUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value = "index.html";
};

// One window, by the keys of its configuration. An optional that holds
// nothing leaves the setting to the toolkit. Sizes and positions are logical
// pixels; the toolkit scales them by the display's scale factor.
struct WindowConfig {
  std::string label = "main";
  bool create = true;  // the shell creates the window itself at start
  WindowUrl url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<Theme> theme;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  bool general_autofill_enabled = true;
};

// ---------------------------------------------------------------------------
// The shell's configuration

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; names the application data folder
  std::optional<std::string> schema;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;

  // Security.
  std::optional<std::string> csp;      // none: pages are served without a policy
  std::optional<std::string> dev_csp;  // none
  bool freeze_prototype = false;
  std::map<std::string, std::string> headers;  // additional response headers
  std::vector<std::string> capabilities;
  std::vector<std::string> asset_scope;  // file-system scope of the page
  bool isolation = false;                // no intermediate isolation frame
  bool tray_icon = false;

  // Build.
  std::string dev_url;  // the development server, e.g. "http://localhost:1420/"
  // On in development builds only: the windows' application pages come from
  // the development server instead of the asset table, and its origin is
  // then the page's own origin.
  bool dev_page_server = false;
  std::string frontend_dist;  // where the build takes the page's files from
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;

  // Bundle.
  std::vector<std::string> bundle_icons;

  // Settings handed to each facility, by facility name.
  std::map<std::string, nlohmann::json> facility_settings;
};

// The URI scheme and origin the embedded page is served from.
inline constexpr std::string_view kScheme = "zelkor";
inline constexpr std::string_view kLocalOrigin = "zelkor://localhost";

// The origin of the page the shell hosts: kLocalOrigin, or in a development
// build the development server's origin ("http://localhost:1420").
std::string page_origin(const ShellConfig& config);
// The address a window opens: its application page on the page's origin
// ("zelkor://localhost/index.html"), or its external address.
std::string start_url(const ShellConfig& config, const WindowConfig& window);
// True when `uri` is on `origin`: the origin alone, or followed by "/", "?" or "#".
bool is_on_origin(std::string_view uri, std::string_view origin);

// ---------------------------------------------------------------------------
// Embedded assets

// One file of the page: its request path (beginning with "/") and its bytes
// as stored, brotli-compressed. Both stay in the program's read-only data.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> stored;
};

// The page's files. `entries` refers to a constant table; nothing of it is
// copied. Each lookup decompresses anew (no decompressed copy is kept).
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> entries;
  // Content-security-policy hash sources of the scripts ("'sha256-...'").
  std::vector<std::string> script_hashes;
  // Hash sources of inline scripts, by page key.
  std::map<std::string, std::vector<std::string>> inline_hashes;

  // The file for an exact key, decompressed into a new buffer; nothing for an
  // unknown key or stored bytes that do not decompress.
  std::optional<std::vector<unsigned char>> lookup(std::string_view key) const;
  // True when the table holds the key (without decompressing).
  bool contains(std::string_view key) const;
};

// ---------------------------------------------------------------------------
// Page permissions

// A shell-style glob over a whole text: "*" any run of characters, "?" one
// character, "[abc]" / "[a-z]" / "[!abc]" a class, "\" escapes the next one.
class GlobPattern {
 public:
  // Fails for an unclosed class or a trailing "\".
  static common::Result<GlobPattern> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

// Where a request must come from for an entry to match.
enum class OriginRule {
  local,   // a page the shell serves itself from the asset table
  remote,  // a page of any other origin
};

struct AllowedCommand {
  OriginRule origin = OriginRule::local;
  std::vector<GlobPattern> windows;   // labels of the windows that may send it
  std::vector<GlobPattern> webviews;  // labels of the web views that may send it
  std::optional<std::size_t> scope;   // key into PagePermissions::command_scopes
};

// The allow and deny values of one scope.
struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// A facility's default set, or any named set of permissions.
struct PermissionSetEntry {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct FacilityPermissions {
  PermissionSetEntry default_set;
  std::vector<Permission> permissions;  // in identifier order
};

// Every facility's permissions by facility key ("core", "core:app", ...,
// "dialog", "process"), in the order they were added. It describes; only the
// command tables of PagePermissions decide.
struct PermissionCatalogue {
  std::vector<std::pair<std::string, FacilityPermissions>> entries;

  // The entry of a facility key, or null.
  const FacilityPermissions* find(std::string_view key) const;
};

using CommandTable = std::map<std::string, std::vector<AllowedCommand>, std::less<>>;

struct PagePermissions {
  CommandTable allowed;  // by full command name
  CommandTable denied;
  std::map<std::size_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;  // by facility key
  // When off, the program's own commands from the local page are not looked up.
  bool check_own_commands = false;
  PermissionCatalogue catalogue;
};

// The prefix of facility command names: "plugin:<facility>|<command>".
inline constexpr std::string_view kFacilityCommandPrefix = "plugin:";

// The full name of a facility command from its catalogue key and the
// command's name: "core:window" and "set_size" give "plugin:window|set_size".
std::string facility_command_name(std::string_view facility_key, std::string_view command);
// True when a command name has the facility form.
bool is_facility_command(std::string_view full_name);

// Decides one command request of a page. Facility commands, and the program's
// own commands when they are checked (always for a page of another origin),
// pass only when no denied entry and some allowed entry matches the origin and
// the window's label. Refused with "Command {full_name} not allowed by ACL".
common::Status check_command(const PagePermissions& permissions, std::string_view full_name,
                             std::string_view window_label, bool local_origin, bool is_facility_command);

// ---------------------------------------------------------------------------
// The whole context

struct AppContext {
  ShellConfig config;
  PackageInfo package;
  std::optional<Icon> app_icon;             // separate from the window icon
  std::optional<Icon> default_window_icon;  // of every window that names none
  PagePermissions permissions;
  EmbeddedAssets assets;
  // A script the shell would put into every page's global scope; none.
  std::optional<std::string> global_script;
};

}  // namespace zelkor::shell
