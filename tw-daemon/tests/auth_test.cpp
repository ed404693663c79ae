/*
 * Checks panel sign-in from reading request headers up to limiting failed logins. The request
 * tests hand built header sets to free functions and compare the answers, with no store or
 * runtime. The store tests open a new database in a temporary directory and put an Auth on top of
 * it, so that a password set through the free function and sessions checked through Auth meet in
 * the same store. The login tests add a running runtime for the coroutines. Where age matters, a
 * virtual clock is created before the Auth, while the failure counter is simply given its time
 * points.
 */
#include "tw-daemon/src/auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/test_env.hpp"

namespace TW_UNIT_ID {

namespace auth = tarnwell::auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// The port is filler; the cases vary just the address.
tcp::endpoint peer(const std::string& ip) { return {asio::ip::make_address(ip), 50000}; }

// What a shell command prints (trailing newline removed).
std::string shell(const std::string& cmd) {
  // A command that prints nothing gives "", which the argon2 test below uses to detect a missing
  // tool.
  std::string out = tw_agent_test::run_command(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PanelAuthRequest, SessionCookieIsTheFirstExactPiece) {
  struct Case {
    std::vector<std::string> cookies;
    // nullopt means no such cookie, while "" means the cookie is there with an empty value.
    std::optional<std::string> want;
  };
  // The name is case-sensitive and needs its "=", the first match wins across header lines, and
  // spaces around a piece are dropped. The value starts after the first "=", so "tw_session=a=b;
  // tw_session=c" gives "a=b". A line holding a control byte is skipped whole, which is why Z
  // loses to W.
  const Case cases[] = {
      {{"a=1; tw_session=X; b=2"}, "X"},
      {{"tw_session"}, std::nullopt},
      {{"a=1", "tw_session=Y"}, "Y"},
      {{"TW_SESSION=X"}, std::nullopt},
      {{"tw_session="}, ""},
      {{"tw_session=a=b; tw_session=c"}, "a=b"},
      {{"  tw_session=T  ;x=1"}, "T"},
      {{"bad\x01; tw_session=Z", "tw_session=W"}, "W"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auth::Headers h;
    for (auto& v : c.cookies) h.add("Cookie", v);
    SCOPED_TRACE(c.cookies.empty() ? "" : c.cookies.front());
    EXPECT_EQ(auth::session_cookie(h), c.want);
  }
}

TEST(PanelAuthRequest, CookieStrings) {
  // Max-Age is in seconds: 2592000 is 30 days and 86400 is one day. The last argument decides
  // whether Secure is added.
  EXPECT_EQ(auth::session_set_cookie("tok", 2592000s, false),
            "tw_session=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  EXPECT_EQ(auth::session_set_cookie("tok", 86400s, true),
            "tw_session=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400; Secure");
  // Max-Age=0 makes the browser drop the cookie. The name and Path must equal those used when
  // setting it, or the browser would treat it as a different cookie and keep the session one.
  EXPECT_EQ(auth::clearing_cookie(), "tw_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Token hashes are 64 lower-case hex digits of SHA-256 (a standard vector).
  EXPECT_EQ(auth::token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PanelAuthRequest, ClientAddressTrustsOnlyALocalProxysOwnEntry) {
  struct Case {
    bool trust;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      // The proxy appended the last entry; what comes before is the client's own writing.
      {true, "127.0.0.1", {{"x-forwarded-for", "203.0.113.7, 10.0.0.1"}}, "10.0.0.1"},
      {true, "127.0.0.1", {{"x-forwarded-for", "203.0.113.7"}}, "203.0.113.7"},
      {true, "127.0.0.1", {{"x-forwarded-for", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2, 3.3.3.3"}}, "3.3.3.3"},
      {true, "::1", {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      {true, "127.0.0.1", {{"cf-connecting-ip", " 2001:db8::1 "}, {"x-forwarded-for", "203.0.113.7"}}, "2001:db8::1"},
      {true, "127.0.0.1", {{"cf-connecting-ip", "nonsense"}, {"x-forwarded-for", "203.0.113.7"}}, "127.0.0.1"},
      {true, "192.168.1.2", {{"x-forwarded-for", "203.0.113.7"}}, "192.168.1.2"},
      {true, "::ffff:127.0.0.1", {{"x-forwarded-for", "203.0.113.7"}}, "::ffff:127.0.0.1"},
      {false, "127.0.0.1", {{"x-forwarded-for", "203.0.113.7"}}, "127.0.0.1"},
      {true, "127.0.0.1", {{"x-forwarded-for", "fe80::1%eth0"}}, "127.0.0.1"},
      {true, "127.0.0.1", {{"x-forwarded-for", "[2001:db8::1]"}}, "127.0.0.1"},
      {true, "127.0.0.1", {{"x-forwarded-for", "1.2.3.4:80"}}, "127.0.0.1"},
      {true, "127.0.0.1", {{"x-forwarded-for", "1.2.3.4\x01"}}, "127.0.0.1"},
      {true, "127.0.0.1", {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    auth::Headers h;
    for (auto& [n, v] : c.headers) h.add(n, v);
    SCOPED_TRACE(c.peer + (c.headers.empty() ? "" : " " + c.headers.front().second));
    EXPECT_EQ(auth::client_ip(c.trust, peer(c.peer), h).to_string(), c.want);
  }
}

TEST(PanelAuthRequest, LocalDirectAndHttps) {
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  // Direct local access needs a loopback peer, a lower-case local host name with or without a
  // port, and no header that a proxy adds. Presence alone disqualifies: an empty x-real-ip is
  // enough to turn the answer to false.
  const Case local[] = {
      {"127.0.0.1", {{"host", "localhost:7878"}}, true},
      {"127.0.0.5", {{"host", "127.0.0.1"}}, true},
      {"::1", {{"host", "[::1]:7878"}}, true},
      {"127.0.0.1", {{"host", "localhost:7878"}, {"x-real-ip", ""}}, false},
      {"127.0.0.1", {{"host", "localhost:7878"}, {"tailscale-user-login", "a"}}, false},
      {"127.0.0.1", {{"host", "LOCALHOST"}}, false},
      {"127.0.0.1", {{"host", "panel.example"}}, false},
      {"127.0.0.1", {}, false},
      {"10.0.0.2", {{"host", "localhost"}}, false},
  };
  for (const Case& c : local) {
    auth::Headers h;
    for (auto& [n, v] : c.headers) h.add(n, v);
    // The last header is the one that sets a case apart, so it goes into the trace.
    SCOPED_TRACE(c.peer + (c.headers.empty() ? "" : " " + c.headers.back().first));
    EXPECT_EQ(auth::is_local_direct(peer(c.peer), h), c.want);
  }
  struct Proto {
    std::vector<std::string> values;
    bool want;
  };
  // The value is compared whole and without regard to case. A list or a leading space does not
  // match, and a second line saying https does not rescue a first one saying http.
  const Proto protos[] = {
      {{"HTTPS"}, true}, {{"https"}, true}, {{"https, http"}, false}, {{" https"}, false},
      {{"http", "https"}, false}, {{}, false},
  };
  for (const Proto& p : protos) {
    auth::Headers h;
    for (auto& v : p.values) h.add("X-Forwarded-Proto", v);
    EXPECT_EQ(auth::is_https(h), p.want) << (p.values.empty() ? "" : p.values.front());
  }
}

TEST(PanelAuthRequest, OriginMustNameTheRequestsOwnHost) {
  tarnwell::config::Config config;
  // Local names are accepted without being listed; other hosts have to appear here.
  config.allowed_hosts = {"panel.example"};
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7878", "127.0.0.1:7878", true},
      {"http://127.0.0.1:7878", "localhost:7878", false},
      {"https://panel.example:443", "panel.example", true},
      {"http://PANEL.example", "panel.EXAMPLE:80", true},
      {"http://localhost", "localhost:80", true},
      {"https://localhost", "localhost:80", false},
      {"HTTP://127.0.0.1:7878", "127.0.0.1:7878", false},
      {"ws://127.0.0.1:7878", "127.0.0.1:7878", false},
      {"null", "127.0.0.1:7878", false},
      {"http://evil.example", "evil.example", false},
      {"http://LOCALHOST:7878", "LOCALHOST:7878", false},
      {std::nullopt, "127.0.0.1:7878", false},
  };
  for (const Case& c : cases) {
    auth::Headers h;
    h.add("host", c.host);
    if (c.origin) h.add("origin", *c.origin);
    SCOPED_TRACE(c.origin.value_or("<none>") + " / " + c.host);
    EXPECT_EQ(auth::origin_ok(config, h), c.want);
  }
}

TEST(PanelAuthPassword, PhcStringMatchesTheReferenceToolAndOtherVariantsVerify) {
  if (shell("command -v argon2").empty()) GTEST_SKIP() << "the argon2 tool is not installed (scripts/install-deps)";
  // A fixed salt makes the hash repeatable, so the two strings can be compared whole.
  const std::string salt = "fixedsalt16bytes";
  const std::string ours = auth::hash_password("correct horse", salt);
  // printf '%s' adds no newline, which would otherwise be hashed as part of the password. The -k
  // value is in KiB, matching m=19456 in the PHC string.
  EXPECT_EQ(ours, shell("printf '%s' 'correct horse' | argon2 " + salt + " -id -t 2 -k 19456 -p 1 -l 32 -e"));
  EXPECT_TRUE(ours.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

  // Covers the i, d and id variants, the older version 0x10 and several costs. Verification has to
  // take all of these from the stored string, because they differ from what hash_password uses.
  for (const std::string flags : {"-i -t 1 -k 1024 -p 2", "-d -t 3 -k 2048 -p 1", "-i -v 10 -t 1 -k 512 -p 1",
                                  "-d -v 10 -t 1 -k 512 -p 1", "-id -t 1 -k 256 -p 4"}) {
    const std::string phc = shell("printf '%s' 'correct horse' | argon2 " + salt + " " + flags + " -e");
    SCOPED_TRACE(phc);
    EXPECT_TRUE(auth::verify_password(phc, "correct horse"));
    // Differs from the right password just in the case of its last letter.
    EXPECT_FALSE(auth::verify_password(phc, "correct horsE"));
  }
  // Unreadable strings and unknown variants must answer false; an exception would fail the test.
  for (const std::string bad : {"", "$argon2x$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", "$argon2id$garbage", "plain"})
    EXPECT_FALSE(auth::verify_password(bad, "correct horse")) << bad;
}

// The directory is declared before the store, so it exists when the database is opened and
// outlives the store on destruction.
class PanelAuthStore : public ::testing::Test {
 protected:
  tw::TempDir dir_{"auth"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open((dir_.path() / "tarnwell.db").string());
};

TEST_F(PanelAuthStore, SetPasswordCountsCharactersAndSignsEveryBrowserOut) {
  try {
    // Nine characters, one too few. The check after the handler confirms that the refused password
    // left nothing stored.
    auth::set_password(store_, "123456789");
    ADD_FAILURE() << "accepted";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "password must be at least 10 characters");
  }
  EXPECT_FALSE(auth::password_is_set(store_));

  auth::Auth a(store_, 86400s);
  auth::Headers h;
  // A session can be made before any password exists, which gives the change below something to
  // end.
  h.add("cookie", "tw_session=" + a.new_session(asio::ip::make_address("127.0.0.1"), "ua"));
  EXPECT_TRUE(a.check(h));
  const std::string ten_two_byte = "éééééééééé";  // 20 bytes, 10 characters
  auth::set_password(store_, ten_two_byte);
  EXPECT_TRUE(a.password_is_set());
  EXPECT_TRUE(auth::verify_password(*store_.setting("auth.password_hash"), ten_two_byte));
  // set_password was given the store and not this Auth, so the sign-out has to reach it through
  // the store they share.
  EXPECT_FALSE(a.check(h));
}

TEST_F(PanelAuthStore, TicketsAreSingleUseAndLiveSixtySeconds) {
  tw::VirtualClock clock;
  auth::Auth a(store_, 86400s);
  const auto ip = asio::ip::make_address("127.0.0.1");
  const std::string t = a.mint_local_ticket();
  EXPECT_EQ(t.size(), 43u);
  // A ticket with its first character cut off is not found, and the failed try does not spend the
  // real one, which is redeemed next.
  EXPECT_FALSE(a.redeem(t.substr(1), ip, std::nullopt).found);
  auto first = a.redeem(t, ip, std::nullopt);
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.token.size(), 43u);
  EXPECT_FALSE(a.redeem(t, ip, std::nullopt).found);

  const std::string late = a.mint_local_ticket();
  // Two tickets of the same age are needed because each is tried at a different moment: edge at
  // exactly 60 s and late at 61 s. The one minted at 59 s is then only 2 s old and still works.
  const std::string edge = a.mint_local_ticket();
  clock.advance(59s);
  const std::string young = a.mint_local_ticket();
  clock.advance(1s);  // exactly 60 s old: no longer alive
  EXPECT_FALSE(a.redeem(edge, ip, std::nullopt).found);
  clock.advance(1s);
  EXPECT_FALSE(a.redeem(late, ip, std::nullopt).found);
  EXPECT_TRUE(a.redeem(young, ip, std::nullopt).found);
}

TEST(PanelAuthFailures, WindowsPerAddressAndForEveryone) {
  using tp = tw::SteadyClock::time_point;
  const tp t0{std::chrono::hours(1)};
  const auto a = asio::ip::make_address("203.0.113.1");
  const auto b = asio::ip::make_address("203.0.113.2");

  auth::Failures f;
  // Four failures are below the limit of five, so the address is still free.
  for (int i = 0; i < 4; ++i) f.record(a, t0 + std::chrono::seconds(i));
  EXPECT_EQ(f.blocked(a, t0 + 10s), std::nullopt);
  f.record(a, t0 + 10s);
  // The window runs 900 s from the first failure, not from the fifth at 10 s: at 100 s there are
  // 800 s left.
  EXPECT_EQ(f.blocked(a, t0 + 100s), std::optional(tw::SteadyClock::duration(800s)));
  EXPECT_EQ(f.blocked(a, t0 + 899s), std::optional(tw::SteadyClock::duration(1s)));
  // A zero wait is still a block, and only nullopt means free. A caller must test the optional,
  // not whether the duration is positive.
  EXPECT_EQ(f.blocked(a, t0 + 900s), std::optional(tw::SteadyClock::duration(0s)));  // still inside
  EXPECT_EQ(f.blocked(b, t0 + 100s), std::nullopt);
  EXPECT_EQ(f.blocked(a, t0 + 900s + 1ns), std::nullopt);
  // The window ended and the entry went with it.
  f.record(a, t0 + 901s);
  // The failure at 901 s counts as the first of a new window, not as a sixth.
  EXPECT_EQ(f.blocked(a, t0 + 902s), std::nullopt);

  // Twenty failures in 60 s from anywhere block everyone for the rest of the minute.
  auth::Failures g;
  for (int i = 0; i < 20; ++i) g.record(asio::ip::make_address_v4(0x0A000000u + i), t0 + std::chrono::seconds(i));
  const auto c = asio::ip::make_address("198.51.100.1");
  EXPECT_EQ(g.blocked(c, t0 + 30s), std::optional(tw::SteadyClock::duration(30s)));
  EXPECT_EQ(g.blocked(c, t0 + 60s), std::optional(tw::SteadyClock::duration(0s)));
  EXPECT_EQ(g.blocked(c, t0 + 60s + 1ns), std::nullopt);
  // One failure in the new window does not block, although twenty came just before it.
  g.record(c, t0 + 61s);  // a new window starts at this failure
  EXPECT_EQ(g.blocked(c, t0 + 62s), std::nullopt);

  // Taking an attempt back undoes it; forgetting clears only the address.
  auth::Failures h;
  // Five failures would block. Taking one back leaves four, recording one more makes five again,
  // and then forget clears them.
  for (int i = 0; i < 5; ++i) h.record(a, t0);
  h.take_back(a);
  EXPECT_EQ(h.blocked(a, t0 + 1s), std::nullopt);
  h.record(a, t0);
  h.forget(a);
  EXPECT_EQ(h.blocked(a, t0 + 1s), std::nullopt);
}

class PanelAuthLogin : public PanelAuthStore {
 protected:
  // Runs one login to its end.
  auth::Auth::Login login(auth::Auth& a, std::string pw, const std::string& ip) {
    return rt_.run(a.login(std::move(pw), asio::ip::make_address(ip), std::nullopt));
  }
  // Declared in the derived class, so it is destroyed before the store that the logins use.
  tarnwell::testing::RunningRuntime rt_;
};

TEST_F(PanelAuthLogin, OutcomesAndRetryAfterCountingDown) {
  tw::VirtualClock clock;
  auth::Auth a(store_, 86400s);
  EXPECT_EQ(login(a, "whatever", "203.0.113.7").kind, auth::Auth::Login::NoPassword);
  // No failure was booked for it: five wrong attempts still answer "wrong".
  auth::set_password(store_, "the right password");
  // If the NoPassword answer had been counted, these four would make five and the right password
  // below would come back as Blocked.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(a, "nope", "203.0.113.7").kind, auth::Auth::Login::Wrong);
  auto ok = login(a, "the right password", "203.0.113.7");
  ASSERT_EQ(ok.kind, auth::Auth::Login::Session);
  auth::Headers h;
  h.add("cookie", "tw_session=" + ok.token);
  EXPECT_TRUE(a.check(h));
  // The right password cleared the address's count.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(a, "nope", "203.0.113.7").kind, auth::Auth::Login::Wrong);
  // The limit is looked at before the password, so even the right one is refused here. The virtual
  // clock has not moved since the first failure, hence the full 900 s.
  auto blocked = login(a, "the right password", "203.0.113.7");
  EXPECT_EQ(blocked.kind, auth::Auth::Login::Blocked);
  EXPECT_EQ(blocked.retry_after, 900s);
  clock.advance(300s + 500ms);
  // 900 s less 300.5 s leaves 599.5 s, reported as whole seconds rounded down.
  EXPECT_EQ(login(a, "the right password", "203.0.113.7").retry_after, 599s);
  // The block belongs to the address; a neighbour with the right password gets in.
  EXPECT_EQ(login(a, "the right password", "203.0.113.8").kind, auth::Auth::Login::Session);
}

// An open panel connection learns at its next look that its sign-in ended,
// whichever way it ended; while the sign-in lasts it never does.
TEST_F(PanelAuthLogin, TheWatchOfAnOpenConnectionEndsWithItsSignIn) {
  tw::VirtualClock clock;
  const auto ip = asio::ip::make_address("127.0.0.1");
  struct Case {
    const char* name;
    // Ends the sign-in in one particular way. A case takes the Auth and the token but may ignore
    // both and act on the store or the clock.
    std::function<void(auth::Auth&, const std::string& token)> end;
  };
  const std::vector<Case> cases = {
      {"logout",
       [](auth::Auth& a, const std::string& token) {
         auth::Headers h;
         h.add("cookie", "tw_session=" + token);
         a.logout(h);
       }},
      {"new password", [this](auth::Auth&, const std::string&) { auth::set_password(store_, "a long enough one"); }},
      {"expiry", [&clock](auth::Auth&, const std::string&) { clock.advance(2h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new Auth with one-hour sessions, so the two-hour jump in the expiry case is
    // past the end.
    auto a = std::make_shared<auth::Auth>(store_, 1h);
    const std::string token = a->new_session(ip, std::nullopt);
    std::promise<void> ended;
    auto done = ended.get_future();
    // The handler refers to this round's promise, so the watch has to finish before the round's
    // scope closes.
    boost::asio::co_spawn(rt_.executor(), auth::until_signed_out(a, auth::token_hash(token)),
                          [&ended](std::exception_ptr) { ended.set_value(); });
    // Ten checks pass with the sign-in intact. Together they must stay under the one-hour session,
    // or the watch would end by expiry before the case acts.
    for (int i = 0; i < 10; ++i) clock.advance(auth::kSignInCheck);
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    c.end(*a, token);
    // Each step is one look; the watch has armed its next look by the time
    // the runtime has taken the previous one.
    int steps = 0;
    // The short real wait gives the runtime's thread time to act on each virtual step. The cap of
    // 1000 steps turns a watch that never ends into a failed expectation below instead of an
    // endless loop.
    while (done.wait_for(10ms) != std::future_status::ready && steps < 1000) {
      clock.advance(auth::kSignInCheck);
      ++steps;
    }
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << steps;
  }
}

TEST_F(PanelAuthLogin, ABurstOfWrongLoginsVerifiesOnlyWhatTheLimitAllows) {
  auth::set_password(store_, "the right password");
  auth::Auth a(store_, 86400s);
  std::vector<std::future<auth::Auth::Login>> results;
  std::vector<std::shared_ptr<std::promise<auth::Auth::Login>>> promises;
  for (int i = 0; i < 50; ++i) {
    auto p = std::make_shared<std::promise<auth::Auth::Login>>();
    results.push_back(p->get_future());
    // The logins are started without waiting for one another, all from one address. The handler
    // holds the promise by shared pointer, so it lives until the result is set.
    asio::co_spawn(rt_.executor(), a.login("wrong " + std::to_string(i), asio::ip::make_address("198.51.100.4"), std::nullopt),
                   [p](std::exception_ptr e, auth::Auth::Login r) {
                     // An exception becomes Internal, so the waiting future still gets a value. It
                     // then counts as neither wrong nor blocked, and the totals show it.
                     if (e) r.kind = auth::Auth::Login::Internal;
                     p->set_value(r);
                   });
  }
  int wrong = 0, blocked = 0;
  for (auto& r : results) {
    auto kind = r.get().kind;
    wrong += kind == auth::Auth::Login::Wrong;
    blocked += kind == auth::Auth::Login::Blocked;
  }
  // Five of the fifty reach the password check and the other 45 are turned away. This holds only
  // if an attempt is booked before its password is verified; booking afterwards would let many
  // concurrent logins pass the limit while the count was still low.
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(blocked, 45);
}

}  // namespace

}  // namespace TW_UNIT_ID
