#pragma once
// The panel's authentication: the panel password (an Argon2id PHC string in
// the setting `auth.password_hash`), the failure book that limits wrong
// logins, panel sessions (a random token in the `tw_session` cookie, only
// its SHA-256 in `auth_sessions`), the one-time local tickets the daemon's
// open-panel operation mints, and the request checks that decide who is
// asking (`client_ip`, `is_local_direct`, `is_https`, `origin_ok`).
//
// Ownership and tasks: one `Auth` is built at start-up and held by the
// application state; request tasks of the HTTP server call it concurrently.
// The failure book and the ticket list each have a mutex of their own, held
// only for short map operations, never across a wait. Password hashing and
// verification block for tens of milliseconds: `login` runs them on the
// runtime's blocking pool, at most two at once.
//
// Errors: `set_password` throws tw::Error with a message ("password must be
// at least 10 characters", "hashing failed: ..." or the store's error).
// Store errors of `check` and `password_is_set` read as false; `login` and
// `redeem` report them as their internal outcome. Nothing here logs a
// password, a token or a ticket.
//
// Beast stays out of this header: requests reach it as `Headers`.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::auth {

using tcp = boost::asio::ip::tcp;
using IpAddress = boost::asio::ip::address;

// A request's header lines in arrival order, names in lower case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> list;

  void add(std::string_view name, std::string_view value);
  // The first value of `name` (lower case), or none.
  std::optional<std::string_view> first(std::string_view name) const;
  bool has(std::string_view name) const { return first(name).has_value(); }
};

// Tab or visible ASCII (0x20..0x7E) only.
bool valid_header_text(std::string_view value);

// --- Password ---

inline constexpr size_t kMinPasswordChars = 10;
inline constexpr const char* kPasswordSetting = "auth.password_hash";

// The PHC string of Argon2id v19, m=19456, t=2, p=1, 32-byte output, for
// `password` and a 16-byte `salt`. Throws "hashing failed: {}".
std::string hash_password(std::string_view password, std::string_view salt);
// Verifies `password` against a PHC string of Argon2id, Argon2i or Argon2d
// (version 16 or 19; parameters read from the string). A string that does
// not parse verifies as false. Blocks for the length of one hash.
bool verify_password(std::string_view phc, std::string_view password);

// Stores a new password (at least 10 characters, counted as Unicode scalar
// values), signs every browser out and audits "auth.set_password" as "cli".
void set_password(const store::Store& store, std::string_view password);
// Whether `auth.password_hash` exists; a store error reads as false.
bool password_is_set(const store::Store& store) noexcept;

// --- Tokens and cookies ---

inline constexpr const char* kCookieName = "tw_session";

// SHA-256 of the token's bytes as 64 lower-case hex digits.
std::string token_hash(std::string_view token);
// The first `tw_session` piece of the `cookie` headers, in order; none when absent.
std::optional<std::string> session_cookie(const Headers& headers);
// "tw_session=TOKEN; Path=/; HttpOnly; SameSite=Strict; Max-Age=N" and "; Secure" when asked.
std::string session_set_cookie(std::string_view token, std::chrono::seconds lifetime, bool secure);
// The logout cookie (Max-Age=0, never Secure).
std::string clearing_cookie();

// --- Who is asking ---

// Loopback peers are IPv4 127.0.0.0/8 or exactly ::1 (`listener::is_loopback`).
// The client address booked and audited: the peer, unless a proxy on this
// computer (a loopback peer, `trust_proxy` on) names the client in
// `cf-connecting-ip`, or else in the last entry of the last
// `x-forwarded-for` header (the entry the local proxy appended).
IpAddress client_ip(bool trust_proxy, const tcp::endpoint& peer, const Headers& headers);
// A loopback peer, no forwarding header, Host exactly localhost, 127.0.0.1 or [::1] (port removed).
bool is_local_direct(const tcp::endpoint& peer, const Headers& headers);
// The first `x-forwarded-proto` equals "https" ignoring ASCII case.
bool is_https(const Headers& headers);
// The Origin check of state-changing requests: an "http"/"https" origin whose
// authority is an allowed host and equals the request's Host once the
// scheme's default port is removed and letters are lower-cased.
bool origin_ok(const config::Config& config, const Headers& headers);

