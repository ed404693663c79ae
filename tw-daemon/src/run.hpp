#pragma once
// The daemon's body: start-up, serving until SIGTERM or SIGINT, shutdown.
#include "tw-daemon/src/paths.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell {

tw::Task<void> run(Paths paths);

}  // namespace tarnwell
