/*
 * Drives one shared session from invitation to end, on top of the store, the hub and the peer
 * link. Client calls and two background tasks enter through methods that lock the mutex; the
 * helpers taking a `Session&` rely on that lock and do not take it again, since the mutex is not
 * recursive. Timeline events flow from the hub through `watch_items` to the link, and entries from
 * the other side flow through `accept_entry` into the store and back to the hub. Ending has a
 * fixed order: the closing log line, the farewell message, `Session::end`, then the publish.
 */
#include "tw-daemon/src/share/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/src/share/rules.hpp"
#include "tw-daemon/src/share/scope.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell {

// The defaults of the seam: a daemon without a shared session.
std::optional<tw_protocol::share::ShareState> service::ShareManager::state() const { return std::nullopt; }
tw_protocol::share::ShareState service::ShareManager::invite(const tw_protocol::share::ShareInvite&,
                                                             const tw_protocol::agent::AgentSummary&, bool) {
  throw tw::Error("shared sessions are unavailable");
}

namespace share::manager {
namespace {

namespace asio = boost::asio;
namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;
using namespace std::chrono_literals;

// A clock set before 1970 gives 0 here instead of a negative time.
std::int64_t now_since_epoch() { return std::max<std::int64_t>(tw::now_ms(), 0); }

// Waits 400 ms, then closes the ended session's connection; owns the link
// (dropping it afterwards lets its writer finish) and nothing else.
tw::Task<void> close_later(link::Link l) {
  tw::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kCloseDelay);
  // With `as_tuple` a cancelled wait comes back as a value instead of an exception, so the close
  // below still runs.
  auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  l.connection()->close(0, "shared session ended");
}

// The manager is locked only once an event has arrived, and that strong reference goes at the end
// of each pass. Holding it across `recv` would keep the manager alive for as long as the hub stays
// open.
tw::Task<void> follow_hub(std::weak_ptr<Manager> weak, hub::Receiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got.is_closed()) co_return;
    if (!got.is_event()) continue;  // events missed while behind are skipped
    auto m = weak.lock();
    if (!m) co_return;
    const auto* timeline = std::get_if<tw_protocol::rpc::event::Timeline>(&got.event->event.kind);
    if (!timeline) continue;
    // The catch sits inside the loop, so one event that fails to relay costs only itself and the
    // subscriber goes on with the next.
    try {
      m->watch_items(timeline->agent_id, timeline->items);
    } catch (const std::exception&) {
      tw::log::warn(kTarget, "shared timeline relay failed: {}", tw::to_error(std::current_exception()).chain());
    }
  }
}

tw::Task<void> tick(std::weak_ptr<Manager> weak) {
  tw::Timer timer(co_await asio::this_coro::executor);
  auto next = tw::SteadyClock::now();
  for (;;) {
    {
      // The inner block releases the strong reference before the timer wait; without it the ticker
      // would keep its own manager alive.
      auto m = weak.lock();
      if (!m) co_return;
      try {
        m->expire();
        m->maybe_resume();
      } catch (const std::exception&) {
        tw::log::warn(kTarget, "shared session tick failed: {}", tw::to_error(std::current_exception()).chain());
      }
    }
    // The next tick is counted from the previous due time, not from now, so the work's run time
    // adds no drift. If a step takes 3 s, the overdue ticks fire at once until the schedule has
    // caught up.
    next += kTick;
    timer.expires_at(next);
    auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  }
}

std::string duration_name(ts::ShareDuration d) { return std::string(ts::to_string(d)); }

}  // namespace

// ---- Session ----

Session Session::make(asio::any_io_executor ex, std::string session_id, ShareSide side, ShareStage stage,
                      std::string_view computer_name, bool english) {
  Session s;
  s.ex = std::move(ex);
  s.state.session_id = std::move(session_id);
  s.state.side = side;
  s.state.stage = stage;
  s.state.computer_name = std::string(computer_name);
  s.state.rules = ts::SessionRules{1, rules::default_text(english), now_since_epoch()};
  return s;
}

void Session::send(Wire message) const {
  // `message` is moved only when a link exists. A link that refuses it and a link that is absent
  // give the caller the same error.
  if (!link || !link->send(std::move(message))) throw tw::Error("shared link is unavailable");
}

