// The share manager's stage machine: links attached to the session, their
// receive loops, the messages each side takes in each stage, and the terms
// the host offers and both sides sign. Everything here but the loop task
// runs with the manager's lock held (see manager.hpp).
#include <ctime>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/src/share/rules.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::share::manager {
namespace {

namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;
using ts::Level;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kEightHoursMs = 28'800'000;

Level capped_level(Level l) { return l == Level::Off ? Level::Off : Level::Ask; }

// The path the endpoint marks as selected, else the only one, as the
// snapshot names it; none for another kind of address.
std::optional<ts::LinkPath> chosen_path(const tw_p2p::Connection& conn) {
  const auto paths = conn.paths();
  const tw_p2p::PathInfo* chosen = nullptr;
  for (const auto& p : paths)
    if (p.selected) chosen = &p;
  if (!chosen && paths.size() == 1) chosen = &paths.front();
  if (!chosen) return std::nullopt;
  if (std::holds_alternative<tw_p2p::RelayAddr>(chosen->remote)) return ts::LinkPath::Relay;
  if (std::holds_alternative<tw_p2p::IpAddr>(chosen->remote)) return ts::LinkPath::Direct;
  return std::nullopt;
}

// An agent description from the other computer, cleaned as ours are.
std::optional<ts::ShareAgent> cleaned(const std::optional<ts::ShareAgent>& agent) {
  if (!agent) return std::nullopt;
  return ts::ShareAgent{peers::clean_name(agent->provider, kProviderLimit),
                        peers::clean_name(agent->name, kAgentNameLimit)};
}

bool same_day(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

tw::Task<void> receive(std::weak_ptr<Manager> weak, link::EventReceiver events) {
  // Sharing, joining: a spawned task starts inline, and `attach` runs with
  // the manager's lock held; an event already waiting (the host's offer
  // right after the handshake) would take that lock again. Start later.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  for (;;) {
    auto got = co_await events.recv();
    if (!got) co_return;  // closed and empty
    auto m = weak.lock();
    if (!m) co_return;
    if (!m->take_event(*got)) co_return;
  }
}

}  // namespace

ts::Grants capped(const ts::Grants& g) {
  ts::Grants out = g;
  out.command = capped_level(g.command);
  out.git = capped_level(g.git);
  out.delete_ = capped_level(g.delete_);
  out.network = capped_level(g.network);
  out.screen = Level::Off;
  return out;
}

std::int64_t until_local_midnight(std::int64_t now_ms) {
  const std::int64_t secs = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  const std::time_t now = static_cast<std::time_t>(secs);
  std::tm today{};
  if (!localtime_r(&now, &today)) throw tw::Error("invalid local date");
  // The next day's date, normalised at its noon (no zone changes days there).
  std::tm next{};
  next.tm_year = today.tm_year;
  next.tm_mon = today.tm_mon;
  next.tm_mday = today.tm_mday + 1;
  next.tm_hour = 12;
  next.tm_isdst = -1;
  if (mktime(&next) == static_cast<std::time_t>(-1)) throw tw::Error("invalid local date");
  // Its 00:00 under either daylight flag; a result that does not read back
  // as that 00:00 does not exist.
  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm midnight{};
    midnight.tm_year = next.tm_year;
    midnight.tm_mon = next.tm_mon;
    midnight.tm_mday = next.tm_mday;
    midnight.tm_isdst = dst;
    const std::time_t at = mktime(&midnight);
    std::tm back{};
    if (!localtime_r(&at, &back)) continue;
    if (!same_day(back, next) || back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0) continue;
    if (!best || at < *best) best = at;
  }
  if (!best) throw tw::Error("local midnight is unavailable");
  const std::int64_t length = static_cast<std::int64_t>(*best) * 1000 - now_ms;
  return std::clamp<std::int64_t>(length, 1, kMaxSessionMs);
}

