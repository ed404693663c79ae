#pragma once
// Small helpers shared by the daemon's tests.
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
    std::string s = e.message();
    for (const auto& c : e.causes()) s += ": " + c;
    return s;
  }
  return "no error";
}

}  // namespace tarnwell::testing
