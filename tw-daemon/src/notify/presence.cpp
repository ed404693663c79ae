// This computer's presence on the phones: the heartbeat task with its
// went-offline notices, the back-online and pairing notices, and a revoked
// phone's farewell to the push gateway.
#include <fmt/format.h>

#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/notify/heartbeat.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace tarnwell::notify {

namespace {

// The same constant goes to the gateway as interval_s in send(), so the pace kept here and the
// pace promised there change together.
constexpr auto kInterval = std::chrono::seconds(kHeartbeatIntervalS);
// A pass made for a change starts at least this long after the previous pass started, so a burst
// of changes ends in one request.
constexpr auto kSignalGap = std::chrono::seconds(3);


// Languages other than Turkish get the English wording in the notices of this file.
bool turkish(Language lang) { return lang == Language::Turkish; }

// Waits until `at` on tw::Timer.
tw::Task<void> sleep_until(Instant at) {
  // The clock is read once, so the difference slept is positive; an instant already past returns
  // without suspending.
  const auto now = tw::SteadyClock::now();
  if (at > now) co_await tw::sleep(at - now);
}

// Both parameters are taken by value: the task outlives its caller, and `self` keeps the notifier,
// and with it the store reference below, alive across the co_await. Local rows go first and the
// gateway last. A failure to delete the live device is swallowed so that the push registration is
// still removed.
tw::Task<void> revoke(std::shared_ptr<Notifier> self, std::string device_id) {
  const store::Store& db = self->store();
  try {
    db.delete_live_device(device_id);
  } catch (...) {
  }
  std::optional<store::DevicePush> removed;
  try {
    removed = db.delete_push(device_id);
  } catch (...) {
    co_return;
  }
  std::shared_ptr<push::Gateway> gateway = self->gateway();
  // register_push also saves a registration when no gateway is configured or the gateway refused
  // it. Such a row has no handle, so there is nothing to unregister.
  if (!removed || !removed->handle || !gateway) co_return;
  try {
    auto op = gateway->request<tw_protocol::json::Value>("DELETE", push::register_path(*removed->handle));
    co_await std::move(op);
  } catch (const push::GatewayError&) {
    // The gateway had forgotten the handle already.
  } catch (...) {
    tw::log::warn(kTarget, "cannot unregister a revoked phone from the push gateway: {}",
                  tw::to_error(std::current_exception()).chain());
  }
}

}  // namespace

// ---- The heartbeat task ----

tw::Task<void> Notifier::heartbeats(std::shared_ptr<Notifier> self) {
  // The Heartbeat takes over the shared pointer, which keeps the notifier alive for as long as
  // this coroutine runs.
  Heartbeat heartbeat(std::move(self));
  co_await heartbeat.run();
}

// Both channels are closed because the heartbeat task waits on a different one at different times:
// on changed_rx_ between passes, on stop_rx_ while a pass is under way.
void Notifier::stop() noexcept {
  changed_rx_.close();
  stop_rx_.close();
}

// The stop has no flag of its own; it is read from the state of the channel that stop() closes.
bool Notifier::stopped() const noexcept { return changed_rx_.finished(); }

tw::Task<void> Notifier::changed_ready() { co_await changed_rx_.wait_ready(); }

tw::Task<void> Notifier::until_stopped() { co_await stop_rx_.wait_ready(); }

// One pass, given up (its request to the gateway cancelled) when the
// notifier stops meanwhile: a stopped notifier holds no request open.
tw::Task<void> Heartbeat::pass_until_stopped() {
  auto op = tw::first_of(pass(), n_->until_stopped());
  // Which of the two ended first is not looked at here; run() asks stopped() at the top of its
  // next round.
  co_await std::move(op);
}

// Two things start a pass: the regular tick, and a change signal, which is held back until
// kSignalGap has gone by. Without a gateway the task ends at once. stopped() is asked again after
// the waits, because a stop wakes them just as a change does.
tw::Task<void> Heartbeat::run() {
  if (!n_->gateway()) co_return;
  // The first tick is due immediately, so the first pass does not wait for a whole interval.
  Instant next_tick = tw::SteadyClock::now();
  for (;;) {
    if (n_->stopped()) co_return;
    int woke = 0;  // 0: the timer, 1: `changed` (or the stop)
    // When the tick is already due the wait is skipped and `woke` stays 0, which makes this round
    // a tick; a change signalled by then is left for the next round.
    if (tw::SteadyClock::now() < next_tick) {
      auto op = tw::first_of(sleep_until(next_tick), n_->changed_ready());
      woke = co_await std::move(op);
    }
    if (n_->stopped()) co_return;
    // Only this branch moves next_tick, so passes made for changes do not push the regular tick
    // back.
    if (woke == 0) {
      // A late tick does not make up the ones it missed.
      next_tick = std::max(next_tick + kInterval, tw::SteadyClock::now());
      auto op = pass_until_stopped();
      co_await std::move(op);
      continue;
    }
    // Taken before the pass reads the work and the phones. Taken afterwards, it could swallow a
    // change signalled while the pass was running.
    n_->take_changed();
    if (last_pass_at_) {
      // The deadline is fixed once and later signals do not move it. With the last pass started at
      // 10 s and a change at 11 s, the pass runs at 13 s, and another change at 12 s is absorbed
      // by it.
      const Instant at = *last_pass_at_ + kSignalGap;
      // Wake-ups meanwhile join this pass, which has not started yet.
      while (tw::SteadyClock::now() < at) {
        auto op = tw::first_of(sleep_until(at), n_->changed_ready());
        const int which = co_await std::move(op);
        if (n_->stopped()) co_return;
        if (which == 1) n_->take_changed();
      }
    }
    auto op = pass_until_stopped();
    co_await std::move(op);
  }
}

