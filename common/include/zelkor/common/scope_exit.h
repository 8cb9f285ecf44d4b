// A guard that runs a callable when its scope ends, however it ends (also when
// a coroutine frame is destroyed before the coroutine finished).
//
//   ScopeExit release([] { set_active_download(nullptr); });
//
// Inside a coroutine, name the guard as a local as above; never build it as a
// temporary inside a co_await expression (see runtime.h on g++ 12's lambdas).
#pragma once

#include <utility>

namespace zelkor::common {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }

  // The callable will not run.
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace zelkor::common
