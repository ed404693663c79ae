// The share link's time limits of the release build (see build_values.hpp).
#include "tw-daemon/src/share/build_values.hpp"

namespace tarnwell::share {

std::chrono::seconds lost_limit() { return std::chrono::seconds(120); }

std::chrono::milliseconds endpoint_idle_timeout() { return std::chrono::milliseconds(30'000); }

}  // namespace tarnwell::share
