/*
 * Parks the calling thread on a condition variable until a flag is set; nothing clears the flag,
 * so later run_menu calls return at once.
 */
#include "platform/src/menu.hpp"

#include <condition_variable>
#include <mutex>

namespace tw::platform {
namespace {
std::mutex g_menu_mu;
std::condition_variable g_cv;
bool g_stopped = false;
}  // namespace

void run_menu() {
  std::unique_lock lock(g_menu_mu);
  g_cv.wait(lock, [] { return g_stopped; });
}

void stop_menu() {
  {
    std::lock_guard lock(g_menu_mu);
    g_stopped = true;
  }
  g_cv.notify_all();
}

}  // namespace tw::platform
