// Every install recovers: a folder left by a killed or failed run, a build
// that moves chunks between files or turns files into folders, links planted
// in the working folder. Each case runs the real update or repair job against
// the loopback devserver, and the next run installs the build whole without
// touching anything outside the install folder or the player's save.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "zelkor/common/files.h"
#include "zelkor/common/os.h"
#include "zelkor/patch/chunk_store.h"
#include "zelkor/patch/hash.h"
#include "zelkor/patch/install_state.h"
#include "zelkor/test_support/faulty_file_system.h"
#include "zelkor/test_support/test.h"

namespace zelkor::reliability {
namespace {

constexpr std::uint32_t kChunk = 64 * 1024;

class Recovery : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    ASSERT_OK(common::create_dirs(canary() / "sub"));
    ASSERT_OK(common::write_file(canary() / "victim.txt", "the canary's own bytes"));
  }
  fs::path canary() const { return root_ / "canary"; }
  fs::path save() const { return install_dir() / "saves/slot1.sav"; }
  void place_save() {
    ASSERT_OK(common::create_dirs(save().parent_path()));
    ASSERT_OK(common::write_file(save(), "the player's save"));
  }
  void put(const fs::path& path, const std::string& bytes) {
    ASSERT_OK(common::create_dirs(path.parent_path()));
    ASSERT_OK(common::write_file(path, bytes));
  }
  std::string bytes_of(const std::vector<SourceFile>& build, const std::string& path) {
    for (const SourceFile& f : build)
      if (f.path == path) return f.bytes;
    return {};
  }
};

// v1 data.pak = A+B+C; v2 data.pak = A'+B and a new extra.pak = C.
struct Restructured {
  std::string a = random_bytes(kChunk, 1), b = random_bytes(kChunk, 2), c = random_bytes(kChunk, 3);
  std::string a2 = random_bytes(kChunk, 4);
  std::vector<SourceFile> v1 = {{"game.exe", "#!/bin/sh\necho 1\n"}, {"data.pak", a + b + c}};
  std::vector<SourceFile> v2 = {{"game.exe", "#!/bin/sh\necho 2\n"}, {"data.pak", a2 + b}, {"extra.pak", c}};
};