// Record the closing log line and queue any farewell before calling this: afterwards the key and
// the link are gone and the stage is no longer open. Start time, deadline, peer and rules stay in
// `state`, so clients can still show them for the ended session.
void Session::end(ShareEnd reason, std::optional<Where> by) {
  if (link) {
    // The link is moved out whole so that the closing task owns it alone; the delay there gives
    // messages queued just before the end time to leave.
    link::Link taken = std::move(*link);
    link.reset();
    if (ex) {
      tw::spawn(ex, close_later(std::move(taken)), "shared session close");
    } else {
      taken.connection()->close(0, "shared session ended");  // nowhere to wait: at once
    }
  }
  invitation.reset();
  remembered.clear();
  key.reset();  // the key wipes its secret half when destroyed
  peer_key.reset();
  state.invite.reset();
  state.sas.reset();
  state.extension.reset();
  state.stage = ShareStage::Ended;
  state.link.connected = false;
  lost_at.reset();
  state.ended = reason;
  state.ended_by = by;
}

bool Session::can_resume(std::string_view session_id, ShareSide side) const {
  if (state.session_id != session_id || state.side != side || state.stage != ShareStage::Open || link || !lost_at)
    return false;
  // The time since the loss runs on the steady clock, so changing the computer's time does not
  // stretch or cut it. The deadline below is a wall-clock time and is compared with the wall
  // clock; without a deadline the answer is false.
  const auto since = tw::SteadyClock::now() - *lost_at;
  if (since >= lost_limit()) return false;  // a negative span counts as within
  return state.ends_at && tw::now_ms() < *state.ends_at;
}

