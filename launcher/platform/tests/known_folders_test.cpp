/*
 * Checks that both known-folder resolvers prefer an absolute XDG variable, fall back to HOME
 * joined with a fixed suffix, and otherwise fail with "unknown path". One case table drives both,
 * each case setting the variable and HOME for its own scope.
 */
#include "zelkor/platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"

namespace zelkor::platform {
namespace {

using test_support::ScopedEnv;

struct FolderCase {
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // none: "unknown path"
};

void expect_folder(common::Result<fs::path> (*resolve)(), const char* variable, const std::string& home_suffix) {
  // Empty or relative XDG values are skipped: "relative/dir" with HOME "/home/p" gives
  // "/home/p/.config" for roaming data, while an empty HOME counts as no HOME.
  const FolderCase cases[] = {
      {"/xdg/dir", "/home/p", "/xdg/dir"},
      {"/xdg/dir", std::nullopt, "/xdg/dir"},
      {std::nullopt, "/home/p", "/home/p/" + home_suffix},
      {"", "/home/p", "/home/p/" + home_suffix},
      {"relative/dir", "/home/p", "/home/p/" + home_suffix},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative/dir", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << variable << "=" << c.xdg.value_or("(unset)")
                                    << " HOME=" << c.home.value_or("(unset)"));
    // A nullopt value stands for an unset variable, as the trace prints.
    ScopedEnv xdg(variable, c.xdg);
    ScopedEnv home("HOME", c.home);
    auto folder = resolve();
    if (c.expected) {
      ASSERT_OK(folder);
      EXPECT_EQ(*folder, fs::path(*c.expected));
    } else {
      // The path is streamed only when the assertion fails, so a value exists then.
      ASSERT_FALSE(folder.has_value()) << *folder;
      EXPECT_EQ(folder.error().message(), "unknown path");
    }
  }
}

TEST(KnownFolders, RoamingAppDataFollowsXdgConfigHomeThenHome) {
  expect_folder(roaming_app_data, "XDG_CONFIG_HOME", ".config");
}

TEST(KnownFolders, LocalAppDataFollowsXdgDataHomeThenHome) {
  expect_folder(local_app_data, "XDG_DATA_HOME", ".local/share");
}

}  // namespace
}  // namespace zelkor::platform
