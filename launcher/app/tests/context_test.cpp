// build_context: the compiled-in configuration and the default window icon.
#include "zelkor/launcher/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <tuple>

#include "zelkor/launcher/page_assets.h"
#include "zelkor/test_support/test.h"

namespace zelkor::launcher {
namespace {

shell::AppContext context() {
  auto built = build_context(page_assets());
  EXPECT_OK(built);
  return std::move(built).value();
}

// Pins every top-level shell setting at once: three identity strings are set, every optional
// command or policy is left unset, every list is empty except one bundle icon, and the dev URL and
// dist folder are fixed strings.
TEST(BuildContext, ShellConfiguration) {
  const shell::AppContext ctx = context();
  const shell::ShellConfig& config = ctx.config;
  EXPECT_EQ(config.product_name, "Zelkor Launcher");
  EXPECT_EQ(config.version, "0.0.1");
  EXPECT_EQ(config.identifier, "gg.zelkor.launcher");
  EXPECT_FALSE(config.schema);
  EXPECT_FALSE(config.main_binary_name);
  EXPECT_FALSE(config.csp);
  EXPECT_FALSE(config.dev_csp);
  EXPECT_FALSE(config.freeze_prototype);
  EXPECT_TRUE(config.headers.empty());
  EXPECT_TRUE(config.capabilities.empty());
  EXPECT_TRUE(config.asset_scope.empty());
  EXPECT_FALSE(config.isolation);
  EXPECT_FALSE(config.tray_icon);
  // The dev URL is set even though the window's own URL is app-relative; the shell decides from
  // its configuration whether pages come from here or from the embedded table.
  EXPECT_EQ(config.dev_url, "http://localhost:1420/");
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_FALSE(config.before_dev_command);
  EXPECT_FALSE(config.before_build_command);
  EXPECT_FALSE(config.before_bundle_command);
  EXPECT_THAT(config.bundle_icons, testing::ElementsAre("icons/icon.ico"));
  EXPECT_TRUE(config.facility_settings.empty());
}

TEST(BuildContext, TheMainWindow) {
  const shell::AppContext ctx = context();
  // ASSERT rather than EXPECT, so the test stops before windows[0] is read when the list is empty.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const shell::WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url.kind, shell::WindowUrl::Kind::app);
  EXPECT_EQ(w.url.value, "index.html");
  EXPECT_EQ(w.title, "Zelkor Launcher");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 720);
  // The system places the window; no size limits; no theme or devtools choice.
  for (const auto& absent : {w.x, w.y, w.min_width, w.min_height, w.max_width, w.max_height}) EXPECT_FALSE(absent);
  EXPECT_FALSE(w.theme);
  EXPECT_FALSE(w.devtools);
  // Each entry pairs the window's actual flag with its expected value, keyed by the setting's
  // camelCase name, so a failure message names the setting; std::map walks the keys in sorted
  // order, so failures are reported alphabetically.
  const std::map<std::string, std::pair<bool, bool>> flags = {
      {"center", {w.center, false}},
      {"resizable", {w.resizable, true}},
      {"maximizable", {w.maximizable, true}},
      {"minimizable", {w.minimizable, true}},
      {"closable", {w.closable, true}},
      {"decorations", {w.decorations, true}},
      {"shadow", {w.shadow, true}},
      {"visible", {w.visible, true}},
      {"focus", {w.focus, true}},
      {"focusable", {w.focusable, true}},
      {"fullscreen", {w.fullscreen, false}},
      {"maximized", {w.maximized, false}},
      {"transparent", {w.transparent, false}},
      {"alwaysOnTop", {w.always_on_top, false}},
      {"alwaysOnBottom", {w.always_on_bottom, false}},
      {"skipTaskbar", {w.skip_taskbar, false}},
      {"contentProtected", {w.content_protected, false}},
      {"dragDropEnabled", {w.drag_drop_enabled, true}},
      {"zoomHotkeysEnabled", {w.zoom_hotkeys_enabled, false}},
      {"useHttpsScheme", {w.use_https_scheme, false}},
      {"generalAutofillEnabled", {w.general_autofill_enabled, true}},
  };
  // The key is streamed into the failure message, because the two bools alone would not say which
  // flag differs.
  for (const auto& [key, value] : flags) EXPECT_EQ(value.first, value.second) << key;
}

TEST(BuildContext, PackageInformationAndTheRestOfTheContext) {
  const shell::AppContext ctx = context();
  EXPECT_EQ(ctx.package.name, "Zelkor Launcher");
  EXPECT_EQ(ctx.package.version, (shell::SemanticVersion{0, 0, 1, "", ""}));
  // The parsed package version and the config's version string must agree, so to_string of {0, 0,
  // 1, "", ""} has to give exactly "0.0.1", with no separators for the two empty strings.
  EXPECT_EQ(shell::to_string(ctx.package.version), ctx.config.version);
  EXPECT_EQ(ctx.package.authors, "Zelkor");
  EXPECT_EQ(ctx.package.description, "Zelkor desktop launcher");
  EXPECT_EQ(ctx.package.package_name, "zelkor-launcher");
  // The window title and the package name are the same string, so renaming the product changes
  // both.
  EXPECT_EQ(ctx.package.name, ctx.config.windows[0].title);

  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.global_script);
  ASSERT_TRUE(ctx.default_window_icon);
  // The icon and the page stay where the program keeps them.
  EXPECT_EQ(ctx.default_window_icon->rgba.data(), default_window_icon().rgba.data());
  EXPECT_EQ(ctx.assets.entries.data(), page_files().data());
  EXPECT_EQ(ctx.assets.script_hashes.size(), 1u);
  EXPECT_TRUE(ctx.assets.lookup("/index.html"));
  // 97 commands are allowed for the page, and the catalogue has 12 facility keys.
  EXPECT_EQ(ctx.permissions.allowed.size(), 97u);
  EXPECT_EQ(ctx.permissions.catalogue.entries.size(), 12u);
}

