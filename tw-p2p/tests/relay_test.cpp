// Relay choice, the health record and the fallback watcher, on the fabric
// and a virtual clock.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tw-agent/tests/harness.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-p2p/src/relay.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace tw_p2p_test {

namespace {

using namespace std::chrono_literals;
namespace relay = tw_p2p::relay;
using tw_p2p::Endpoint;
using tw_p2p::EndpointAddr;
using tw_p2p::Fabric;
using tw_p2p::RelayUrl;

// Only for texts known to parse: the result is dereferenced without a check.
RelayUrl relay_url(std::string_view text) { return *RelayUrl::parse(text); }

// Log events with their fields while it exists.
class Events : public tw::log::Backend {
 public:
  // The backend is global to the process, so only one of these can collect at a time. The
  // destructor sets null rather than the former backend, so a nested one would leave the outer one
  // without events.
  Events() { tw::log::set_backend(this); }
  ~Events() override { tw::log::set_backend(nullptr); }
  // Takes every level and target, so that a count depends only on what was logged.
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level level, std::string_view target, std::string_view message,
             const tw::log::Fields& fields) override {
    // Gives "<level number> <target>: <message> key=value ...", with the fields in their own
    // order. The texts counted at the end of the watcher test rely on this exact shape.
    std::string line = fmt::format("{} {}: {}", static_cast<int>(level), target, message);
    for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, v);
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  // Counts lines, not occurrences: a line that holds `text` twice counts once. As a substring
  // match, it lets the caller leave out the level number at the front.
  std::size_t count(std::string_view text) const {
    std::lock_guard lk(mu_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// `ep` and `pref` are taken by value and so live in the coroutine's frame; `health` and `done` are
// references and must outlive the watcher. `done` is set only on a normal return: if `watch`
// throws, it stays false.
tw::Task<void> run_watcher(std::shared_ptr<Endpoint> ep, RelayUrl pref, relay::RelayHealth& health, bool& done) {
  co_await relay::watch(std::move(ep), std::move(pref), health);
  done = true;
}

// Starts the watcher beside the calling task; `done` is set when it ends.
tw::Task<void> spawn_watcher(std::shared_ptr<Endpoint> ep, RelayUrl pref, relay::RelayHealth& health, bool& done) {
  // Awaiting this task ends once the watcher is spawned, not when it finishes. It runs on the
  // caller's own executor, next to the test's steps.
  auto ex = co_await boost::asio::this_coro::executor;
  tw::spawn(ex, run_watcher(std::move(ep), std::move(pref), health, done), "watcher");
}

TEST(RelayChoice, TwRelayUrlDecidesTheRelaySetAndTheWatcher) {
  // An empty list would make the comparisons below with the public relays say nothing.
  const auto publics = relay::public_relays();
  ASSERT_FALSE(publics.empty());
  const RelayUrl builtin = relay_url(relay::kBuiltinRelay);
  struct Case {
    std::string name;
    const char* value;  // nullptr: unset
    std::optional<RelayUrl> preferred;
  };
  // The byte 0xff occurs nowhere in valid UTF-8. The hex escape ends at the dot, which is no hex
  // digit.
  const std::string not_utf8 = "https://r\xff.example/";
  const std::string keyword(relay::kPublicKeyword);
  // Two outcomes must be kept apart: an unset or non-UTF-8 value gives the built-in relay, while
  // readable text that is no http(s) URL, or the keyword, gives no preferred relay at all. The
  // `value` pointers refer to the strings above, which must outlive this table.
  const Case cases[] = {
      {"unset", nullptr, builtin},
      {"not UTF-8", not_utf8.c_str(), builtin},
      {"valid", "https://mine.example:8443", relay_url("https://mine.example:8443/")},
      {"unparsable", "::not a url", std::nullopt},
      {"not http", "ftp://relay.example/", std::nullopt},
      {"keyword", keyword.c_str(), std::nullopt},
  };
  EXPECT_EQ(keyword.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value)
      ::setenv("TW_RELAY_URL", c.value, 1);
    else
      ::unsetenv("TW_RELAY_URL");
    EXPECT_EQ(relay::preferred(), c.preferred);
    const auto config = relay::endpoint_builder(false);
    // With a preferred relay the set is that relay alone; without one it is the whole public list.
    // Vectors compare element by element, so the order counts too.
    const std::vector<RelayUrl> want = c.preferred ? std::vector<RelayUrl>{*c.preferred} : publics;
    EXPECT_EQ(config.relays, want);
    // The public list is carried in the config even when the set holds only the preferred relay.
    EXPECT_EQ(config.public_relays, publics);
    EXPECT_FALSE(config.address_lookup);
    EXPECT_TRUE(relay::endpoint_builder(true).address_lookup);
  }
  ::unsetenv("TW_RELAY_URL");
}

TEST(RelayHealth, GraceCountsFromTheFirstFailureOfAnOutage) {
  const RelayUrl r = relay_url("https://r.example/");
  const RelayUrl other = relay_url("https://other.example/");
  // Times are passed in as offsets from this fixed point, so the test needs no running clock.
  const auto t0 = tw::SteadyClock::time_point{} + 1000s;
  struct Step {
    std::string what;  // "grace", "failed" or "clear"
    const RelayUrl* relay;
    std::chrono::seconds at;
    std::chrono::seconds want;  // for grace
  };
  // The steps share one record, so their order matters. A grace call is itself a failure report:
  // the one at 0 s opens the outage with 10 s, the one at 4 s gets 10 - 4 = 6 s, and the one at 11
  // s gets 0, not a negative time.
  const Step steps[] = {
      {"grace", &r, 0s, 10s},
      {"grace", &r, 4s, 6s},
      {"grace", &r, 11s, 0s},
      // A connected relay ends the outage: the next one has its full grace.
      {"clear", &r, 12s, 0s},
      {"grace", &r, 20s, 10s},
      // failed: grace used up at once.
      {"failed", &r, 21s, 0s},
      {"grace", &r, 21s, 0s},
      // Reports keep the entry: 299 s after the last one it is still there.
      {"grace", &r, 320s, 0s},
      // Another relay's report 300 s after r's last one drops r's entry...
      {"grace", &other, 620s, 10s},
      // ...so r's next failure opens a new outage.
      {"grace", &r, 621s, 10s},
  };
  relay::RelayHealth h;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what + " at " + std::to_string(s.at.count()));
    if (s.what == "grace") {
      EXPECT_EQ(h.grace(*s.relay, t0 + s.at), std::chrono::nanoseconds(s.want));
    } else if (s.what == "failed") {
      h.failed(*s.relay, t0 + s.at);
    } else {
      h.clear(*s.relay);
      // The entry must be gone, not just reset to some time: the next report, at 20 s, has to open
      // a new outage.
      EXPECT_FALSE(h.has(*s.relay));
    }
  }
}

