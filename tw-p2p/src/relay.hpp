#pragma once
// Which relay the endpoint uses, and the fallback while it is down.
//
// The preferred relay comes from TW_RELAY_URL (else the built-in relay
// server); with one, the endpoint's relay set is that relay alone and a
// watcher task follows its health: once it has been disconnected for the
// grace period (10 s from the first failure of an outage), the public relays
// are added beside it; every 300 s a throw-away endpoint probes the
// preferred relay, and when it gets online the public relays go again. With
// no preferred relay (the keyword, or a value that is not a relay URL) the
// endpoint runs on the public relays and nothing watches.
//
// The built-in relay, the keyword and the public relay list are the
// deployment values below; nothing else names them.
//
// Ownership and tasks: one watcher per endpoint, detached, holding the
// endpoint until it closes; it ends at any step when the endpoint closes.
// `HEALTH` is the one process-wide `RelayHealth`, shared by the watchers; its
// mutex is held only inside its own calls, never across a wait.
//
// Errors: nothing here fails. An unusable TW_RELAY_URL is not reported; a
// probe endpoint that cannot bind counts as an unreachable relay; relay
// changes on a closing endpoint are dropped by the endpoint.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tw-p2p/src/endpoint.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace tw_p2p::relay {

// The vendor relay server used when TW_RELAY_URL is unset.
inline constexpr std::string_view kBuiltinRelay = "https://relay.tarnwell.dev/";
// The TW_RELAY_URL value that selects the public relays.
inline constexpr std::string_view kPublicKeyword = "pr";
// The public relays, in the order they are added.
std::vector<RelayUrl> public_relays();

inline constexpr std::chrono::seconds kGrace{10};
inline constexpr std::chrono::seconds kStale{300};
inline constexpr std::chrono::seconds kProbeInterval{300};
inline constexpr std::chrono::seconds kProbeLimit{10};

// The preferred relay for a TW_RELAY_URL value (nullptr: unset): unset or
// not UTF-8 gives the built-in relay, the keyword none, a relay URL that
// URL, anything else none.
std::optional<RelayUrl> preferred_from(const char* value);
// The same from the environment.
std::optional<RelayUrl> preferred();

// Endpoint settings: the relay set is the preferred relay alone when there
// is one, else the public relays; the public relays are always known to the
// endpoint for the fallback. Labels and key are left for the caller.
EndpointConfig endpoint_builder(bool address_lookup, const std::optional<RelayUrl>& preferred);
EndpointConfig endpoint_builder(bool address_lookup);

// Outages of relays: per URL the first failure of the current outage and
// the last time the relay was reported. Thread-safe.
class RelayHealth {
 public:
  using Instant = tw::SteadyClock::time_point;
  // Drops entries not reported for 300 s, records a report of `url` now
  // (opening an outage when it has none) and returns what is left of its
  // 10 s grace period (zero once used up).
  std::chrono::nanoseconds grace(const RelayUrl& url, Instant now);
  // Marks `url` down with its grace period used up.
  void failed(const RelayUrl& url, Instant now);
  // Ends the outage of `url` (it is connected again).
  void clear(const RelayUrl& url);
  bool has(const RelayUrl& url) const;

 private:
  struct Entry {
    Instant first_failure;
    Instant last_report;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process-wide health record, created empty on first use.
RelayHealth& health();

// Whether a throw-away endpoint gets online on `url` within 10 s.
tw::Task<bool> reachable(Endpoint& ep, const RelayUrl& url);

// The fallback watcher of `ep` for `preferred`, on `health`: runs until the
// endpoint closes. Tests run it directly; `spawn_fallback_to` detaches it
// on the process-wide record.
tw::Task<void> watch(std::shared_ptr<Endpoint> ep, RelayUrl preferred, RelayHealth& health);
void spawn_fallback_to(boost::asio::any_io_executor ex, std::shared_ptr<Endpoint> ep, RelayUrl preferred);
// Starts the watcher when there is a preferred relay; else does nothing.
void spawn_fallback(boost::asio::any_io_executor ex, std::shared_ptr<Endpoint> ep);

// A peer's address with the relay routes this computer can use: the
// preferred relay when the peer lists no relay; every public relay when
// there is no preferred relay or when this endpoint currently runs on
// relays other than the preferred one (relay URLs compare by text).
EndpointAddr dial_routes(const Endpoint& local, EndpointAddr peer, const std::optional<RelayUrl>& preferred);
EndpointAddr dial_routes(const Endpoint& local, EndpointAddr peer);

}  // namespace tw_p2p::relay