// --- Failure book ---

// Wrong logins per client address (5 in 900 s) and for all clients (20 in
// 60 s). A window ends only when more than its length has passed. Not
// thread-safe: `Auth` guards it.
class Failures {
 public:
  static constexpr uint32_t kPerAddress = 5;
  static constexpr uint32_t kAll = 20;
  static constexpr std::chrono::seconds kAddressWindow{900};
  static constexpr std::chrono::seconds kAllWindow{60};

  // The remaining block time, or none; drops windows that have ended.
  std::optional<tw::SteadyClock::duration> blocked(const IpAddress& ip, tw::SteadyClock::time_point now);
  void record(const IpAddress& ip, tw::SteadyClock::time_point now);
  // Undoes one `record` (an attempt that turned out right or failed inside).
  void take_back(const IpAddress& ip);
  // Clears the address after a correct login (the all-clients count stays).
  void forget(const IpAddress& ip);

 private:
  struct Entry {
    uint32_t count = 0;
    tw::SteadyClock::time_point first;
  };
  std::map<IpAddress, Entry> per_address_;
  uint32_t all_count_ = 0;
  std::optional<tw::SteadyClock::time_point> all_start_;
};

// --- The panel authentication state ---

class Auth : public service::PanelAuth {
 public:
  static constexpr std::chrono::seconds kTicketLife{60};
  // Password verifications running at once; more wait their turn.
  static constexpr int kVerifiers = 2;

  // `session_days` of the configuration, 0 counting as 1, fixed from here on.
  Auth(store::Store store, std::chrono::seconds session_lifetime);

  std::chrono::seconds session_lifetime() const { return lifetime_; }
  const store::Store& store() const { return store_; }

  bool password_is_set() override;
  std::string mint_local_ticket() override;
  bool ticket_live(std::string_view ticket) override;

  std::optional<tw::SteadyClock::duration> blocked(const IpAddress& ip);
  void record_failure(const IpAddress& ip);

  struct Login {
    enum Kind { Session, NoPassword, Blocked, Wrong, Internal } kind = Internal;
    std::string token;                      // Session
    std::chrono::seconds retry_after{0};    // Blocked
  };
  // The whole login: block check, booking the attempt before verifying,
  // verification on the blocking pool, session on success.
  tw::Task<Login> login(std::string password, IpAddress ip, std::optional<std::string> user_agent);

  // A new session row and its "auth.login" audit entry; the token. Throws the store's error.
  std::string new_session(const IpAddress& ip, const std::optional<std::string>& user_agent);
  // A live session cookie is present (and its expiry slides forward).
  bool check(const Headers& headers);
  // Deletes the cookie's session if any; store errors are ignored.
  void logout(const Headers& headers);
  // Whether the session whose token hashes to `hash` still exists and has not
  // expired (nothing slides); a store error reads as live.
  bool live(std::string_view hash) const;

  struct Redeemed {
    bool found = false;
    std::string token;  // when found
  };
  // Trades a live ticket for a new session; a matching ticket is removed even when expired.
  // Throws the store's error.
  Redeemed redeem(std::string_view ticket, const IpAddress& ip, const std::optional<std::string>& user_agent);

 private:
  struct Ticket {
    std::string token;
    tw::SteadyClock::time_point deadline;
  };
  struct Gate;

  store::Store store_;
  std::chrono::seconds lifetime_;
  std::mutex failures_mu_;
  Failures failures_;
  std::mutex tickets_mu_;
  std::vector<Ticket> tickets_;
  std::shared_ptr<Gate> gate_;
};

// How often an open panel connection looks whether its sign-in still holds.
inline constexpr std::chrono::milliseconds kSignInCheck{500};

// Returns once the session whose token hashes to `hash` has ended (logout,
// a new password signing everyone out, expiry), looked at every
// `kSignInCheck` on tw::Timer; cancellable. The panel's WebSocket races its
// session against it, so signing out ends connections opened before.
tw::Task<void> until_signed_out(std::shared_ptr<Auth> auth, std::string hash);

}  // namespace tarnwell::auth
