#include "zelkor/platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "zelkor/common/os.h"

extern char** environ;

namespace zelkor::platform {

static_assert(std::is_same_v<pid_t, common::ProcessId>, "a process id crosses the header as common::ProcessId");

namespace {

using common::Error;
using common::fail;
using common::Result;
using common::Status;

bool is_valid_env_var(const EnvVar& var) {
  return !var.name.empty() && var.name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         var.value.find('\0') == std::string::npos;
}

// "NAME=value" strings: this process's environment without the names that
// `extra` replaces, then `extra` in its order.
std::vector<std::string> child_environment(const std::vector<EnvVar>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const EnvVar& var : extra) replaced = replaced || var.name == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const EnvVar& var : extra) env.push_back(var.name + "=" + var.value);
  return env;
}

// Adds the owner's execute bit to a regular file reached without a link, on
// the descriptor opened for it, so that no name swapped meanwhile can lead
// the change elsewhere. A link, or anything else that is not a regular file,
// is left as it is (and started as it is).
Status add_owner_execute(const fs::path& exe) {
  int fd;
  do {
    // O_NONBLOCK: opening a FIFO never waits for a writer.
    fd = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return {};
    return fail(Error::last_os());
  }
  const common::File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) != 0) return {};
  if (::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0) return fail(Error::last_os());
  return {};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

Result<pid_t> spawn(const fs::path& exe, const fs::path& working_dir, const std::vector<std::string>& env) {
  SpawnSetup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return fail(Error::os(rc));
  setup.attr_ready = true;
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return fail(Error::os(rc));
  setup.actions_ready = true;

  // The launcher's threads block or ignore signals for their own reasons; the
  // game starts with the defaults.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if ((rc = posix_spawnattr_setsigmask(&setup.attr, &mask)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) != 0 ||
      (rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0 ||
      (rc = posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir.c_str())) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)) != 0) {
    return fail(Error::os(rc));
  }

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string arg0 = exe.string();
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = 0;
  // glibc reports failures of the child's set-up and of its exec here.
  rc = posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv, envp.data());
  if (rc != 0) return fail(Error::os(rc));
  return pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<common::ProcessId> spawn_detached(const fs::path& exe, const fs::path& working_dir,
                                         const std::vector<EnvVar>& extra_env) {
  for (const EnvVar& var : extra_env) {
    if (!is_valid_env_var(var)) return fail(Error::os(EINVAL));
  }
  std::error_code ec;
  // The child changes folder before it executes the file.
  fs::path absolute_exe = fs::absolute(exe, ec);
  if (ec) return fail(Error::os(ec.value()));
  ZELKOR_TRY(add_owner_execute(absolute_exe));
  std::vector<std::string> env = child_environment(extra_env);

  // The reaper thread starts the child itself, so a child exists only once
  // someone is there to wait for it. The thread owns everything it touches.
  std::promise<Result<pid_t>> started;
  std::future<Result<pid_t>> result = started.get_future();
  try {
    std::thread([started = std::move(started), exe = std::move(absolute_exe), working_dir,
                 env = std::move(env)]() mutable {
      Result<pid_t> pid = spawn(exe, working_dir, env);
      pid_t child = pid ? *pid : -1;
      started.set_value(std::move(pid));
      if (child > 0) reap(child);
    }).detach();
  } catch (const std::system_error& error) {
    return fail(Error::os(error.code().value()));
  }
  return result.get();
}

void end_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace zelkor::platform
