/*
 * Tests the launcher settings file: its default pretty text, how it reads in object or array form,
 * the fallbacks for files it cannot read, trimming of the API base, and how folder and write
 * failures are reported. SettingsTest sets XDG_DATA_HOME under a temp folder, so the default
 * install folder is found there. It also gives TestApp an explicit app-data folder, so
 * settings.json lands in a known place. Most tests write a file straight to disk, then call
 * load_settings, ensure_settings_file or set_install_dir and compare the file text byte for byte.
 */
#include "zelkor/commands/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "zelkor/common/files.h"
#include "zelkor/test_support/scratch.h"
#include "zelkor/test_support/test.h"
#include "zelkor/test_support/test_app.h"

namespace zelkor::commands {
namespace {

using test_support::ScopedEnv;

class SettingsTest : public testing::Test {
 protected:
  test_support::TempDir temp_;
  // The default install dir is taken from this variable, so it must be set before TestApp or any
  // defaults are used.
  ScopedEnv data_home_{"XDG_DATA_HOME", (temp_ / "local").string()};
  common::Runtime runtime_{common::Runtime::Options{1, 1}};
  test_support::TestApp app_{runtime_, platform::system_credential_store(), temp_ / "roaming" / "gg.zelkor.launcher"};
  fs::path file_ = temp_ / "roaming" / "gg.zelkor.launcher" / "settings.json";