// The table passed in is used as given, and not replaced by the built-in page, so a one-entry
// table is enough to show that entries and hashes come through unchanged.
TEST(BuildContext, TakesTheAssetTableItIsGiven) {
  static constexpr unsigned char kEmpty[] = {0x3b};  // a brotli stream of no bytes
  static constexpr shell::EmbeddedAsset kTable[] = {{"/index.html", kEmpty}};
  shell::EmbeddedAssets assets;
  assets.entries = kTable;
  assets.script_hashes = {"'sha256-x'"};
  auto ctx = build_context(std::move(assets));
  ASSERT_OK(ctx);
  EXPECT_EQ(ctx->assets.entries.data(), kTable);
  EXPECT_THAT(ctx->assets.script_hashes, testing::ElementsAre("'sha256-x'"));
  auto page = ctx->assets.lookup("/index.html");
  ASSERT_TRUE(page);
  // lookup returns the decompressed bytes, so an empty stream gives a present but empty buffer,
  // which is different from a failed lookup.
  EXPECT_TRUE(page->empty());
}

// A pixel's colour: (red, green, blue, alpha).
std::array<unsigned char, 4> pixel(const shell::Icon& icon, std::uint32_t x, std::uint32_t y) {
  // Pixels are row-major RGBA. For (x=2, y=1) on a 256-wide icon, i = (1*256 + 2)*4 = 1032, and
  // bytes 1032 to 1035 are red, green, blue and alpha. std::size_t{y} widens the value before the
  // multiply.
  const std::size_t i = (std::size_t{y} * icon.width + x) * 4;
  return {icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2], icon.rgba[i + 3]};
}

// Both colours are fully opaque, so alpha never tells inside from outside.
constexpr std::array<unsigned char, 4> kBlack = {0, 0, 0, 255};
constexpr std::array<unsigned char, 4> kSilver = {192, 192, 192, 255};

TEST(DefaultWindowIcon, BlackSquareWithASilverDisc) {
  const shell::Icon icon = default_window_icon();
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  // 256 * 256 pixels * 4 bytes = 262144.
  ASSERT_EQ(icon.rgba.size(), 262144u);

  // Corners black, centre silver, and the edge of the disc along both axes
  // and a diagonal: a pixel is inside when its centre is within 88 of (128, 128).
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> cases = {
      {0, 0, false},     {255, 0, false},  {0, 255, false},  {255, 255, false}, {127, 127, true},
      {128, 128, true},  {127, 128, true}, {128, 127, true}, {215, 128, true},  // centre 87.5 from the disc's centre
      {216, 128, false},                                                        // 88.5
      {40, 127, true},   {39, 127, false}, {128, 40, true},  {128, 39, false},  {127, 215, true},
      {127, 216, false}, {189, 189, true},  // (61.5, 61.5) off the centre: 86.97
      {190, 190, false},                    // (62.5, 62.5): 88.39
  };
  // A pixel's centre is (x+0.5, y+0.5). For example, (40, 127) is 87.5 left of 128.0 and inside,
  // while (39, 127) is 88.5 left and outside.
  for (const auto& [x, y, inside] : cases) {
    EXPECT_EQ(pixel(icon, x, y), inside ? kSilver : kBlack) << x << "," << y;
  }

  // Only the two colours occur, the disc is symmetric about the image's
  // centre, and its area is that of a disc of radius 88.
  std::size_t silver = 0;
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      const auto colour = pixel(icon, x, y);
      ASSERT_TRUE(colour == kBlack || colour == kSilver) << x << "," << y;
      // These checks compare each pixel with its left-right mirror, its top-bottom mirror and its
      // transpose, which together cover every symmetry of the square's centred disc.
      ASSERT_EQ(colour, pixel(icon, 255 - x, y)) << x << "," << y;
      ASSERT_EQ(colour, pixel(icon, x, 255 - y)) << x << "," << y;
      ASSERT_EQ(colour, pixel(icon, y, x)) << x << "," << y;
      if (colour == kSilver) ++silver;
    }
  }
  // π·88² ≈ 24328 pixels. The tolerance of 2π·88 ≈ 553 pixels, about one circumference, allows for
  // the rasterised edge.
  EXPECT_NEAR(double(silver), 3.14159265358979 * 88 * 88, 2 * 3.1416 * 88);
}

}  // namespace
}  // namespace zelkor::launcher
