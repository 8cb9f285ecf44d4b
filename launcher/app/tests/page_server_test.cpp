// Where the window's page comes from. This file is compiled twice: for the
// build at hand and for the other kind (ZELKOR_DEV_PAGE_SERVER on or off), so
// the development build's configuration is tested without a dev server.
#include <gtest/gtest.h>

#include "zelkor/launcher/context.h"
#include "zelkor/launcher/page_assets.h"
#include "zelkor/test_support/test.h"

namespace zelkor::launcher {
namespace {

#if ZELKOR_DEV_PAGE_SERVER
#define ZELKOR_BUILD_KIND DevelopmentBuild
#else
#define ZELKOR_BUILD_KIND ShippedBuild
#endif

TEST(ZELKOR_BUILD_KIND, TheWindowOpensItsPageFromTheRightOrigin) {
  auto context = build_context(page_assets());
  ASSERT_OK(context);
  const shell::ShellConfig& config = context->config;
  ASSERT_EQ(config.windows.size(), 1u);
  EXPECT_EQ(config.dev_url, "http://localhost:1420/");
  // The window's page stays the table's index.html either way; only where
  // the shell takes it from differs.
  EXPECT_EQ(config.windows[0].url.kind, shell::WindowUrl::Kind::app);
  EXPECT_EQ(config.windows[0].url.value, "index.html");
#if ZELKOR_DEV_PAGE_SERVER
  EXPECT_TRUE(config.dev_page_server);
  EXPECT_EQ(shell::page_origin(config), "http://localhost:1420");
  EXPECT_EQ(shell::start_url(config, config.windows[0]), "http://localhost:1420/index.html");
#else
  EXPECT_FALSE(config.dev_page_server);
  EXPECT_EQ(shell::page_origin(config), "zelkor://localhost");
  EXPECT_EQ(shell::start_url(config, config.windows[0]), "zelkor://localhost/index.html");
#endif
  // The permission set is the same: its local rule covers the page's own
  // origin, whichever that is.
  EXPECT_EQ(context->permissions.allowed.size(), 97u);
}

}  // namespace
}  // namespace zelkor::launcher