std::int64_t duration_ms(ts::ShareDuration duration, std::int64_t now_ms) {
  switch (duration) {
    case ts::ShareDuration::Hour:
      return kHourMs;
    case ts::ShareDuration::EightHours:
      return kEightHoursMs;
    case ts::ShareDuration::Today:
      return until_local_midnight(now_ms);
  }
  return kHourMs;
}

void Manager::attach(Session& s, std::shared_ptr<tw_p2p::Connection> conn, std::unique_ptr<tw_p2p::SendStream> send,
                     std::unique_ptr<tw_p2p::RecvStream> recv) {
  auto [tx, rx] = link::event_channel();
  const std::uint64_t number = next_link();
  const auto path = chosen_path(*conn);
  s.link.reset();
  s.link.emplace(link::Link::start(ex_, std::move(conn), number, std::move(send), std::move(recv),
                                   s.state.stage == ShareStage::Open, std::move(tx)));
  s.state.link = ts::ShareLink{true, path, std::nullopt, std::nullopt};
  s.lost_at.reset();
  tw::spawn(ex_, receive(weak_from_this(), std::move(rx)), "shared session receive loop");
}

bool Manager::take_event(const link::LinkEvent& event) {
  std::lock_guard lock(mu_);
  if (!session_ || !session_->link || session_->link->number() != event.link) return false;
  Session& s = *session_;
  switch (event.kind) {
    case link::LinkEvent::Kind::Broken:
      s.end(ShareEnd::Refused, std::nullopt);
      break;
    case link::LinkEvent::Kind::Closed:
      if (s.state.stage == ShareStage::Open) {
        s.link.reset();
        s.lost_at = tw::SteadyClock::now();
        s.state.link = ts::ShareLink{false, std::nullopt, std::nullopt, tw::now_ms()};
        try {
          audit(s, LogEvent::LinkLost, "");
        } catch (const std::exception&) {
          tw::log::warn(kTarget, "could not record shared link loss: {}",
                        tw::to_error(std::current_exception()).chain());
          s.end(ShareEnd::Refused, std::nullopt);
        }
        publish(s);
        return false;
      }
      s.end(ShareEnd::LinkLost, std::nullopt);
      break;
    case link::LinkEvent::Kind::Frame:
      try {
        if (!event.message) throw tw::Error("unexpected frame for this shared session stage");
        handle_wire(s, *event.message);
      } catch (const std::exception&) {
        tw::log::debug(kTarget, "shared session frame refused: {}", tw::to_error(std::current_exception()).chain());
        s.end(ShareEnd::Refused, std::nullopt);
      }
      break;
  }
  publish(s);
  return s.state.stage != ShareStage::Ended;
}

