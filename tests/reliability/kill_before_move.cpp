// Preloaded into the harness by the crash trials: with
// ZELKOR_KILL_BEFORE_MOVE=N in the environment, the process kills itself
// (SIGKILL) just before the Nth rename of a staged file into place, the
// moment that an update's apply leaves the folder half old and half new.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>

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

void before_rename(const char* from) {
  if (kill_at() <= 0 || from == nullptr || std::strstr(from, ".staging/files/") == nullptr) return;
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