// A prior file that no longer holds what the manifest copy says is never why
// an update or a repair fails: what the disk cannot give is fetched.
TEST_F(Recovery, StaleLocalSourcesAreFetchedInstead) {
  struct Case {
    const char* name;
    bool repair;
    std::function<void(const Restructured&)> tamper;
  };
  const std::vector<Case> cases = {
      {"killed after data.pak was replaced and before extra.pak was in place", false,
       [this](const Restructured& r) { put(install_dir() / "data.pak", r.a2 + r.b); }},
      {"the same, with the working folder cleared", false,
       [this](const Restructured& r) {
         put(install_dir() / "data.pak", r.a2 + r.b);
         fs::remove_all(staging_dir());
       }},
      {"a damaged file repaired from its own chunks", true,
       [this](const Restructured& r) {
         put(install_dir() / "data.pak", r.a + r.b + std::string(kChunk, 'x'));
         fs::remove_all(staging_dir());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_install_dir(root_ / c.name);
    const Restructured r;
    const auto b1 = publish(r.v1, "1.0.0", kChunk);
    ASSERT_TRUE(update());
    place_save();
    const auto target = c.repair ? b1 : publish(r.v2, "2.0.0", kChunk);
    c.tamper(r);
    server_->clear_requests();

    auto result = c.repair ? repair() : update();
    ASSERT_OK(result);
    EXPECT_GE(chunk_requests().size(), 1u);
    expect_verified(target.manifest);
    // And once more: nothing is left that a later run trips over.
    auto again = c.repair ? repair() : update();
    ASSERT_OK(again);
    EXPECT_EQ(*common::read_file_bytes(save()), "the player's save");
  }
}

TEST_F(Recovery, FilesBecomeFoldersAndFoldersBecomeFiles) {
  const std::vector<SourceFile> v1 = {{"game.exe", "1"},
                                      {"cfg", "fullscreen=1"},
                                      {"movies/intro.bik", random_bytes(90000, 5)},
                                      {"movies/old/outro.bik", random_bytes(20000, 6)}};
  // The new movies file takes the old intro's chunks.
  const std::vector<SourceFile> v2 = {
      {"game.exe", "2"}, {"cfg/video.ini", "fullscreen=1"}, {"movies", bytes_of(v1, "movies/intro.bik") + "more"}};
  publish(v1, "1.0.0", kChunk);
  ASSERT_TRUE(update());
  place_save();
  const auto b2 = publish(v2, "2.0.0", kChunk);
  auto updated = update();
  ASSERT_OK(updated);
  expect_verified(b2.manifest);
  // And back.
  const auto b3 = publish(v1, "3.0.0", kChunk);
  auto back = update();
  ASSERT_OK(back);
  expect_verified(b3.manifest);
  EXPECT_EQ(*common::read_file_bytes(save()), "the player's save");
}

TEST_F(Recovery, ThePlayersOwnFilesInTheWayAreNamedAndKept) {
  publish({{"game.exe", "1"}}, "1.0.0");
  ASSERT_TRUE(update());
  put(install_dir() / "mods", "the player's file");
  put(install_dir() / "shots/mine.png", "the player's picture");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {{"mods/m.pak", "install mods/m.pak"}, {"shots", "install shots"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    publish({{"game.exe", "2"}, {c.path, "new"}}, "2.0.0");
    auto result = update();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(*common::read_file_bytes(install_dir() / "mods"), "the player's file");
  EXPECT_EQ(*common::read_file_bytes(install_dir() / "shots/mine.png"), "the player's picture");
}

// Links and hard links planted in the working folder are never followed:
// the update installs, and the canary outside and the player's save stay.
TEST_F(Recovery, LinksInTheWorkingFolderAreNotFollowed) {
  const std::vector<SourceFile> v1 = {{"game.exe", "1"}, {"data/a.pak", random_bytes(100000, 7)}};
  const std::vector<SourceFile> v2 = {{"game.exe", "2"}, {"data/a.pak", random_bytes(100000, 8)}};
  struct Case {
    const char* name;
    std::function<void(const devserver::PublishedBuild&)> plant;
  };
  const std::vector<Case> cases = {
      {"a staged file linked to a file outside",
       [this](auto&) {
         fs::create_directories(staging_dir() / "files/data");
         fs::create_symlink(canary() / "victim.txt", staging_dir() / "files/data/a.pak");
       }},
      {"a staged folder linked to a folder outside",
       [this](auto&) {
         fs::create_directories(staging_dir() / "files");
         fs::create_directory_symlink(canary() / "sub", staging_dir() / "files/data");
       }},
      {"the staged-files folder linked outside",
       [this](auto&) { fs::create_directory_symlink(canary() / "sub", staging_dir() / "files"); }},
      {"a staged file hard-linked to the player's save",
       [this](auto&) {
         fs::create_directories(staging_dir() / "files/data");
         fs::create_hard_link(save(), staging_dir() / "files/data/a.pak");
       }},
      {"the working folder linked outside",
       [this](auto&) {
         fs::remove_all(staging_dir());
         fs::create_directory_symlink(canary() / "sub", staging_dir());
       }},
      {"the chunk store linked outside",
       [this](auto&) {
         fs::remove_all(staging_dir() / "cas");
         fs::create_directory_symlink(canary() / "sub", staging_dir() / "cas");
       }},
      {"a fan-out folder of a chunk to fetch linked outside",
       [this](const devserver::PublishedBuild& b2) {
         const std::string& id = b2.manifest.files.at(1).chunks.at(0).id;
         const fs::path at = patch::chunk_store_path(staging_dir(), id).value().parent_path().parent_path();
         fs::remove_all(at);
         fs::create_directory_symlink(canary() / "sub", at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_install_dir(root_ / c.name);
    publish(v1, "1.0.0");
    ASSERT_TRUE(update());
    place_save();
    const auto b2 = publish(v2, "2.0.0");
    c.plant(b2);
    const auto outside = snapshot(canary());

    auto result = update();
    ASSERT_OK(result);
    EXPECT_TRUE(result->starts_with("Installed 2.0.0")) << *result;
    expect_verified(b2.manifest);
    EXPECT_EQ(snapshot(canary()), outside);
    EXPECT_EQ(*common::read_file_bytes(save()), "the player's save");
  }
}

// A file moved into place by a run that then failed is pruned by the next
// successful update once the build no longer lists it.
TEST_F(Recovery, FilesOfAFailedRunArePrunedLater) {
  publish({{"game.exe", "1"}}, "1.0.0");
  ASSERT_TRUE(update());
  place_save();
  // The player's own file stands where the last file's folder must go: the
  // run fails after stale.pak is in place.
  put(install_dir() / "mods", "the player's file");
  publish({{"game.exe", "2"}, {"data/stale.pak", "stale"}, {"mods/z.pak", "z"}}, "2.0.0");
  auto failed = update();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "install mods/z.pak");
  ASSERT_TRUE(fs::exists(install_dir() / "data/stale.pak"));

  const auto b3 = publish({{"game.exe", "3"}}, "3.0.0");
  auto result = update();
  ASSERT_OK(result);
  expect_verified(b3.manifest);
  EXPECT_FALSE(fs::exists(install_dir() / "data/stale.pak"));
  EXPECT_EQ(*common::read_file_bytes(save()), "the player's save");
  EXPECT_EQ(*common::read_file_bytes(install_dir() / "mods"), "the player's file");
}

// A disk that fails while the apply builds, moves or records: the job fails
// with the system's text (and the path where the apply names one), nothing
// the previous build installed is lost (every file is the old or the new
// build's), and the next run on a healthy disk installs the build whole.
TEST_F(Recovery, DiskFaultsDuringTheApplyLeaveAFolderTheNextRunMends) {
  using test_support::FaultyFileSystem;
  using test_support::FileOp;
  const std::vector<SourceFile> v1 = {
      {"game.exe", "1"}, {"data/a.pak", random_bytes(150000, 10)}, {"data/b.pak", random_bytes(90000, 11)}};
  std::vector<SourceFile> v2 = {{"game.exe", "2"},
                                {"data/a.pak", random_bytes(150000, 12)},
                                {"data/b.pak", random_bytes(90000, 13)},
                                {"data/c.pak", "new in v2"}};
  const auto b1 = publish(v1, "1.0.0");
  const auto b2 = publish(v2, "2.0.0");
  serve_manifest(b1.manifest);
  ASSERT_TRUE(update());
  place_save();

  struct Point {
    const char* name;
    FileOp op;
    std::string path_contains;
    std::string message;  // empty: the system's text alone
  };
  const std::vector<Point> points = {
      {"writing a staged file", FileOp::write_all, ".staging/files/", ""},
      {"creating a staged file", FileOp::create_new, ".staging/files/data/a.pak",
       "create staged {staging}/files/data/a.pak"},
      {"moving a file into place", FileOp::rename, ".staging/files/data/b.pak", "install data/b.pak"},
      {"recording the paths to install", FileOp::rename, "installing.json", ""},
      {"writing the state file", FileOp::write_all, ".zelkor-state.json", ""},
      {"replacing the state file", FileOp::rename, ".zelkor-state.json", ""},
      {"writing the manifest copy", FileOp::write_all, ".zelkor-manifest.json", ""},
  };
  const patch::Manifest* builds[] = {&b1.manifest, &b2.manifest};
  int target = 1;
  for (const Point& point : points) {
    for (int error : {ENOSPC, EIO, EACCES}) {
      SCOPED_TRACE(std::string(point.name) + " " + common::Error::os(error).message());
      const patch::Manifest& want = *builds[target];
      const patch::Manifest& before = *builds[1 - target];
      serve_manifest(want);
      {
        FaultyFileSystem disk;
        disk.fail({point.op, error, point.path_contains, std::nullopt});
        common::ScopedFileSystem use(disk);
        auto result = update();
        ASSERT_FALSE(result);
        ASSERT_GE(disk.failures(), 1);
        std::string message = point.message;
        if (auto at = message.find("{staging}"); at != std::string::npos)
          message.replace(at, 9, staging_dir().string());
        const common::Error* os = point.message.empty() ? &result.error() : result.error().cause();
        if (!point.message.empty()) {
          EXPECT_EQ(result.error().message(), message);
        }
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(os->message(), common::Error::os(error).message());
      }
      // Every file is the old build's or the new one's (or pruned, when the
      // new build drops it); the records read.
      for (const patch::ManifestFile& file : before.files) {
        const auto listed = [&](const patch::Manifest& m) {
          return std::any_of(m.files.begin(), m.files.end(), [&](const auto& f) { return f.path == file.path; });
        };
        auto bytes = common::read_file_bytes(install_dir() / file.path);
        if (!bytes && !listed(want)) continue;
        ASSERT_TRUE(bytes) << file.path;
        const auto in = [&](const patch::Manifest& m) {
          return std::any_of(m.files.begin(), m.files.end(),
                             [&](const auto& f) { return f.path == file.path && f.hash == patch::hash_bytes(*bytes); });
        };
        EXPECT_TRUE(in(before) || in(want)) << file.path;
      }
      EXPECT_TRUE(patch::read_install_state(install_dir() / patch::kInstallStateFileName));

      auto mended = update();
      ASSERT_OK(mended);
      expect_verified(want);
      EXPECT_EQ(regular_files(install_dir()).size(),
                want.files.size() + 3 + store_object_count(staging_dir()));  // + save, state, copy, chunk store
      EXPECT_EQ(*common::read_file_bytes(save()), "the player's save");
      target = 1 - target;
    }
  }
}

}  // namespace
}  // namespace zelkor::reliability
