#include "zelkor/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "zelkor/common/files.h"
#include "zelkor/test_support/scratch.h"

namespace zelkor::platform {
namespace {

using test_support::ScopedEnv;

using test_support::TempDir;

// Stands in for the game: records what it was started with, then exits. The
// record is renamed into place so that it is never seen half written.
constexpr const char* kGameScript = R"sh(#!/bin/sh
out="$(dirname "$0")/record"
{
  echo "cwd=$(pwd)"
  echo "argc=$#"
  echo "ticket=$ZELKOR_LAUNCH_TICKET"
  echo "backend=$QUILLFERN_BACKEND_URL"
  echo "inherited=$ZELKOR_TEST_INHERITED"
  echo "replaced=$(env | grep -c '^ZELKOR_TEST_REPLACED=')x$ZELKOR_TEST_REPLACED"
  if [ -e /proc/$$/fd/57 ]; then echo "fd57=open"; else echo "fd57=closed"; fi
  echo "$(grep SigIgn /proc/$$/status)"
} > "$out.tmp"
mv "$out.tmp" "$out"
)sh";

// Waits for a condition that the other process brings about; a generous bound
// turns a hang into a failure.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True while the process exists, as a zombie too.
bool process_exists(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

TEST(SpawnDetached, StartsTheGameAsAskedAndLeavesNoZombie) {
  TempDir dir;
  fs::create_directories(dir / "Game" / "Binaries");
  fs::path game = dir / "Game" / "Binaries" / "Zelkor.exe";
  ASSERT_TRUE(common::write_file(game, kGameScript));
  fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write);  // as downloaded: no modes

  ScopedEnv inherited("ZELKOR_TEST_INHERITED", "from-launcher");
  ScopedEnv replaced("ZELKOR_TEST_REPLACED", "old");
  // A descriptor of the launcher's that the game must not inherit.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  ::close(leaked);

  // Ignored signals stay ignored across exec unless the start resets them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  auto pid = spawn_detached(game, game.parent_path(),
                            {{"ZELKOR_LAUNCH_TICKET", "tkt-1 with spaces"},
                             {"QUILLFERN_BACKEND_URL", "http://127.0.0.1:9/api"},
                             {"ZELKOR_TEST_REPLACED", "new"}});
  ::close(57);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(pid) << pid.error().message();

  fs::path record = game.parent_path() / "record";
  ASSERT_TRUE(eventually([&] { return fs::exists(record); })) << "the game never wrote its record";
  std::string text = common::read_file_text(record).value_or("(unreadable)");
  std::string::size_type sig_ign = text.find("SigIgn:");
  ASSERT_NE(sig_ign, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, sig_ign), "cwd=" + game.parent_path().string() +
                                         "\nargc=0\nticket=tkt-1 with spaces\nbackend=http://127.0.0.1:9/api\n"
                                         "inherited=from-launcher\nreplaced=1xnew\nfd57=closed\n");
  unsigned long long ignored = std::stoull(text.substr(sig_ign + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE stays ignored in the game";
  EXPECT_TRUE((fs::status(game).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The game has exited; nobody here waits for it, yet it does not stay a zombie.
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); })) << "process " << *pid << " was never reaped";
}

TEST(SpawnDetached, RelativeExeIsTakenFromTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  ASSERT_TRUE(
      common::write_file(dir / "bin" / "game", "#!/bin/sh\npwd > \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n"));
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto pid = spawn_detached("bin/game", dir / "work", {});
  fs::current_path(old_cwd);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "bin" / "game.out"); }));
  EXPECT_EQ(common::read_file_text(dir / "bin" / "game.out").value_or(""), (dir / "work").string() + "\n");
}

TEST(SpawnDetached, NeverChangesTheModeOfWhatALinkLeadsTo) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "Game");
  const fs::path outside = dir / "outside" / "tool";
  ASSERT_TRUE(common::write_file(outside, "#!/bin/sh\nexit 0\n"));
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(outside, dir / "Game" / "Zelkor.exe");

  auto pid = spawn_detached(dir / "Game" / "Zelkor.exe", dir / "Game", {});
  // Started as it is: the target carries no execute bit, so the start is refused.
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "Permission denied (os error 13)");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(SpawnDetached, FailuresAreTheSystemsErrors) {
  TempDir dir;
  ASSERT_TRUE(common::write_file(dir / "script", "#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(common::write_file(dir / "not-a-program", "MZ\x90\x00 no interpreter line"));
  struct Case {
    const char* what;
    fs::path exe, working_dir;
    std::vector<EnvVar> env;
    std::string message;
  };
  const Case cases[] = {
      {"missing exe", dir / "missing.exe", dir.path(), {}, "No such file or directory (os error 2)"},
      {"missing working folder", dir / "script", dir / "gone", {}, "No such file or directory (os error 2)"},
      {"unknown format", dir / "not-a-program", dir.path(), {}, "Exec format error (os error 8)"},
      {"bad variable name", dir / "script", dir.path(), {{"A=B", "x"}}, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pid = spawn_detached(c.exe, c.working_dir, c.env);
    ASSERT_FALSE(pid) << "started " << *pid;
    EXPECT_EQ(pid.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zelkor::platform