void Manager::handle_wire(Session& s, const Wire& message) {
  const bool host = s.state.side == ShareSide::Host;
  const ShareStage stage = s.state.stage;
  const bool is_open = stage == ShareStage::Open;
  const std::int64_t now = tw::now_ms();

  if (host && stage == ShareStage::Verifying && message.get_if<wire::Verified>()) {
    if (!s.verify_deadline || now >= *s.verify_deadline) throw tw::Error("the shared verification expired");
    s.confirmed_there = true;
    if (s.confirmed_here) offer_terms(s);
    return;
  }
  if (host && stage == ShareStage::Reviewing) {
    if (const auto* m = message.get_if<wire::Accept>()) {
      if (m->rules_version != s.state.rules.version) throw tw::Error("the guest agreed to another rules version");
      const ts::Grants grants = capped(m->grants);
      const sas::Bytes32 digest = terms_digest(s, grants);
      if (!s.peer_key) throw tw::Error("guest key missing");
      const std::string_view signed_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
      if (!keys::valid_key(*s.peer_key) || !sas::unhex64(m->sig) || !keys::verify(*s.peer_key, signed_bytes, m->sig))
        throw tw::Error("guest did not sign these terms");
      if (!s.state.here.all_off() || !grants.all_off()) throw tw::Error("shared agent protections did not start");
      s.state.there = grants;
      s.state.agent_there = cleaned(m->agent);
      if (!s.state.ends_at) throw tw::Error("no shared end time");
      const std::string sig = terms_signature(s, grants);
      const std::int64_t ends_at = *s.state.ends_at;
      open(s, now);
      s.send(wire::Opened{now, ends_at, sig});
      audit_opened(s);
      return;
    }
  }
  if (!host && stage == ShareStage::Verifying) {
    if (const auto* m = message.get_if<wire::Offer>()) {
      if (!s.confirmed_here) throw tw::Error("the guest has not confirmed the digits");
      if (m->ends_at <= now || m->ends_at - now > kMaxSessionMs) throw tw::Error("invalid shared session end");
      if (m->rules.version == 0) throw tw::Error("invalid rules version");
      std::string text = rules::validate(m->rules.text);
      s.state.rules = ts::SessionRules{m->rules.version, std::move(text), m->rules.updated_at};
      s.state.there = capped(m->grants);
      s.state.host_folder = peers::clean_name(m->folder, kHostFolderLimit);
      s.state.duration = m->duration;
      s.state.ends_at = m->ends_at;
      s.state.agent_there = cleaned(m->agent);
      s.state.sas.reset();
      s.state.stage = ShareStage::Reviewing;
      return;
    }
  }
  if (!host && stage == ShareStage::Reviewing && s.terms_accepted) {
    if (const auto* m = message.get_if<wire::Opened>()) {
      if (!s.state.ends_at || m->started_at >= m->ends_at || m->ends_at != *s.state.ends_at || now >= *s.state.ends_at)
        throw tw::Error("invalid shared session time");
      const sas::Bytes32 digest = terms_digest(s, s.state.here);
      if (!s.peer_key) throw tw::Error("host key missing");
      const std::string_view signed_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
      if (!keys::valid_key(*s.peer_key) || !keys::verify(*s.peer_key, signed_bytes, m->sig))
        throw tw::Error("host did not sign these terms");
      open(s, m->started_at);
      audit_opened(s);
      return;
    }
  }
  if (stage == ShareStage::Verifying || stage == ShareStage::Reviewing) {
    if (const auto* m = message.get_if<wire::Abort>()) {
      s.end(m->reason, Where::There);
      return;
    }
  }
  if (!is_open) throw tw::Error("unexpected frame for this shared session stage");

  if (const auto* m = message.get_if<wire::Entry>(); m && !host) {
    accept_entry(s, m->entry);
    return;
  }
  if (const auto* m = message.get_if<wire::RulesChange>(); m && !host) {
    if (m->rules.version < s.state.rules.version) throw tw::Error("shared rules version went backwards");
    std::string text = rules::validate(m->rules.text);
    if (m->rules.version != s.state.rules.version) {
      s.state.rules = ts::SessionRules{m->rules.version, std::move(text), m->rules.updated_at};
    } else if (text != s.state.rules.text || m->rules.updated_at != s.state.rules.updated_at) {
      throw tw::Error("shared rules changed under the same version");
    }
    return;
  }
  if (const auto* m = message.get_if<wire::Extend>()) {
    if (!log::valid_session_id(m->id)) throw tw::Error("invalid shared extension id");
    if (!s.state.ends_at || *s.state.ends_at != m->prior_end) return;  // made against another deadline
    try {
      (void)s.proposed_end(m->minutes);
    } catch (const tw::Error&) {
      return;
    }
    if (s.last_extension_answer) {
      const auto* last = s.last_extension_answer->get_if<wire::ExtendReply>();
      if (last && last->id == m->id && !last->accept) {
        s.send(*s.last_extension_answer);
        return;
      }
    }
    const auto& pending = s.state.extension;
    if (!pending || (!host && pending->asked_by == Where::Here)) {
      s.state.extension = ts::ShareExtension{m->id, m->minutes, Where::There, now};
      s.extension_accepted = false;
    }
    return;
  }
  if (const auto* m = message.get_if<wire::ExtendReply>()) {
    const auto& pending = s.state.extension;
    if (!pending || pending->id != m->id || pending->asked_by == Where::There) return;
    if (m->accept) {
      if (!host) throw tw::Error("only the host confirms a new deadline");
      const ts::ShareExtension ext = *pending;
      extend_deadline(s, ext);
      return;
    }
    s.state.extension.reset();
    s.extension_accepted = false;
    return;
  }
  if (const auto* m = message.get_if<wire::Extended>(); m && !host) {
    if (!s.state.ends_at || m->ends_at <= *s.state.ends_at) return;
    const auto& pending = s.state.extension;
    if (!pending || pending->id != m->id || (pending->asked_by == Where::There && !s.extension_accepted))
      throw tw::Error("the guest did not accept this new deadline");
    if (s.proposed_end(pending->minutes) != m->ends_at) throw tw::Error("unexpected shared deadline");
    s.state.ends_at = m->ends_at;
    s.state.extension.reset();
    s.extension_accepted = false;
    return;
  }
  if (const auto* m = message.get_if<wire::Log>()) {
    if (m->entry.seq > kMaxLogLines) throw tw::Error("shared session log limit exceeded");
    if (!s.peer_key) throw tw::Error("shared peer key missing");
    log::append_remote(store_, s.state.session_id, s.state.side, *s.peer_key, m->entry, now);
    return;
  }
  if (const auto* m = message.get_if<wire::Ping>()) {
    s.send(wire::Pong{m->n});
    return;
  }
  if (message.get_if<wire::Pong>()) return;
  if (const auto* m = message.get_if<wire::Bye>()) {
    s.end(m->reason, Where::There);
    return;
  }
  throw tw::Error("unexpected frame for this shared session stage");
}

