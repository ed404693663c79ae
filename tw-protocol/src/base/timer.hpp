#pragma once
// The one timer type of the system: an Asio timer on tw::SteadyClock, so tests
// can drive it with tw::VirtualClock.
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "tw-protocol/src/base/clock.hpp"

namespace tw {
using Timer = boost::asio::basic_waitable_timer<SteadyClock, ClockWaitTraits, boost::asio::any_io_executor>;
}  // namespace tw
