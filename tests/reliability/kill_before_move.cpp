// Preloaded into the harness by the crash trials: with
// ZELKOR_KILL_BEFORE_MOVE=N in the environment, the process kills itself
// (SIGKILL) just before the Nth rename of a staged file or folder into
// place, the moment that an update's apply leaves the folder half old and
// half new. With ZELKOR_COUNT_MOVES=FILE instead, it writes the number of
// such renames so far to FILE after each one, for aiming the kills.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> moves{0};

long kill_at() {
  static const long at = [] {
    const char* value = std::getenv("ZELKOR_KILL_BEFORE_MOVE");
    return value != nullptr ? std::atol(value) : 0L;
  }();
  return at;
}

void count_move(const char* file) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", moves.fetch_add(1) + 1);
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<std::size_t>(length)) < 0) {
    // nothing to do: the count is only an aim
  }
  ::close(fd);
}

void before_rename(const char* from) {
  if (from == nullptr || std::strstr(from, ".staging/files/") == nullptr) return;
  static const char* const count_file = std::getenv("ZELKOR_COUNT_MOVES");
  if (count_file != nullptr) return count_move(count_file);
  if (kill_at() <= 0) return;
  if (moves.fetch_add(1) + 1 == kill_at()) ::raise(SIGKILL);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  before_rename(from);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  before_rename(from);
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  before_rename(from);
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
