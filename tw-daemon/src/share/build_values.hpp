#pragma once
// Time limits of the share link fixed when the daemon is linked, both
// defined in one small object (build_values.cpp). The release build links
// that object and has no run-time knob for them; the fault tests' daemon
// (`tarnwell-share-e2e`) links tw-daemon/e2e/share_values.cpp in its place
// with short limits, so a lost link ends in seconds. The unit tests link the
// release values.
#include <chrono>

namespace tarnwell::share {

// How long an open session waits without a link for the guest to resume it
// before it ends `link_lost`: 120 s.
std::chrono::seconds lost_limit();

// The idle timeout of the daemon's peer-to-peer endpoint: a connection
// silent this long is lost (keep-alives go out at half of it). The phone
// link and the share link share that one endpoint, so this is theirs both:
// 30 s. It stays well under `lost_limit`, so a cut link is noticed with time
// left to resume it.
std::chrono::milliseconds endpoint_idle_timeout();

}  // namespace tarnwell::share