std::int64_t Session::proposed_end(std::uint32_t minutes) const {
  if (!state.ends_at) throw tw::Error("no shared deadline");
  if (!state.started_at) throw tw::Error("no shared start time");
  if (tw::now_ms() >= *state.ends_at) throw tw::Error("this shared session expired");
  if (minutes < 1 || minutes > 60) throw tw::Error("invalid shared extension duration");
  std::int64_t end = 0;
  // The sum is checked because signed overflow is undefined in C++. Here an overflow is an error,
  // while the 24-hour limit below saturates at the largest value, where it no longer restricts
  // anything.
  if (__builtin_add_overflow(*state.ends_at, static_cast<std::int64_t>(minutes) * 60'000, &end))
    throw tw::Error("invalid shared deadline");
  std::int64_t limit = 0;
  if (__builtin_add_overflow(*state.started_at, kMaxSessionMs, &limit)) limit = INT64_MAX;
  // The limit itself is allowed. A session started at 0 and ending at 84,600,000 (23.5 hours) can
  // gain 30 minutes, giving exactly 86,400,000; 31 minutes gives 86,460,000 and is refused.
  if (end > limit) throw tw::Error("a shared session can last at most 24 hours");
  return end;
}

// ---- Manager ----

Manager::Manager(asio::any_io_executor ex, std::shared_ptr<tw_p2p::Endpoint> endpoint, std::string name,
                 store::Store store, hub::Hub hub)
    : ex_(std::move(ex)),
      endpoint_(std::move(endpoint)),
      name_(std::move(name)),
      store_(std::move(store)),
      hub_(std::move(hub)) {}

std::shared_ptr<Manager> Manager::create(asio::any_io_executor ex, std::shared_ptr<tw_p2p::Endpoint> endpoint,
                                         std::string_view computer_name, store::Store store, hub::Hub hub) {
  // The constructor is private, so `std::make_shared` cannot reach it. The object must be owned by
  // a shared pointer, because `start` takes a weak reference from it.
  return std::shared_ptr<Manager>(new Manager(std::move(ex), std::move(endpoint),
                                              peers::clean_name(computer_name, kComputerNameLimit), std::move(store),
                                              std::move(hub)));
}

void Manager::start() {
  hub::Receiver rx = hub_.subscribe();
  std::weak_ptr<Manager> weak = weak_from_this();
  tw::spawn(ex_, follow_hub(weak, std::move(rx)), "share hub subscriber");
  tw::spawn(ex_, tick(weak), "share ticker");
}

std::optional<ShareState> Manager::state() const {
  std::lock_guard lock(mu_);
  if (!session_) return std::nullopt;
  return session_->state;
}

ShareState Manager::invite(const ts::ShareInvite& params, const tw_protocol::agent::AgentSummary& agent,
                           bool english) {
  if (!params.grants.all_off()) throw tw::Error("this computer can share a viewing session");
  std::lock_guard lock(mu_);
  // An ended session still fills the slot, so it blocks a new invitation until it is removed.
  if (session_) throw tw::Error("dismiss the previous shared session first");
  const scope::Scope folder(agent.cwd);
  // The session is built in a local and moved into `session_` last, so an exception at any step
  // before that leaves the slot empty.
  Session s = Session::make(ex_, tw::uuid_v7(), ShareSide::Host, ShareStage::Inviting, name_, english);
  if (params.rules) s.state.rules.text = rules::validate(*params.rules);
  s.state.agent_id = agent.id;
  s.state.agent_here =
      ts::ShareAgent{peers::clean_name(agent.provider.id(), kProviderLimit), peers::clean_name(agent.title, kAgentNameLimit)};
  s.state.folder = tw::lossy_utf8(folder.root().string());
  const std::string last = tw::lossy_utf8(folder.name());
  // A last path part that is no usable name (empty, ".", ".." or holding a slash) is given as an
  // empty string.
  s.state.host_folder = (last.empty() || last == "." || last == ".." || last.find('/') != std::string::npos) ? "" : last;
  s.state.here = params.grants;
  s.state.duration = params.duration;
  invite::Invite inv = invite::Invite::make(tw::now_ms());
  s.state.invite = inv.info(inv.offer(endpoint_->addr(), name_));
  s.invitation = std::move(inv);
  publish(s);
  session_ = std::move(s);
  return session_->state;
}

// For "share-abc" the id looked up is "abc"; a bare "share-" leaves an empty id, which the id
// check rejects before the store is asked.
bool Manager::is_watch_chat(const std::string& agent_id) {
  if (!agent_id.starts_with(kWatchPrefix)) return false;
  const std::string_view id = std::string_view(agent_id).substr(kWatchPrefix.size());
  if (!log::valid_session_id(id)) return false;
  const auto stored = store_.share_session_state(id);
  if (!stored) return false;
  return log::read_identity(*stored).side == ShareSide::Guest;
}

void Manager::publish(const Session& s) const { hub_.global(ts::share_changed(&s.state)); }

void Manager::audit(Session& s, LogEvent event, std::string_view detail) {
  // This comes before the key check, so a line skipped because the log is full succeeds even
  // without a key.
  if (s.log_lines >= kMaxLogLines || (s.log_lines >= kMaxLogLines - 1 && event != LogEvent::Ended)) return;
  if (!s.key) throw tw::Error("shared session signing key missing");
  const ShareSide self = s.state.side;
  const log::Written line =
      log::append_local(store_, s.state.session_id, self, *s.key, event, self, detail, tw::now_ms());
  // Counted only after the append succeeded, so a store failure uses up none of the allowance.
  ++s.log_lines;
  // The line is already stored, so a refused send does not fail the caller. `audit_resumed` sends
  // this side's lines again once a link is back.
  if (s.link && !s.link->send(wire::Log{line.wire})) s.link->connection()->close(0, "shared log receiver is slow");
}

void Manager::audit_opened(Session& s) {
  if (s.state.side == ShareSide::Host) audit(s, LogEvent::InviteCreated, duration_name(s.state.duration));
  audit(s, LogEvent::Joined, "");
  audit(s, LogEvent::Accepted, fmt::format("v{}", s.state.rules.version));
}

// Call this before `Session::end`, which changes the stage tested here and drops the signing key.
void Manager::audit_end(Session& s, ShareEnd reason) {
  if (s.state.stage != ShareStage::Open) return;
  try {
    audit(s, LogEvent::Ended, ts::to_string(reason));
  } catch (const std::exception&) {
    tw::log::warn(kTarget, "could not record shared session end: {}", tw::to_error(std::current_exception()).chain());
  }
}

void Manager::audit_resumed(Session& s) {
  // Starting from 0 repeats every line this side wrote, since nothing here tracks what arrived;
  // `append_remote` on the receiving side recognises lines it already holds.
  for (ts::ShareLogEntry& entry : log::written_by(store_, s.state.session_id, s.state.side, 0))
    s.send(wire::Log{std::move(entry)});
  if (s.last_extension_answer) s.send(*s.last_extension_answer);
  // A request from the other side is answered again only if it was accepted here; one still
  // undecided sends nothing. A request from this side is repeated with the current deadline.
  if (const auto& ext = s.state.extension) {
    if (ext->asked_by == Where::There && s.extension_accepted) {
      s.send(wire::ExtendReply{ext->id, true});
    } else if (ext->asked_by == Where::Here) {
      if (!s.state.ends_at) throw tw::Error("no shared deadline");
      s.send(wire::Extend{ext->id, ext->minutes, *s.state.ends_at});
    }
  }
  // Written after the repeat above, so this new line goes out once, through `audit`.
  audit(s, LogEvent::LinkBack, "");
}

void Manager::open(Session& s, std::int64_t start_ms) {
  if (!s.state.peer) throw tw::Error("shared peer missing");
  // The peer is counted first and read back afterwards, so the snapshot shows the updated row; if
  // the row is gone, the snapshot carries no peer.
  peers::opened(store_, s.state.peer->key, tw::now_ms());
  const auto row = peers::get(store_, s.state.peer->key);
  if (row) {
    s.state.peer = peers::to_protocol(*row);
  } else {
    s.state.peer.reset();
  }
  if (s.state.side == ShareSide::Guest) {
    s.state.agent_id = std::string(kWatchPrefix) + s.state.session_id;
  } else {
    if (!s.state.agent_id) throw tw::Error("host chat missing");
    // Items already in the chat stay unshared: with a highest number of 42, item 42 is skipped
    // later and 43 is the first that can be relayed. A negative result becomes 0 before the
    // unsigned cast.
    s.watermark = static_cast<std::uint64_t>(std::max<std::int64_t>(store_.max_seq(*s.state.agent_id), 0));
  }
  s.state.started_at = start_ms;
  s.state.stage = ShareStage::Open;
  if (!s.link) throw tw::Error("shared link missing");
  s.link->set_open();
}

void Manager::extend_deadline(Session& s, const ShareExtension& extension) {
  const std::int64_t end = s.proposed_end(extension.minutes);
  Wire answer = wire::Extended{extension.id, end};
  // Sent before any field changes, so a refused message leaves the old deadline and the pending
  // request in place. A copy is sent because the answer is kept for a resume.
  s.send(answer);
  s.state.ends_at = end;
  s.last_extension_answer = std::move(answer);
  s.state.extension.reset();
  s.extension_accepted = false;
  audit(s, LogEvent::Extended, std::to_string(extension.minutes));
}

void Manager::expire() {
  const std::int64_t now = tw::now_ms();
  std::lock_guard lock(mu_);
  if (!session_) return;
  Session& s = *session_;
  std::optional<ShareEnd> reason;
  switch (s.state.stage) {
    case ShareStage::Inviting:
      if (s.invitation && now >= s.invitation->expires_at) reason = ShareEnd::InviteClosed;
      break;
    case ShareStage::Verifying:
      if (s.verify_deadline && now >= *s.verify_deadline) reason = ShareEnd::Expired;
      break;
    case ShareStage::Reviewing:
      if (s.state.ends_at && now >= *s.state.ends_at) reason = ShareEnd::Expired;
      break;
    case ShareStage::Open:
      if (s.state.ends_at && now >= *s.state.ends_at) {
        // The deadline is tested first, so a session that is both out of time and without a link
        // ends as expired.
        reason = ShareEnd::Expired;
      } else if (s.lost_at && tw::SteadyClock::now() - *s.lost_at >= lost_limit()) {
        reason = ShareEnd::LinkLost;
      }
      break;
    case ShareStage::Ended:
      break;
  }
  if (!reason) return;
  // The log line must be written while the session is open and its key exists, and it goes out
  // ahead of the farewell on the same link.
  audit_end(s, *reason);
  if (s.link) {
    // An open session says `Bye`; one that never opened is called off with `Abort`.
    const Wire last = s.state.stage == ShareStage::Open ? Wire(wire::Bye{*reason}) : Wire(wire::Abort{*reason});
    (void)s.link->send(last);
  }
  s.end(*reason, std::nullopt);
  publish(s);
}

void Manager::watch_items(std::string_view agent_id, const std::vector<tw_protocol::timeline::TimelineItem>& items) {
  std::lock_guard lock(mu_);
  if (!session_) return;
  Session& s = *session_;
  if (s.state.side != ShareSide::Host || s.state.stage != ShareStage::Open || s.state.agent_id != agent_id ||
      !s.state.ends_at || tw::now_ms() >= *s.state.ends_at || !s.state.agent_here)
    return;
  for (const auto& item : items) {
    if (item.seq <= s.watermark) continue;
    auto entry = watch::outgoing(item, *s.state.agent_here);
    // An entry whose id is still remembered is not relayed again, even if its item comes in
    // another event.
    if (!entry || watch::remembered(s.remembered, entry->id)) continue;
    if (s.link && !s.link->send(wire::Entry{*entry})) s.link->connection()->close(0, "shared chat receiver is slow");
    // Remembered even when there is no link or the link refused it; the send above took a copy, so
    // the original can be moved here.
    watch::remember(s.remembered, std::move(*entry));
  }
}

void Manager::accept_entry(Session& s, const ts::SharedEntry& entry) {
  if (!s.state.agent_id) throw tw::Error("shared chat missing");
  const std::int64_t now = tw::now_ms();
  if (!s.state.ends_at || now >= *s.state.ends_at) return;
  auto item = watch::incoming(*s.state.agent_id, entry, now);
  if (!item) return;
  // A false result means nothing new was stored, so a repeated entry is not shown to the clients
  // twice.
  if (!store_.append_shared_text(*item)) return;
  hub_.agent(*s.state.agent_id, tw_protocol::rpc::Event{tw_protocol::rpc::event::Timeline{*s.state.agent_id, {*item}}});
}

}  // namespace share::manager
}  // namespace tarnwell
