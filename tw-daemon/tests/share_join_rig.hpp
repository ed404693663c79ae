#pragma once
// A guest's join run as its own task for the join tests: what it ended
// with (the snapshot, or the whole error chain), and when.
#include <memory>
#include <optional>
#include <string>

#include "tw-daemon/src/share/manager.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::share::testing {

struct JoinOutcome {
  bool done = false;
  std::optional<tw_protocol::share::ShareState> state;
  std::string error;
};

inline tw::Task<void> join_into(std::shared_ptr<manager::Manager> m, std::string invite,
                                std::shared_ptr<JoinOutcome> out) {
  try {
    tw_protocol::share::ShareJoin params{std::move(invite)};
    auto state = co_await m->join_offer(params, true);
    out->state = std::move(state);
  } catch (const std::exception&) {
    out->error = tw::to_error(std::current_exception()).chain();
  }
  out->done = true;
}

// Starts `m`'s join of `invite` on `ex`.
inline std::shared_ptr<JoinOutcome> start_join(boost::asio::any_io_executor ex, std::shared_ptr<manager::Manager> m,
                                               std::string invite) {
  auto out = std::make_shared<JoinOutcome>();
  tw::spawn(ex, join_into(std::move(m), std::move(invite), out), "join");
  return out;
}

}  // namespace tarnwell::share::testing
