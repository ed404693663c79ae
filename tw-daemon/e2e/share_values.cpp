// The link-time values of the share fault tests' daemon (tarnwell-share-e2e):
// short limits in place of share/build_values.cpp, so a lost link is noticed
// in seconds and ends soon after. Both come from tw-daemon/CMakeLists.txt,
// which hands the lost limit to the fault script too. The idle timeout stays
// well under the lost limit: a cut noticed after it leaves most of the limit
// to resume in, even on a loaded machine.
#include "tw-daemon/src/share/build_values.hpp"

namespace tarnwell::share {

std::chrono::seconds lost_limit() { return std::chrono::seconds(TW_SHARE_E2E_LOST_S); }

std::chrono::milliseconds endpoint_idle_timeout() { return std::chrono::milliseconds(TW_SHARE_E2E_IDLE_MS); }

static_assert(TW_SHARE_E2E_IDLE_MS * 4 <= TW_SHARE_E2E_LOST_S * 1000, "the idle timeout must stay well under the lost limit");

}  // namespace tarnwell::share
