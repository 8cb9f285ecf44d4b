// A player's own files: an existing folder picked as the install folder, with
// files of its own, and saves and mods the player adds beside the game. They
// all survive install, update and repair byte for byte, while the files that
// the previous build installed and the new one drops are still pruned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_fixture.h"
#include "zelkor/common/files.h"
#include "zelkor/test_support/test.h"

namespace zelkor::reliability {
namespace {

class PlayerFiles : public JobFixture {
 protected:
  void place(const std::string& relative, const std::string& bytes) {
    ASSERT_OK(common::create_dirs((install_dir() / relative).parent_path()));
    ASSERT_OK(common::write_file(install_dir() / relative, bytes));
  }

  // Everything in the install folder but the game's own files and records.
  std::map<std::string, std::string> player_view(const std::vector<std::vector<SourceFile>>& builds) {
    std::vector<std::string> skip = {".staging", ".zelkor-state.json", ".zelkor-manifest.json"};
    for (const auto& build : builds)
      for (const SourceFile& file : build) skip.push_back(file.path);
    return snapshot(install_dir(), skip);
  }
};

TEST_F(PlayerFiles, SurviveInstallUpdateAndRepair) {
  use_install_dir(root_ / "Games");
  // The folder the player chose already holds other things.
  place("Other Game/other.bin", random_bytes(20000, 1));
  place("notes.txt", "my notes");
  place(".hidden-of-another-tool/state", "theirs");
  place("data/theirs.txt", "a folder name the build uses too");

  const std::vector<SourceFile> v1 = {{"game.exe", "#!/bin/sh\necho 1\n"},
                                      {"data/a.pak", random_bytes(200000, 2)},
                                      {"data/old.pak", random_bytes(30000, 3)},
                                      {"readme.txt", "v1"}};
  const std::vector<SourceFile> v2 = {{"game.exe", "#!/bin/sh\necho 2\n"},
                                      {"data/a.pak", random_bytes(210000, 4)},
                                      {"data/new.pak", random_bytes(40000, 5)},
                                      {"readme.txt", "v1"}};
  const std::vector<std::vector<SourceFile>> builds = {v1, v2};

  const auto before_install = player_view(builds);
  const auto b1 = publish(v1, "1.0.0");
  ASSERT_TRUE(update());
  expect_verified(b1.manifest);
  EXPECT_EQ(player_view(builds), before_install);

  // The player plays: saves, a mod, a settings file inside a game folder.
  place("saves/slot1.sav", random_bytes(3000, 6));
  place("saves/.autosave", "auto");
  place("mods/mymod/mod.pak", random_bytes(9000, 7));
  place("mods/mymod/.modinfo", "name=mine");
  place("data/user.ini", "fov=90");
  place("Zelkor.ini", "[video]");
  const auto played = player_view(builds);
  ASSERT_GT(played.size(), before_install.size());

  const auto b2 = publish(v2, "2.0.0");
  auto updated = update();
  ASSERT_OK(updated);
  expect_verified(b2.manifest);
  EXPECT_EQ(player_view(builds), played);
  EXPECT_FALSE(fs::exists(install_dir() / "data/old.pak"));  // the old build's own file goes

  // Damage the game; the repair mends it and leaves the player's files alone.
  fs::remove(install_dir() / "data/new.pak");
  place("data/a.pak", "damaged");
  auto repaired = repair();
  ASSERT_OK(repaired);
  EXPECT_EQ(*repaired, "Repaired to 2.0.0");
  expect_verified(b2.manifest);
  EXPECT_EQ(player_view(builds), played);
}

}  // namespace
}  // namespace zelkor::reliability