// The watcher against a script of relay changes, checked at given times.
TEST(RelayFallback, WatcherFollowsTheScript) {
  enum class Act { Up, Down, Other, Check, Close };
  struct Step {
    // Absolute, not the gap since the step before.
    int at;  // seconds after the endpoint's start
    Act act;
    bool fallen = false;  // for Check: the public relays are in the set
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // Fallback and recovery log lines expected over the whole case.
    std::size_t warnings;
    std::size_t recoveries;
  };
  using A = Act;
  // Checks sit just before and after each expected switch. The relay starts down, so the fallback
  // comes at 10 s (checks at 9 and 11) and the first probe at 310 s (309 and 311). A drop at 38 s
  // falls back at 48 s (47 and 49). In the failed-probe case the relay is still down at 310 s;
  // coming up at 330 s changes nothing until the next probe, between 615 and 622 s. A close at 315
  // s falls inside the probe begun at 310 s.
  const Case cases[] = {
      {"connected within 10 s",
       {{8, A::Up}, {9, A::Check, false}, {30, A::Check, false}, {31, A::Close}}, 0, 0},
      {"down for 10 s",
       {{9, A::Check, false}, {11, A::Check, true}, {12, A::Close}}, 1, 0},
      {"other changes keep the grace",
       {{3, A::Other}, {6, A::Other}, {9, A::Check, false}, {11, A::Check, true}, {12, A::Close}}, 1, 0},
      {"reconnect at 8 s, drop 30 s later",
       {{8, A::Up}, {38, A::Down}, {47, A::Check, false}, {49, A::Check, true}, {50, A::Close}}, 1, 0},
      {"first probe 300 s after the switch",
       {{11, A::Check, true}, {100, A::Up}, {309, A::Check, true}, {311, A::Check, false}, {320, A::Check, false},
        {321, A::Close}}, 1, 1},
      {"a failed probe keeps the public relays",
       {{11, A::Check, true}, {330, A::Up}, {615, A::Check, true}, {622, A::Check, false}, {623, A::Close}}, 1, 1},
      {"after recovery a new outage falls back again",
       {{305, A::Up}, {311, A::Check, false}, {320, A::Down}, {329, A::Check, false}, {331, A::Check, true},
        {332, A::Close}}, 2, 1},
      {"closed while watching", {{5, A::Close}}, 0, 0},
      {"closed while fallen back", {{100, A::Close}}, 1, 0},
      {"closed during a probe", {{315, A::Close}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first, so destroyed last: it still collects while the endpoint, the fabric and the
    // harness go away.
    Events log;
    tw_agent_test::Harness h;
    Fabric fabric;
    const RelayUrl pref = relay_url("https://preferred.example/");
    const auto publics = relay::public_relays();
    // Down before the bind, so the outage begins with the endpoint and the 10 s of grace count
    // from the start.
    fabric.set_relay_up(pref, false);
    auto ep = fabric.bind(relay::endpoint_builder(false, pref));
    relay::RelayHealth health;
    h.run<bool>(
        [&]() -> tw::Task<bool> {
          bool done = false;
          auto watcher = spawn_watcher(ep, pref, health, done);
          co_await std::move(watcher);
          const auto start = tw::SteadyClock::now();
          for (const Step& s : c.steps) {
            // Measured from `start`, so time used by earlier steps does not shift later ones. A
            // time already reached needs no sleep.
            const auto wait = start + std::chrono::seconds(s.at) - tw::SteadyClock::now();
            if (wait.count() > 0) co_await tw::sleep(wait);
            SCOPED_TRACE(s.at);
            switch (s.act) {
              case A::Up: fabric.set_relay_up(pref, true); break;
              case A::Down: fabric.set_relay_up(pref, false); break;
              case A::Other: {
                // A status change that does not show the preferred relay connected.
                const RelayUrl extra = relay_url("https://extra.example/");
                // Kept down, so that adding it can't show a connected relay; removing it again
                // leaves the set as it was.
                fabric.set_relay_up(extra, false);
                ep->add_relay(extra);
                ep->remove_relay(extra);
                break;
              }
              case A::Check: {
                const auto st = ep->relay_status();
                // True only when the complete public list is in the set; a part of it counts as
                // not fallen back.
                const bool fallen = std::all_of(publics.begin(), publics.end(), [&](const RelayUrl& r) {
                  return std::any_of(st.relays.begin(), st.relays.end(), [&](const auto& x) { return x.url == r; });
                });
                EXPECT_EQ(fallen, s.fallen);
                EXPECT_EQ(st.relays.front().url, pref);  // the preferred relay always stays
                break;
              }
              case A::Close: co_await ep->close(); break;
            }
          }
          // Closing ends the watcher at once, whatever it was doing.
          const auto closed_at = tw::SteadyClock::now();
          while (!done) co_await tw::sleep(100ms);
          // The poll above wakes every 100 ms, which this limit leaves room for.
          EXPECT_LE(tw::SteadyClock::now() - closed_at, 1s);
          co_return true;
        },
        500ms);
    EXPECT_EQ(log.count("tw_p2p::relay: relay unreachable; the public relays stand in relay=https://preferred.example/"),
              c.warnings);
    EXPECT_EQ(log.count("tw_p2p::relay: relay reachable again relay=https://preferred.example/"), c.recoveries);
  }
}

// A preferred relay that is also on the public list stays in the set
// through a fallback and its recovery (removing the public relays must not
// take it away).
TEST(RelayFallback, APreferredPublicRelayStaysThroughRecovery) {
  tw_agent_test::Harness h;
  Fabric fabric;
  const auto publics = relay::public_relays();
  // The preferred relay is itself one of the relays that a recovery takes out.
  const RelayUrl pref = publics.front();
  fabric.set_relay_up(pref, false);
  auto ep = fabric.bind(relay::endpoint_builder(false, pref));
  relay::RelayHealth health;
  h.run<bool>(
      [&]() -> tw::Task<bool> {
        bool done = false;
        auto watcher = spawn_watcher(ep, pref, health, done);
        co_await std::move(watcher);
        co_await tw::sleep(11s);
        // At 11 s the 10 s of grace are over. The size equals the public list's because the
        // preferred relay is on it and must not be listed twice.
        EXPECT_EQ(ep->relay_status().relays.size(), publics.size());
        fabric.set_relay_up(pref, true);
        co_await tw::sleep(300s);  // the probe at 310 s succeeds
        const auto st = ep->relay_status();
        // Together with the next check: the other public relays are gone, and the one left is the
        // preferred relay, connected.
        EXPECT_EQ(st.relays.size(), 1u);
        EXPECT_TRUE(st.connected(pref));
        co_await ep->close();
        while (!done) co_await tw::sleep(100ms);
        co_return true;
      },
      500ms);
}

TEST(RelayRoutes, DialRoutesAddsWhatThisComputerCanUse) {
  const RelayUrl pref = relay_url("https://preferred.example/");
  const RelayUrl theirs = relay_url("https://theirs.example/");
  const auto publics = relay::public_relays();
  struct Case {
    std::string name;
    // What `dial_routes` is told, apart from the local endpoint, which is bound with `pref` in
    // every case.
    std::optional<RelayUrl> preferred;
    bool pref_up;      // the local endpoint's preferred relay
    bool fallen_back;  // the public relays are in the local set
    bool peer_has_relay;
    std::vector<RelayUrl> want;  // the peer's relay routes afterwards
  };
  std::vector<RelayUrl> pref_and_publics{pref};
  // The relay already at hand comes first and the public ones follow in their list's order, since
  // the comparison below depends on order.
  pref_and_publics.insert(pref_and_publics.end(), publics.begin(), publics.end());
  std::vector<RelayUrl> theirs_and_publics{theirs};
  theirs_and_publics.insert(theirs_and_publics.end(), publics.begin(), publics.end());
  // The public relays are added when the local set holds them or when there is no preferred relay.
  // Otherwise a peer that lists a relay keeps just that one, and a peer that lists none gets the
  // preferred relay, even while it is not connected.
  const Case cases[] = {
      {"peer lists a relay, local on the preferred", pref, true, false, true, {theirs}},
      {"peer lists none, local on the preferred", pref, true, false, false, {pref}},
      {"peer lists none, local fallen back", pref, false, true, false, pref_and_publics},
      {"peer lists a relay, local fallen back", pref, false, true, true, theirs_and_publics},
      {"local has no relay connected", pref, false, false, false, {pref}},
      {"no preferred relay, peer lists none", std::nullopt, true, false, false, publics},
      {"no preferred relay, peer lists one", std::nullopt, true, false, true, theirs_and_publics},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fabric fabric;
    fabric.set_relay_up(pref, c.pref_up);
    auto local = fabric.bind(relay::endpoint_builder(false, pref));
    // Brings about the fallen-back state by hand, so no watcher or clock is needed.
    if (c.fallen_back)
      for (const auto& r : publics) local->add_relay(r);
    EndpointAddr peer;
    peer.id = tw_p2p::SecretKey::generate().public_key();
    // A direct address ahead of any relay, to show below that adding routes keeps it, and keeps it
    // first.
    peer.addrs.push_back(tw_p2p::IpAddr{boost::asio::ip::make_address("192.168.1.9"), 7000});
    if (c.peer_has_relay) peer.addrs.push_back(tw_p2p::RelayAddr{theirs.text()});
    const EndpointAddr out = relay::dial_routes(*local, peer, c.preferred);
    // Compares the relay routes only; the two checks after it cover the id and the direct address.
    EXPECT_EQ(tw_p2p::relay_urls(out), c.want);
    EXPECT_EQ(out.id, peer.id);
    EXPECT_TRUE(std::holds_alternative<tw_p2p::IpAddr>(out.addrs.front()));
  }
}

}  // namespace

}  // namespace tw_p2p_test
