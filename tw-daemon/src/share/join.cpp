// Joining another computer's shared session (`Manager::join_offer`): a
// provisional session holds the one-session slot while the guest handshake
// runs without the lock; the settle step then connects it under the lock,
// unless a dismissal or another session took the slot meanwhile. A failed
// join publishes nothing.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "tw-daemon/src/share/handshake.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-p2p/src/relay.hpp"
#include "tw-p2p/src/share.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell {

// The default of the seam: a daemon that does not share.
tw::Task<tw_protocol::share::ShareState> service::ShareManager::join_offer(const tw_protocol::share::ShareJoin&,
                                                                           bool) {
  throw tw::Error("shared sessions are unavailable");
  co_return tw_protocol::share::ShareState{};
}

namespace share::manager {

tw::Task<ShareState> Manager::join_offer(const tw_protocol::share::ShareJoin& params, bool english) {
  auto offer = tw_p2p::share::ShareOffer::parse(params.invite);
  const std::string provisional = tw::uuid_v7();
  {
    std::lock_guard lock(mu_);
    if (session_) throw tw::Error("dismiss the previous shared session first");
    session_ = Session::make(ex_, provisional, ShareSide::Guest, ShareStage::Verifying, name_, english);
  }

  std::optional<handshake::Handshake> done;
  std::exception_ptr failed;
  try {
    auto addr = tw_p2p::relay::dial_routes(*endpoint_, offer.addr);
    auto op = handshake::guest(endpoint_, std::move(addr), offer, name_, store_);
    auto hs = co_await std::move(op);
    done.emplace(std::move(hs));
  } catch (const std::exception&) {
    failed = std::current_exception();
  }

  ShareState joined;
  {
    std::lock_guard lock(mu_);
    if (!session_ || session_->state.session_id != provisional || session_->state.stage != ShareStage::Verifying)
      throw tw::Error("shared invitation was cancelled");
    if (failed) {
      session_.reset();
      std::rethrow_exception(failed);
    }
    session_->host_addr = std::move(offer.addr);
    try {
      connect_session(*this, *session_, std::move(*done));
    } catch (const std::exception&) {
      session_.reset();
      throw;
    }
    publish(*session_);
    joined = session_->state;
  }
  co_return joined;
}

}  // namespace share::manager
}  // namespace tarnwell