// One pass has three outcomes: send a heartbeat when there is work and a phone to tell, withdraw
// an armed one when there is not, or do nothing. The very first pass sends even without work if
// there is a phone.
tw::Task<void> Heartbeat::pass() {
  // Set at the start, so the time the request takes counts towards kSignalGap.
  last_pass_at_ = tw::SteadyClock::now();
  std::vector<store::PushTarget> targets;
  try {
    targets = n_->store().push_targets();
  } catch (...) {
    // A failed read counts as having no phones, so the pass goes on to the branch that withdraws
    // an armed heartbeat.
    targets.clear();
  }
  const auto [working, due] = n_->work();
  const bool has_work = working + due > 0 && !targets.empty();
  if (has_work || (first_pass_ && !targets.empty())) {
    auto op = send(targets, working, due, has_work);
    co_await std::move(op);
  } else if (armed_) {
    std::optional<std::string> failed;
    try {
      auto op = n_->gateway()->disarm();
      co_await std::move(op);
    } catch (...) {
      failed = tw::to_error(std::current_exception()).chain();
    }
    if (failed) tw::log::debug(kTarget, "push heartbeat disarm failed: {}", *failed);
    armed_ = false;
    // Forgetting the snapshot makes the next heartbeat differ from it and so carry its offline
    // notices again.
    last_sent_.reset();
  }
  first_pass_ = false;
  passes_.fetch_add(1);
}

tw::Task<void> Heartbeat::send(const std::vector<store::PushTarget>& targets, std::uint32_t working,
                               std::uint32_t due, bool has_work) {
  std::shared_ptr<push::Gateway> gateway = n_->gateway();
  std::vector<store::PushTarget> phones;
  // Without work `phones` stays empty, so the first pass's heartbeat holds no offline notice.
  if (has_work) {
    for (const auto& t : targets) {
      // Asleep or in a meeting, the owner is not told the computer went away.
      const std::optional<away::AwayMode> mode = away::mode(n_->store(), t.device_id);
      if (!mode || *mode == away::AwayMode::ShortBreak) phones.push_back(t);
    }
  }
  // The snapshot is compared with that of the last accepted heartbeat. If they are equal and no
  // phone uses v2 seals, `offline` is left unset and only the timing is sent.
  HeartbeatSnapshot snapshot{working, due, has_work, {}};
  bool any_v2 = false;
  for (const auto& p : phones) {
    snapshot.phones.push_back({p.handle, p.language, p.content_key, p.collapse_hmac, p.seal_v2});
    any_v2 = any_v2 || p.seal_v2;
  }

  gw::GatewayHeartbeat body;
  body.interval_s = kHeartbeatIntervalS;
  body.grace_s = kHeartbeatGraceS;
  // A v2 notice carries a counter, so it is sealed afresh at every pass.
  if (last_sent_ != snapshot || any_v2) body.offline = n_->offline_payloads(phones, working, due);

  std::optional<std::uint64_t> fired_at;
  std::optional<std::string> failed;
  try {
    auto op = gateway->request<gw::HeartbeatAck>("POST", "/v1/heartbeat", body);
    const std::optional<gw::HeartbeatAck> ack = co_await std::move(op);
    if (ack) fired_at = ack->fired_at;
  } catch (...) {
    failed = tw::to_error(std::current_exception()).chain();
  }
  if (failed) {
    tw::log::debug(kTarget, "push heartbeat failed: {}", *failed);
    // After a failure it is not known what the gateway holds, so the next heartbeat is made to
    // carry the notices in full.
    last_sent_.reset();
  } else {
    last_sent_ = std::move(snapshot);
    armed_ = true;
    // Successive answers may repeat the same fired_at. Remembering it lets back_online run once
    // for each new value instead of at every pass.
    if (fired_at && fired_at != last_fired_at_) {
      last_fired_at_ = fired_at;
      n_->back_online();
    }
  }
  if (!has_work) {
    // The first pass's heartbeat only showed the gateway this computer is
    // here; nothing is at work, so it goes again at once.
    try {
      auto op = gateway->disarm();
      co_await std::move(op);
    } catch (...) {
    }
    armed_ = false;
    last_sent_.reset();
  }
}