void Manager::offer_terms(Session& s) {
  const std::int64_t now = tw::now_ms();
  const std::int64_t ends_at = now + duration_ms(s.state.duration, now);
  wire::Offer offer{s.state.rules, s.state.here, s.state.host_folder, ends_at, s.state.duration, s.state.agent_here};
  s.send(std::move(offer));
  s.state.stage = ShareStage::Reviewing;
  s.state.ends_at = ends_at;
  s.state.sas.reset();
}

sas::Bytes32 Manager::terms_digest(const Session& s, const ts::Grants& guest) const {
  if (!s.state.peer) throw tw::Error("shared peer missing");
  const tw_p2p::PublicKey peer_endpoint = tw_p2p::parse_key(s.state.peer->key);
  if (!s.key) throw tw::Error("shared session key missing");
  if (!s.peer_key) throw tw::Error("shared peer key missing");
  if (!s.state.ends_at || tw::now_ms() >= *s.state.ends_at) throw tw::Error("shared offer expired");
  const tw_p2p::PublicKey own = endpoint_->id();
  sas::TermsInputs in;
  in.session_id = s.state.session_id;
  const bool host = s.state.side == ShareSide::Host;
  in.host_endpoint = host ? own : peer_endpoint;
  in.guest_endpoint = host ? peer_endpoint : own;
  in.host_session = host ? s.key->public_key() : *s.peer_key;
  in.guest_session = host ? *s.peer_key : s.key->public_key();
  in.rules = s.state.rules;
  in.host_grants = host ? s.state.here : s.state.there;
  in.guest_grants = guest;
  in.ends_at = *s.state.ends_at;
  return sas::accept_digest(in);
}

std::string Manager::terms_signature(const Session& s, const ts::Grants& guest) const {
  if (!s.key) throw tw::Error("shared session key missing");
  return s.key->sign(terms_digest(s, guest));
}

}  // namespace tarnwell::share::manager
