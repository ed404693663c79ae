/*
 * Chooses the relays an endpoint starts with, swaps public relays in and out while the preferred
 * one is down, and adds relay routes to a peer's address before dialling. Each watcher alternates
 * between two phases: waiting on the endpoint's relay status until an outage outlasts its grace
 * period, then probing until the preferred relay answers. Outage times live in a record the caller
 * passes in; watchers spawned here share the process-wide one, so an outage seen by one endpoint
 * shortens the wait of another.
 */
#include "tw-p2p/src/relay.hpp"

#include <algorithm>
#include <cstdlib>

#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tw_p2p::relay {

namespace {

constexpr std::string_view kTarget = "tw_p2p::relay";
// Every entry must be a valid relay URL, because public_relays dereferences the parse result
// without a check.
constexpr std::string_view kPublicList[] = {
    "https://use1-1.relay.tarnwell.dev/",
    "https://euc1-1.relay.tarnwell.dev/",
    "https://aps1-1.relay.tarnwell.dev/",
};

}  // namespace

std::vector<RelayUrl> public_relays() {
  std::vector<RelayUrl> out;
  for (auto text : kPublicList) out.push_back(*RelayUrl::parse(text));
  return out;
}

std::optional<RelayUrl> preferred_from(const char* value) {
  // The null test has to come first: building a string_view from a null pointer is undefined.
  if (value == nullptr || !tw::is_utf8(value)) return RelayUrl::parse(kBuiltinRelay);
  if (std::string_view(value) == kPublicKeyword) return std::nullopt;
  return RelayUrl::parse(value);
}

// The environment is read at each call and not cached, so endpoint setup, the watcher and dialling
// each see the value of that moment.
std::optional<RelayUrl> preferred() { return preferred_from(std::getenv("TW_RELAY_URL")); }

EndpointConfig endpoint_builder(bool address_lookup, const std::optional<RelayUrl>& preferred) {
  EndpointConfig c;
  c.address_lookup = address_lookup;
  c.public_relays = public_relays();
  if (preferred)
    c.relays.push_back(*preferred);
  else
    c.relays = c.public_relays;
  return c;
}

EndpointConfig endpoint_builder(bool address_lookup) { return endpoint_builder(address_lookup, preferred()); }

// ---- Health -----------------------------------------------------------------------

std::chrono::nanoseconds RelayHealth::grace(const RelayUrl& url, Instant now) {
  std::lock_guard lk(mu_);
  // The sweep runs before the lookup, so an outage left behind by a watcher that ended does not
  // use up the grace of a new one 300 s later.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_report >= kStale; });
  // An existing entry keeps its first_failure. With a first failure at 0 s, a call at 4 s returns
  // 6 s and a call at 12 s returns zero.
  auto [it, fresh] = entries_.try_emplace(url.text(), Entry{now, now});
  if (!fresh) it->second.last_report = now;
  const auto left = std::chrono::nanoseconds(kGrace) - (now - it->second.first_failure);
  return left.count() > 0 ? left : std::chrono::nanoseconds(0);
}

void RelayHealth::failed(const RelayUrl& url, Instant now) {
  std::lock_guard lk(mu_);
  // Backdating the first failure by the whole grace period makes a following grace call return
  // zero.
  entries_[url.text()] = Entry{now - kGrace, now};
}

void RelayHealth::clear(const RelayUrl& url) {
  std::lock_guard lk(mu_);
  entries_.erase(url.text());
}

bool RelayHealth::has(const RelayUrl& url) const {
  std::lock_guard lk(mu_);
  return entries_.count(url.text()) > 0;
}

RelayHealth& health() {
  static RelayHealth h;
  return h;
}

// ---- Watcher ----------------------------------------------------------------------

tw::Task<bool> reachable(Endpoint& ep, const RelayUrl& url) {
  RelayUrl target = url;
  auto probe = ep.probe_relay(std::move(target), kProbeLimit);
  const bool ok = co_await std::move(probe);
  co_return ok;
}