// ---- Went-offline notices ----

std::vector<gw::OfflinePayload> Notifier::offline_payloads(const std::vector<store::PushTarget>& phones,
                                                           std::uint32_t working, std::uint32_t due) const {
  (void)due;
  // back_online uses the same key, so both notices about this computer's connection belong
  // together.
  const std::string key = fmt::format("pc:{}:conn", computer_id_);
  std::vector<gw::OfflinePayload> out;
  out.reserve(phones.size());
  for (const auto& phone : phones) {
    gw::NotificationContent c;
    c.v = 1;
    c.kind = "host_offline";
    c.title = host_;
    c.subtitle = turkish(phone.language) ? "Çevrimdışı" : "Offline";
    // The text is sealed now but shown later, so its count is the one at this heartbeat. With only
    // due work `working` is 0 and the body is empty, leaving title and subtitle.
    c.body = texts::offline_body(phone.language, working);
    c.thread = fmt::format("pc:{}", computer_id_);
    c.category = "TW_HOST_OFFLINE";
    c.computer_id = computer_id_;
    enrich(c, 1);
    std::optional<Sealed> sealed = seal_for(c, phone, key);
    // A phone whose notice cannot be sealed is left out and the others still get theirs. The
    // result can be shorter than `phones`, so entries are matched by handle, not by position.
    if (!sealed) continue;
    gw::OfflinePayload p;
    p.handle = phone.handle;
    p.key_id = std::move(sealed->key_id);
    p.ciphertext_b64 = std::move(sealed->ciphertext_b64);
    p.seal_v2 = std::move(sealed->seal_v2);
    p.fallback_key = std::string(kFallback);
    p.collapse_id = std::move(sealed->collapse_id);
    out.push_back(std::move(p));
  }
  return out;
}

// ---- Back-online and pairing notices ----

void Notifier::back_online() {
  // Counted afresh, because the number sealed into the offline notice may be out of date by now.
  const std::uint32_t working = work().first;
  DeliveryOptions options;
  options.key = fmt::format("pc:{}:conn", computer_id_);
  options.ttl = 3600;
  options.sound = false;
  options.level = gw::InterruptionLevel::Passive;
  options.category = NotifyCategory::HostStatus;
  options.priority = 5;
  deliver(
      [&](Language lang) {
        gw::NotificationContent c;
        c.v = 1;
        c.kind = "host_online";
        c.title = host_;
        c.subtitle = turkish(lang) ? "Tekrar çevrimiçi" : "Back online";
        c.body = texts::online_body(lang, working);
        c.thread = fmt::format("pc:{}", computer_id_);
        c.computer_id = computer_id_;
        return c;
      },
      [](const store::PushTarget&) { return true; }, std::move(options));
}

// Goes to the phones other than the one asking, which the filter leaves out by its device id. The
// key holds the pending id, so two phones waiting at once get separate notices.
void Notifier::device_waiting(const tw_protocol::system::PendingDevice& pending) {
  DeliveryOptions options;
  options.key = fmt::format("pairing:{}", pending.id);
  options.ttl = 120;
  options.sound = true;
  options.level = gw::InterruptionLevel::TimeSensitive;
  options.category = NotifyCategory::Always;
  options.priority = 10;
  deliver(
      [&](Language lang) {
        gw::NotificationContent c;
        c.v = 1;
        c.kind = "device_pairing_pending";
        c.title = turkish(lang) ? "Yeni telefon eşleşmek istiyor" : "A phone wants to pair";
        c.subtitle = host_;
        c.body = turkish(lang) ? fmt::format("{} onay bekliyor.", pending.name)
                               : fmt::format("{} is waiting for approval.", pending.name);
        c.thread = fmt::format("pc:{}", computer_id_);
        c.computer_id = computer_id_;
        c.device_id = pending.device_id;
        return c;
      },
      [&](const store::PushTarget& t) { return t.device_id != pending.device_id; }, std::move(options));
}

// ---- Revocation ----

void Notifier::device_revoked(std::string_view device_id) {
  // The task runs after this call has returned, so it gets shared ownership of the notifier and
  // its own copy of the id, which the caller's view may not outlive.
  tw::spawn(ex_, revoke(shared_from_this(), std::string(device_id)), "push revocation");
}

}  // namespace tarnwell::notify
