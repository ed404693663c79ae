// Pairing a new phone: the code and its limits, the offer with its QR
// picture, the pending request, the owner's decision and the confirmation
// number.
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/qr.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell::p2p {

using tw_p2p::RejectReason;
using tw_protocol::system::PairingOfferInfo;
using tw_protocol::system::PendingDevice;

namespace {

// Hashed in front of the other inputs, so this digest can't coincide with a plain hash of the same
// key and code. Changing any byte of it changes the confirmation numbers.
constexpr std::string_view kConfirmationLabel = "tarnwell-pairing-confirmation-v1";

// Equal texts, compared without an early exit.
bool same_code(std::string_view a, std::string_view b) {
  // `sodium_memcmp` needs equal lengths, so those are compared first. An empty text never matches,
  // which matters because `Pairing::code` is empty before the first draw.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Taking the pointer by value keeps the connection alive in the coroutine's frame while it waits.
tw::Task<void> connection_closed(std::shared_ptr<tw_p2p::Connection> conn) { co_await conn->closed(); }

// The pending answer with the number (when asked for), then the owner's decision.
tw::Task<void> await_decision(tw::sync::ReplyReceiver<bool>& decision, bool confirm, tw_p2p::SendStream& control,
                              const PendingDevice& record, std::optional<bool>& answer) {
  // The number goes out before the wait, so the phone can show it while the owner is still
  // deciding. If the write fails, the exception ends the wait.
  if (confirm) {
    const tw_p2p::ServerHello pending{tw_p2p::PendingHello{record.number}};
    co_await tw_p2p::write_json(control, pending);
  }
  answer = co_await decision.recv();
}

// The decision, unless the connection ends first (then none).
tw::Task<void> decision_or_close(std::shared_ptr<tw_p2p::Connection> conn, tw::sync::ReplyReceiver<bool>& decision,
                                 bool confirm, tw_p2p::SendStream& control, const PendingDevice& record,
                                 std::optional<bool>& answer) {
  auto race = tw::first_of(await_decision(decision, confirm, control, record, answer), connection_closed(conn));
  // Index 0 means the decision came first. Otherwise the answer is cleared, so a connection that
  // has ended can't count as approved.
  if (co_await std::move(race) != 0) answer.reset();
}

}  // namespace

std::string confirmation_number(const tw_p2p::PublicKey& daemon, std::string_view phone_key, std::string_view code) {
  std::string input;
  input.reserve(kConfirmationLabel.size() + daemon.size() + phone_key.size() + code.size());
  input.append(kConfirmationLabel);
  input.append(reinterpret_cast<const char*>(daemon.data()), daemon.size());
  input.append(phone_key);
  input.append(code);
  const auto digest = tw_protocol::push::crypto::sha256(input);
  // Each byte is widened before its shift, so the top byte doesn't shift into the sign bit of an
  // `int`. Digest bytes 00 00 27 17 give 10007, which becomes 7 and is printed as "0007".
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return fmt::format("{:04}", n % 10000);
}

std::string qr_svg(std::string_view text) { return qr::picture(text, true, "pairing code does not fit in a QR code"); }

// The caller must hold the pairing lock. The failure count of the code starts again, but the
// failures kept per phone key stay, so a new code doesn't lift a phone's own limit.
void Pairing::rotate(std::int64_t now) {
  std::string fresh;
  do {
    fresh = tw_p2p::new_pairing_code();
  } while (fresh == code);
  code = std::move(fresh);
  code_expiry = now + kCodeLifeMs;
  code_failures = 0;
}

tw::Task<PairingOfferInfo> P2p::offer(bool refresh, bool setup) {
  bool none_paired = false;
  // The store is asked before the pairing lock is taken, and only for `setup`, so other offers
  // don't depend on this query.
  if (setup) none_paired = store_.list_devices().empty();

  PairingOfferInfo info;
  info.computer_name = computer_name_;
  std::string code;
  {
    std::lock_guard lk(pairing_mu_);
    const std::int64_t now = tw::now_ms();
    const bool pending = pairing_.pending.has_value();
    // A waiting phone blocks a new draw even with `refresh`. Without either flag, a code that is
    // still open is offered again with its old expiry. An expiry of 0 always counts as expired,
    // which is how used or blocked codes are closed.
    if (!pending && (refresh || (setup && none_paired && now >= pairing_.code_expiry))) pairing_.rotate(now);
    if (now >= pairing_.code_expiry || pending) {
      info.closed = true;
      if (pending) info.pending = pairing_.pending->record;
      co_return info;
    }
    // Code and expiry are copied together under the lock, because another call may rotate the code
    // during the wait below.
    code = pairing_.code;
    info.expires_at = pairing_.code_expiry;
  }

  co_await endpoint_->online(kOfferOnlineWait);
  tw_p2p::PairingOffer offer;
  // The address is read after the wait for the endpoint to come online, so the URI and its QR
  // picture carry what is known by then.
  offer.addr = endpoint_->addr();
  offer.code = code;
  offer.computer_name = computer_name_;
  info.uri = offer.to_uri();
  info.qr_svg = qr_svg(info.uri);
  info.code = tw_p2p::format_code(code);
  co_return info;
}

std::variant<RejectReason, PairRequest> P2p::request_pairing(std::string_view key, std::string_view name,
                                                             std::string_view platform, std::string_view code,
                                                             bool confirm) {
  PendingDevice record;
  tw::sync::ReplyReceiver<bool> rx;
  {
    // One lock covers everything from the limits to setting `pending`, so two phones sending the
    // same code at once can't both be accepted.
    std::lock_guard lk(pairing_mu_);
    const std::int64_t now = tw::now_ms();
    Pairing& p = pairing_;
    // Forgotten failures must go first, or they would still count in both limits below. Each wrong
    // code renews the 30 seconds for its key, so a key's count drops only after that long without
    // another counted failure.
    std::erase_if(p.failures, [now](const auto& f) { return f.second.until <= now; });
    // A key with five failures is refused even with the right code. This refusal leaves `until`
    // alone, so further attempts don't extend the block.
    if (auto it = p.failures.find(key); it != p.failures.end() && it->second.count >= kKeyFailures)
      return RejectReason::RateLimited;
    std::uint64_t total = 0;
    // The sum over all keys catches guesses spread over many keys: eight keys with four failures
    // each reach 32, though none has reached its own limit.
    for (const auto& [k, f] : p.failures) total += f.count;
    if (total >= kTotalFailures) return RejectReason::RateLimited;
    // With no open code or another phone waiting, the text isn't compared and no failure is
    // counted.
    if (now >= p.code_expiry || p.pending) return RejectReason::BadCode;

    if (!same_code(tw_p2p::normalize_code(code), p.code)) {
      KeyFailures& f = p.failures[std::string(key)];
      ++f.count;
      f.until = now + kFailureMemoryMs;
      // Failures from all keys add up against the code, so the fifth wrong text closes it for
      // everyone until a new one is drawn.
      if (++p.code_failures >= kCodeFailures) p.code_expiry = 0;
      return RejectReason::BadCode;
    }
    // A code pairs one phone only.
    p.code_expiry = 0;
    // The right code clears this key's earlier mistakes, which also takes them out of the total.
    if (auto it = p.failures.find(key); it != p.failures.end()) p.failures.erase(it);

    record.id = tw::uuid_v7();
    record.device_id = std::string(key);
    record.name = sanitize_name(name);
    record.platform = sanitize_name(platform);
    // Only the expiry was cleared above; the code's text is still there and goes into the number.
    // Without `confirm` the number stays as it was constructed.
    if (confirm) record.number = confirmation_number(endpoint_->id(), key, p.code);
    record.expires_at = now + kDecisionMs;
    // The row is written before the request exists in memory, so a store error leaves no phone
    // pending.
    try {
      store_.record_pending_device(store::PendingDevice{record.id, record.device_id, record.name, record.platform,
                                                        record.number, record.expires_at});
    } catch (const std::exception& e) {
      tw::log::warn(kTarget, "pending pairing not recorded: {}", e.what());
      return RejectReason::NotPaired;
    }
    // The sending end stays in the pairing state for `decide_pairing`, and the receiving end goes
    // to the caller for `wait_for_pairing`.
    auto [tx, receiver] = tw::sync::oneshot<bool>();
    rx = std::move(receiver);
    p.pending = PendingPair{std::move(tx), record};
  }
  // This must run after the lock is released, since `announce_pending` reads the state through
  // `pending_device`, which takes the same mutex.
  announce_pending();
  if (std::shared_ptr<App> a = app(); a && a->notifier) {
    try {
      a->notifier->device_waiting(record);
    } catch (const std::exception& e) {
      tw::log::debug(kTarget, "waiting phone not notified: {}", e.what());
    }
  }
  return PairRequest{std::move(record), std::move(rx)};
}

tw::Task<std::optional<bool>> P2p::wait_for_pairing(std::shared_ptr<tw_p2p::Connection> conn,
                                                    tw::sync::ReplyReceiver<bool>& decision, bool confirm,
                                                    tw_p2p::SendStream& control, const PendingDevice& record) {
  std::optional<bool> answer;
  auto op = decision_or_close(std::move(conn), decision, confirm, control, record, answer);
  // The limit covers writing the pending answer as well as the wait for the owner.
  const bool in_time = co_await tw::within(kDecisionLimit, std::move(op));
  if (!in_time) co_return std::nullopt;
  co_return answer;
}

void P2p::end_pairing(std::string_view id) {
  {
    std::lock_guard lk(pairing_mu_);
    try {
      store_.remove_pending_device(id);
    } catch (const std::exception& e) {
      // A store error is only logged, so the request in memory is still cleared and doesn't block
      // the next phone.
      tw::log::debug(kTarget, "pending pairing row not removed: {}", e.what());
    }
    // The id is compared so that a late call for an old request can't remove a newer one.
    if (pairing_.pending && pairing_.pending->record.id == id) pairing_.pending.reset();
  }
  announce_pending();
}

std::optional<PendingDevice> P2p::pending_device() {
  std::lock_guard lk(pairing_mu_);
  if (!pairing_.pending) return std::nullopt;
  return pairing_.pending->record;
}

void P2p::decide_pairing(std::string_view id, bool approve) {
  std::lock_guard lk(pairing_mu_);
  if (!pairing_.pending || pairing_.pending->record.id != id || tw::now_ms() >= pairing_.pending->record.expires_at)
    throw tw::Error("no pending phone with that id");
  // A reference is needed here, so that sending uses up the sender in the state and a second
  // answer is refused. The request itself stays pending until `end_pairing` removes it.
  tw::sync::ReplySender<bool>& tx = pairing_.pending->decision;
  if (!tx) throw tw::Error("this request was already answered");
  if (!tx.try_send(approve)) throw tw::Error("the phone is no longer waiting");
}

void P2p::finalize_pairing(const PendingDevice& record, bool proof_required) {
  // The expiry is tested again because time may pass between the owner's answer and this write.
  if (tw::now_ms() >= record.expires_at) throw tw::Error("owner approval expired");
  store_.record_device_pairing(record.device_id, record.name, record.platform, proof_required);
  store_.audit(record.device_id, "device.paired", record.name);
}

void P2p::announce_pending() {
  std::shared_ptr<App> a = app();
  if (!a) return;
  // With no phone waiting the event carries an empty record, which is how listeners learn that a
  // request has ended.
  a->hub.global(tw_protocol::rpc::Event{tw_protocol::rpc::event::PairingChanged{pending_device()}});
}

}  // namespace tarnwell::p2p
