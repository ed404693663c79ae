#include "tw-daemon/src/run.hpp"

#include <boost/asio/signal_set.hpp>

#include "tw-protocol/src/base/log.hpp"

namespace tarnwell {

namespace asio = boost::asio;

tw::Task<void> run(Paths paths) {
  (void)paths;
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  tw::log::info("tarnwell", "tarnwell {} serving", TW_VERSION);
  co_await signals.async_wait(asio::use_awaitable);
  tw::log::info("tarnwell", "stopping");
}

}  // namespace tarnwell