namespace {

// The race in wait_down yields only the winner's index, so the new status is handed back through
// `out`, which must outlive the task.
tw::Task<void> next_status(Endpoint& ep, std::uint64_t seen, RelayStatus& out) {
  out = co_await ep.relay_status_change(seen);
}

// Returns once the preferred relay counts as down (true) or the endpoint
// has closed (false).
tw::Task<bool> wait_down(Endpoint& ep, const RelayUrl& preferred, RelayHealth& health) {
  RelayStatus st = ep.relay_status();
  for (;;) {
    if (st.closed) co_return false;
    if (st.connected(preferred)) {
      health.clear(preferred);
      st = co_await ep.relay_status_change(st.version);
      continue;
    }
    // Recomputed on every pass: a status change that leaves the relay disconnected continues the
    // running grace period instead of starting another 10 s.
    const auto rest = health.grace(preferred, tw::SteadyClock::now());
    RelayStatus next;
    auto change = next_status(ep, st.version, next);
    auto sleep = tw::sleep(rest);
    const int first = co_await tw::first_of(std::move(change), std::move(sleep));
    if (first == 0) {
      st = std::move(next);
      continue;
    }
    health.failed(preferred, tw::SteadyClock::now());
    co_return true;
  }
}

// The public relays other than the preferred one: adding and later removing
// the preferred relay itself would leave the endpoint without it.
std::vector<RelayUrl> stand_ins(const Endpoint& ep, const RelayUrl& preferred) {
  std::vector<RelayUrl> out = ep.public_relays();
  std::erase(out, preferred);
  return out;
}

tw::Task<void> fallback_loop(std::shared_ptr<Endpoint> ep, RelayUrl preferred, RelayHealth& health) {
  const std::vector<RelayUrl> publics = stand_ins(*ep, preferred);
  for (;;) {
    const bool down = co_await wait_down(*ep, preferred, health);
    if (!down) co_return;
    tw::log::event(tw::log::Level::warn, kTarget, {tw::log::field("relay", preferred.text())},
                   "relay unreachable; the public relays stand in");
    for (const auto& r : publics) ep->add_relay(r);
    for (;;) {
      // Sleeping before the first probe keeps the public relays in place for at least 300 s, even
      // if the preferred relay returns sooner.
      co_await tw::sleep(kProbeInterval);
      const bool ok = co_await reachable(*ep, preferred);
      if (ok) break;
      health.failed(preferred, tw::SteadyClock::now());
    }
    // Clearing before the next wait_down gives the endpoint's own link a fresh 10 s to reconnect;
    // with the used-up entry still there, the fallback could start again at once.
    health.clear(preferred);
    for (const auto& r : publics) ep->remove_relay(r);
    tw::log::event(tw::log::Level::info, kTarget, {tw::log::field("relay", preferred.text())},
                   "relay reachable again");
  }
}

tw::Task<void> wait_closed(std::shared_ptr<Endpoint> ep) { co_await ep->closed(); }

}  // namespace

// `health` is held by reference and must outlive the task. Racing the loop against closure ends
// the watcher even in the middle of a 300 s sleep.
tw::Task<void> watch(std::shared_ptr<Endpoint> ep, RelayUrl preferred, RelayHealth& health) {
  auto loop = fallback_loop(ep, std::move(preferred), health);
  auto closed = wait_closed(ep);
  co_await tw::first_of(std::move(loop), std::move(closed));
}

void spawn_fallback_to(boost::asio::any_io_executor ex, std::shared_ptr<Endpoint> ep, RelayUrl preferred) {
  tw::spawn(ex, watch(std::move(ep), std::move(preferred), health()), "relay fallback");
}

void spawn_fallback(boost::asio::any_io_executor ex, std::shared_ptr<Endpoint> ep) {
  if (auto p = preferred()) spawn_fallback_to(std::move(ex), std::move(ep), std::move(*p));
}

// ---- Dialling ---------------------------------------------------------------------

EndpointAddr dial_routes(const Endpoint& local, EndpointAddr peer, const std::optional<RelayUrl>& preferred) {
  if (preferred &&
      std::none_of(peer.addrs.begin(), peer.addrs.end(), [](const TransportAddr& a) { return std::holds_alternative<RelayAddr>(a); }))
    add_relay_route(peer, *preferred);
  auto add_publics = [&] {
    for (const auto& r : local.public_relays()) add_relay_route(peer, r);
  };
  if (!preferred) {
    add_publics();
    return peer;
  }
  const std::vector<RelayUrl> mine = relay_urls(local.addr());
  // An endpoint with no relay in its own address gets no public routes here. If the preferred
  // relay is A and this endpoint lists only B, a peer without relays gets A and then the public
  // ones.
  if (mine.empty() || std::find(mine.begin(), mine.end(), *preferred) != mine.end()) return peer;
  add_publics();
  return peer;
}

EndpointAddr dial_routes(const Endpoint& local, EndpointAddr peer) {
  return dial_routes(local, std::move(peer), preferred());
}

}  // namespace tw_p2p::relay