  // The defaults as ensure_settings_file writes them: two-space indent, one member per line, no
  // trailing newline. The install dir is XDG_DATA_HOME plus /Zelkor/Game.
  std::string default_text() const {
    return "{\n  \"apiBase\": \"https://api.zelkor.gg\",\n  \"installDir\": \"" + (temp_ / "local").string() +
           "/Zelkor/Game\",\n  \"channel\": \"live\"\n}";
  }
  // A file that is missing or unreadable compares as "(unreadable)" and not as an empty string.
  std::string file_text() const { return common::read_file_bytes(file_).value_or("(unreadable)"); }
};

// The first ensure creates the missing app-data folders and writes the defaults.
TEST_F(SettingsTest, FirstStartCreatesTheFolderAndWritesTheDefaultsInPrettyForm) {
  ASSERT_OK(ensure_settings_file(app_));
  EXPECT_EQ(file_text(), default_text());
  EXPECT_EQ(load_settings(app_), LauncherSettings::defaults());
  EXPECT_EQ(LauncherSettings::defaults().install_dir, (temp_ / "local" / "Zelkor" / "Game").string());
}

TEST_F(SettingsTest, AnUnreadableFileReadsAsTheDefaultsAndIsLeftInPlaceAtStart) {
  // None of these read as settings: an empty object, a missing member, a repeated key, a number
  // channel, a key in the wrong case, a bare number, an array of two or four items, a leading
  // byte-order mark, an invalid UTF-8 byte, a trailing form feed, or an empty file. Each one loads
  // as the defaults. ensure_settings_file leaves such a file untouched.
  const std::vector<std::string> documents = {
      "{}",
      R"({"apiBase":"https://a.test","installDir":"/games"})",
      R"({"apiBase":"https://a.test","installDir":"/games","channel":"beta","apiBase":"https://b.test"})",
      R"({"apiBase":"https://a.test","installDir":"/games","channel":5})",
      R"({"APIBASE":"https://a.test","installDir":"/games","channel":"beta"})",
      "42",
      R"(["https://a.test","/games"])",
      R"(["https://a.test","/games","beta","extra"])",
      "\xEF\xBB\xBF{\"apiBase\":\"https://a.test\",\"installDir\":\"/games\",\"channel\":\"beta\"}",
      "{\"apiBase\":\"https://a.test\",\"installDir\":\"/g\xFF\",\"channel\":\"beta\"}",
      "{\"apiBase\":\"https://a.test\",\"installDir\":\"/games\",\"channel\":\"beta\"}\f",
      "",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    ASSERT_OK(common::create_dirs(file_.parent_path()));
    ASSERT_OK(common::write_file(file_, document));
    EXPECT_EQ(load_settings(app_), LauncherSettings::defaults());
    EXPECT_EQ(get_api_base(app_), "https://api.zelkor.gg");
    ASSERT_OK(ensure_settings_file(app_));
    EXPECT_EQ(file_text(), document);

    // set_install_dir starts from the defaults when the file is unreadable, so only the new folder
    // differs in the rewritten text.
    ASSERT_OK(set_install_dir(app_, "/new/games"));
    LauncherSettings expected = LauncherSettings::defaults();
    expected.install_dir = "/new/games";
    EXPECT_EQ(file_text(), settings_text(expected));
  }
}

TEST_F(SettingsTest, ReadsBothFormsAndSetInstallDirKeepsOnlyTheThreeMembers) {
  ASSERT_OK(common::create_dirs(file_.parent_path()));
  // The array form gives apiBase, installDir and channel by position. Leading space, tab, CR and
  // LF are allowed around it, and the trailing slash of the stored base is kept by load_settings.
  ASSERT_OK(common::write_file(file_, " \t\r\n[\"https://a.test/\", \"/games\", \"beta\"]\n"));
  EXPECT_EQ(load_settings(app_), (LauncherSettings{"https://a.test/", "/games", "beta"}));

  // Members may come in any order, and unknown members, including nested ones that hold a
  // "channel" key, are ignored.
  ASSERT_OK(common::write_file(file_, R"({"extra":{"nested":[1,{"channel":2}]},"channel":"beta",
    "installDir":"C:\\Games\\Zelkor","theme":null,"apiBase":"https://a.test"})"));
  EXPECT_EQ(load_settings(app_), (LauncherSettings{"https://a.test", "C:\\Games\\Zelkor", "beta"}));

  // The rewrite keeps only the three members and escapes backslashes, quotes and the tab. The
  // slash and ü stay raw. The value reads back unchanged.
  ASSERT_OK(set_install_dir(app_, "D:\\Spiele\\\"Zelkor\"/ü\t"));
  EXPECT_EQ(file_text(),
            "{\n  \"apiBase\": \"https://a.test\",\n  \"installDir\": \"D:\\\\Spiele\\\\\\\"Zelkor\\\"/ü\\t\",\n"
            "  \"channel\": \"beta\"\n}");
  EXPECT_EQ(load_settings(app_).install_dir, "D:\\Spiele\\\"Zelkor\"/ü\t");
}

// The text is stored as given, even when it is empty or relative, and the folder it names is never
// created.
TEST_F(SettingsTest, SetInstallDirStoresTheTextAsGiven) {
  for (const std::string& path :
       std::vector<std::string>{"", "relative/dir", (temp_ / "missing" / "folder").string()}) {
    ASSERT_OK(set_install_dir(app_, path));
    EXPECT_EQ(load_settings(app_).install_dir, path);
  }
  EXPECT_FALSE(fs::exists(temp_ / "missing"));
}

TEST_F(SettingsTest, ApiBaseLosesItsTrailingSlashesOnly) {
  struct Case {
    std::string stored;
    std::string answered;
  };
  // Only trailing '/' characters are removed, so "///" becomes empty. A trailing space or
  // backslash stops the trim. An empty stored base falls back to the default base.
  const std::vector<Case> cases = {
      {"https://a.test///", "https://a.test"},
      {"https://a.test/v1/", "https://a.test/v1"},
      {"", "https://api.zelkor.gg"},
      {"/", ""},
      {"///", ""},
      {"https://a.test/ ", "https://a.test/ "},
      {" https://a.test\\/", " https://a.test\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_OK(save_settings(app_, LauncherSettings{c.stored, "/games", "live"}));
    EXPECT_EQ(get_api_base(app_), c.answered);
  }
}

TEST_F(SettingsTest, FolderFailuresCarryTheSystemsText) {
  // A file where the roaming folder should be makes every path lookup fail with the ENOTDIR text.
  // Loading still gives the defaults.
  ASSERT_OK(common::write_file(temp_ / "roaming", "a file where the folder belongs"));
  const std::string text = "Not a directory (os error 20)";
  EXPECT_EQ(settings_path(app_).error().message(), text);
  EXPECT_EQ(session_path(app_).error().message(), text);
  EXPECT_EQ(ensure_settings_file(app_).error().message(), text);
  EXPECT_EQ(set_install_dir(app_, "/games").error().message(), text);
  EXPECT_EQ(load_settings(app_), LauncherSettings::defaults());
  EXPECT_EQ(get_api_base(app_), "https://api.zelkor.gg");
}

// A write that fails half-way (here: the file size limit, as a full disk
// would) leaves the old settings whole and no temporary file behind.
TEST_F(SettingsTest, AFailedWriteLeavesTheOldSettingsIntact) {
  ASSERT_OK(set_install_dir(app_, "/games"));
  const std::string before = file_text();

  // SIGXFSZ is ignored so that a write past RLIMIT_FSIZE fails with EFBIG and does not end the
  // test process. The old action and limit are put back before any assertion can return early.
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 40;  // less than the new text, more than nothing
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  common::Status written = set_install_dir(app_, "/a/much/longer/install/folder/than/fits/under/the/limit");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(written);
  // 27 is EFBIG on Linux. The message keeps the system text and adds the number.
  EXPECT_EQ(written.error().message(), "File too large (os error 27)");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(load_settings(app_).install_dir, "/games");
  // Only settings.json may be in the folder, so no temporary file from the failed write is left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});

  // The next write goes through and leaves the exact pretty text.
  ASSERT_OK(set_install_dir(app_, "/other"));
  EXPECT_EQ(file_text(), settings_text(LauncherSettings{"https://api.zelkor.gg", "/other", "live"}));
}

TEST_F(SettingsTest, WithoutKnownFoldersPathsFailAndTheInstallDirIsRelative) {
  // With no config, data or home folder known, the settings and session paths cannot be formed.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  test_support::TestApp app(runtime_, platform::system_credential_store(), std::nullopt);

  EXPECT_EQ(settings_path(app).error().message(), "unknown path");
  EXPECT_EQ(ensure_settings_file(app).error().message(), "unknown path");
  EXPECT_EQ(set_install_dir(app, "/games").error().message(), "unknown path");
  // The install dir then falls back to a path relative to the current folder.
  EXPECT_EQ(load_settings(app), (LauncherSettings{"https://api.zelkor.gg", "./Zelkor/Game", "live"}));
}

TEST_F(SettingsTest, ThePathServiceFindsTheFolderUnderTheRoamingFolder) {
  // With no explicit app-data folder, settings.json and session.json are placed in
  // gg.zelkor.launcher under XDG_CONFIG_HOME, and asking for the path creates that folder.
  ScopedEnv config("XDG_CONFIG_HOME", (temp_ / "config").string());
  test_support::TestApp app(runtime_, platform::system_credential_store(), std::nullopt);
  EXPECT_EQ(settings_path(app).value(), temp_ / "config" / "gg.zelkor.launcher" / "settings.json");
  EXPECT_EQ(session_path(app).value(), temp_ / "config" / "gg.zelkor.launcher" / "session.json");
  EXPECT_TRUE(fs::is_directory(temp_ / "config" / "gg.zelkor.launcher"));
}

}  // namespace
}  // namespace zelkor::commands
