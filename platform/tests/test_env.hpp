#pragma once
// Small helpers shared by the tests of the platform layer and the libraries
// above it (the daemon's tests take them through tw-daemon/tests/test_env.hpp).
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::testing {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The tw::Error `f` throws as "message: cause: cause" (how a tool shows a
// failure), or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tw::Error& e) {
    return e.chain();
  }
  return "no error";
}

}  // namespace tarnwell::testing
