/*
 * Builds the shell's application context for the launcher: a fixed configuration with one main
 * window, the embedded page assets, package information, the page's permission set and a window
 * icon computed at compile time. build_context fills a ShellConfig first and moves it into the
 * AppContext only after every fallible step has succeeded. Any failure from URL normalisation,
 * version parsing or permission building is returned at once, and the partly built values are
 * dropped.
 */
#include "zelkor/launcher/context.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "zelkor/common/http.h"
#include "zelkor/launcher/permissions.h"

namespace zelkor::launcher {

namespace {

// Four bytes per pixel, in R, G, B, A order, row after row.
constexpr std::size_t kIconBytes = std::size_t{kIconSize} * kIconSize * 4;

// In doubled coordinates the pixel centre (x + 0.5, y + 0.5) is (2x + 1, 2y + 1)
// and the disc's centre (128, 128) is (256, 256), so the test stays in integers.
constexpr bool in_disc(std::uint32_t x, std::uint32_t y) {
  // Worked case with a 256-pixel icon: pixel (127, 127) gives dx = dy = 255 - 256 = -1, one
  // half-pixel step from the centre, so it falls inside for any positive radius.
  const std::int64_t dx = std::int64_t{2} * x + 1 - std::int64_t{kIconSize};
  const std::int64_t dy = std::int64_t{2} * y + 1 - std::int64_t{kIconSize};
  const std::int64_t r = std::int64_t{2} * kIconDiscRadius;
  return dx * dx + dy * dy <= r * r;
}

constexpr std::array<unsigned char, kIconBytes> make_icon() {
  std::array<unsigned char, kIconBytes> rgba{};
  std::size_t i = 0;
  // Rows run top to bottom and pixels left to right, and i advances four bytes per pixel, so after
  // the last pixel it equals kIconBytes.
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      const unsigned char value = in_disc(x, y) ? kIconSilver : 0;
      rgba[i++] = value;
      rgba[i++] = value;
      rgba[i++] = value;
      // Alpha is 255 for every pixel, so a pixel outside the disc is opaque with all three colour
      // channels 0.
      rgba[i++] = 255;
    }
  }
  return rgba;
}

// Evaluated at compile time, so the pixels sit in static storage and nothing is computed at
// start-up.
alignas(16) constexpr std::array<unsigned char, kIconBytes> kIconPixels = make_icon();

shell::WindowConfig main_window() {
  return shell::WindowConfig{
      .label = std::string(kMainWindow),
      .create = true,
      .url = {.kind = shell::WindowUrl::Kind::app, .value = "index.html"},
      .title = std::string(kProductName),
      .width = 1100,
      .height = 720,
      .x = std::nullopt,
      .y = std::nullopt,
      .center = false,
      .min_width = std::nullopt,
      .min_height = std::nullopt,
      .max_width = std::nullopt,
      .max_height = std::nullopt,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .decorations = true,
      .shadow = true,
      .visible = true,
      .focus = true,
      .focusable = true,
      .fullscreen = false,
      .maximized = false,
      .transparent = false,
      .always_on_top = false,
      .always_on_bottom = false,
      .skip_taskbar = false,
      .content_protected = false,
      .theme = std::nullopt,
      .drag_drop_enabled = true,
      .zoom_hotkeys_enabled = false,
      .use_https_scheme = false,
      .devtools = std::nullopt,
      .general_autofill_enabled = true,
  };
}

}  // namespace

// The size is always kIconSize square, which matches the byte count of kIconPixels.
shell::Icon default_window_icon() { return {.rgba = kIconPixels, .width = kIconSize, .height = kIconSize}; }

common::Result<shell::AppContext> build_context(shell::EmbeddedAssets assets) {
  shell::ShellConfig config;
  // 1. Names and version.
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.schema = std::nullopt;
  config.main_binary_name = std::nullopt;
  // 2. The one window.
  config.windows.push_back(main_window());
  // 3. Build settings.
  config.dev_url = ZELKOR_TRY(common::http::normal_url(kDevServerUrl));
  config.dev_page_server = kDevPageServer;
  // generic_string keeps forward slashes on every platform.
  config.frontend_dist = std::filesystem::path("../dist").generic_string();
  config.before_dev_command = std::nullopt;
  config.before_build_command = std::nullopt;
  config.before_bundle_command = std::nullopt;
  // 4. Bundle, security and facility settings: no policy, no frozen
  // prototypes, no extra headers, capabilities, file scope, isolation or tray.
  config.bundle_icons = {"icons/icon.ico"};
  config.csp = std::nullopt;
  config.dev_csp = std::nullopt;
  config.freeze_prototype = false;
  config.headers.clear();
  config.capabilities.clear();
  config.asset_scope.clear();
  config.isolation = false;
  config.tray_icon = false;
  config.facility_settings.clear();

  // kVersion is used twice: as plain text in the config, and parsed as a semantic version for the
  // package information below. Text that does not parse fails the whole build, as does a failure
  // to build the permissions.
  shell::AppContext context;
  // 5. The page, taken over whole.
  context.assets = std::move(assets);
  // 6. Package information.
  context.package = shell::PackageInfo{
      .name = std::string(kProductName),
      .version = ZELKOR_TRY(shell::parse_semantic_version(kVersion)),
      .authors = "Zelkor",
      .description = "Zelkor desktop launcher",
      .package_name = "zelkor-launcher",
  };
  // 7, 8. The permission set.
  context.permissions = ZELKOR_TRY(build_page_permissions());
  // 9. The rest of the context.
  context.config = std::move(config);
  context.app_icon = std::nullopt;
  // Each call fills the icon from the compile-time pixel table.
  context.default_window_icon = default_window_icon();
  context.global_script = std::nullopt;
  return context;
}

}  // namespace zelkor::launcher
