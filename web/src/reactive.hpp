#pragma once
// The panel's reactive layer: a `Signal` holds one value and tells its
// watchers when `set` changes it; views are functions that redraw a piece of
// the page from signals. Single-threaded (the page's thread); a watcher may
// set other signals but must not drop the signal it watches.
#include <functional>
#include <utility>
#include <vector>

namespace web {

template <class T>
class Signal {
 public:
  Signal() = default;
  explicit Signal(T value) : value_(std::move(value)) {}
  const T& get() const { return value_; }
  // Stores `value`; watchers run only when it differs from the current one.
  void set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    notify();
  }
  // Runs `fn` now and after every change.
  void watch(std::function<void(const T&)> fn) {
    fn(value_);
    watchers_.push_back(std::move(fn));
  }
  void notify() {
    auto watchers = watchers_;  // a watcher may add watchers
    for (auto& w : watchers) w(value_);
  }

 private:
  T value_{};
  std::vector<std::function<void(const T&)>> watchers_;
};

}  // namespace web
