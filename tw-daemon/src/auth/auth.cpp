/*
 * Decides who may use the panel. A correct password, or a live one-time ticket, is traded for a
 * random session token that the store sees only as its SHA-256. A login passes the failure book,
 * then the pool of verifier threads, then `new_session`; later requests return through
 * `session_cookie` and `check`, which hashes the cookie and slides the expiry. The free functions
 * judge a request by its peer address and headers. Failures and tickets live in memory, each under
 * its own mutex, while the password and the sessions are kept in the store.
 */
#include "tw-daemon/src/auth/auth.hpp"

#include <argon2.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "tw-daemon/src/listener.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::auth {
namespace asio = boost::asio;

namespace {

// The costs apply to new hashes only: `verify_password` takes them from the stored string, so
// changing them here keeps existing passwords valid. Memory is counted in KiB, so 19456 is 19 MiB.
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKib = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kHashLen = 32;
constexpr size_t kSaltLen = 16;

// Any of these on a loopback request shows that a proxy passed it on, so `is_local_direct` refuses
// it. Entries must be lower case, because `Headers` stores names that way and compares them byte
// for byte.
constexpr std::array<std::string_view, 7> kForwardingHeaders = {
    "x-forwarded-for", "x-forwarded-proto", "x-forwarded-host", "forwarded",
    "cf-connecting-ip", "x-real-ip", "tailscale-user-login"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Expects UTF-8: "é" is the bytes C3 A9, and as A9 masks to 80 only C3 is counted, giving one
// character.
size_t scalar_count(std::string_view s) {
  // Continuation bytes do not start a character.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An IPv4 dotted quad, else an IPv6 address without brackets, port or zone.
std::optional<IpAddress> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  std::string s(text);
  auto v4 = asio::ip::make_address_v4(s, ec);
  if (!ec) return IpAddress(v4);
  // Asio would accept an address with a zone after '%', so those are turned away before the IPv6
  // parse.
  if (s.find('%') != std::string::npos) return std::nullopt;
  auto v6 = asio::ip::make_address_v6(s, ec);
  if (!ec) return IpAddress(v6);
  return std::nullopt;
}

bool is_built_in_host(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "[::1]"; }

}  // namespace

// ---------------------------------------------------------------- headers

void Headers::add(std::string_view name, std::string_view value) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), lower);
  list.emplace_back(std::move(n), std::string(value));
}

// `name` must already be lower case. The view points into `list`, so it must not be used after
// another `add`.
std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [n, v] : list)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

bool valid_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// ---------------------------------------------------------------- password

std::string hash_password(std::string_view password, std::string_view salt) {
  std::string encoded(argon2_encodedlen(kTimeCost, kMemoryKib, kLanes, static_cast<uint32_t>(salt.size()), kHashLen, Argon2_id), '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryKib, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                                 kHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw tw::Error(fmt::format("hashing failed: {}", argon2_error_message(rc)));
  // The encoded length includes the terminating zero; cutting there keeps zero bytes out of the
  // stored setting.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool verify_password(std::string_view phc, std::string_view password) {
  argon2_type type;
  // argon2_verify has to be told the variant, so it is read from the prefix. The closing '$' keeps
  // "$argon2i$" from matching an Argon2id string.
  if (phc.starts_with("$argon2id$"))
    type = Argon2_id;
  else if (phc.starts_with("$argon2i$"))
    type = Argon2_i;
  else if (phc.starts_with("$argon2d$"))
    type = Argon2_d;
  else
    return false;
  std::string encoded(phc);  // the library wants a terminated string
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

void set_password(const store::Store& store, std::string_view password) {
  if (scalar_count(password) < kMinPasswordChars)
    throw tw::Error(fmt::format("password must be at least {} characters", kMinPasswordChars));
  std::string salt(kSaltLen, '\0');
  tw::random_bytes(salt.data(), salt.size());
  const std::string phc = hash_password(password, salt);
  // The new hash is stored before the sessions are dropped. The other way round, a login with the
  // old password between the two calls would keep its session.
  store.set_setting(kPasswordSetting, phc);
  store.delete_all_sessions();
  store.audit("cli", "auth.set_password", "");
}

bool password_is_set(const store::Store& store) noexcept {
  try {
    return store.setting(kPasswordSetting).has_value();
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- tokens and cookies

std::string token_hash(std::string_view token) {
  // Sessions are stored and looked up under this digest, so changing its form would sign out every
  // browser.
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return tw::hex(digest.data(), digest.size());
}

std::optional<std::string> session_cookie(const Headers& headers) {
  for (const auto& [name, value] : headers.list) {
    // A cookie line with a byte outside the allowed range is skipped whole; a later line can still
    // supply the session.
    if (name != "cookie" || !valid_header_text(value)) continue;
    std::string_view rest = value;
    while (true) {
      size_t semi = rest.find(';');
      std::string_view piece = tw::trim_ascii(rest.substr(0, semi));
      size_t eq = piece.find('=');
      // Only the first '=' separates name from value, so a value holding '=' stays whole. "a=1;
      // tw_session=T" gives "a=1", then "tw_session=T" once trimmed, and returns "T";
      // "tw_session=" returns an empty string, not none.
      if (eq != std::string_view::npos && piece.substr(0, eq) == kCookieName) return std::string(piece.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::string session_set_cookie(std::string_view token, std::chrono::seconds lifetime, bool secure) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}{}", kCookieName, token, lifetime.count(),
                     secure ? "; Secure" : "");
}

// Name and Path must equal those of `session_set_cookie`, or the browser would keep the old cookie
// beside this one.
std::string clearing_cookie() { return fmt::format("{}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0", kCookieName); }

// ---------------------------------------------------------------- who is asking

IpAddress client_ip(bool trust_proxy, const tcp::endpoint& peer, const Headers& headers) {
  const IpAddress own = peer.address();
  // Without both conditions a client could name any address it liked and so escape the per-address
  // limit.
  if (!trust_proxy || !listener::is_loopback(peer)) return own;
  if (auto cf = headers.first("cf-connecting-ip")) {
    // Once `cf-connecting-ip` is present it decides alone: an unreadable value falls back to the
    // peer, not to `x-forwarded-for`.
    if (!valid_header_text(*cf)) return own;
    return parse_ip(tw::trim_ascii(*cf)).value_or(own);
  }
  // The last entry of the last x-forwarded-for line: a proxy appends the
  // address it saw, while everything before it is the client's own writing.
  std::optional<std::string_view> forwarded;
  for (const auto& [name, value] : headers.list)
    if (name == "x-forwarded-for") forwarded = value;
  if (!forwarded || !valid_header_text(*forwarded)) return own;
  std::string_view last = *forwarded;
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  return parse_ip(tw::trim_ascii(last)).value_or(own);
}

bool is_local_direct(const tcp::endpoint& peer, const Headers& headers) {
  if (!listener::is_loopback(peer)) return false;
  for (auto name : kForwardingHeaders)
    if (headers.has(name)) return false;
  // A missing or malformed Host leaves this empty, which matches no built-in name.
  std::string_view host;
  if (auto h = headers.first("host"); h && valid_header_text(*h)) host = *h;
  return is_built_in_host(config::strip_port(host));
}

bool is_https(const Headers& headers) {
  auto proto = headers.first("x-forwarded-proto");
  return proto && valid_header_text(*proto) && equal_ignoring_case(*proto, "https");
}

bool origin_ok(const config::Config& config, const Headers& headers) {
  auto origin = headers.first("origin");
  if (!origin || !valid_header_text(*origin)) return false;
  size_t sep = origin->find("://");
  // The origin "null", which browsers send for opaque origins, has no "://" and is refused here.
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin->substr(0, sep);
  std::string_view default_port;
  if (scheme == "http")
    default_port = ":80";
  else if (scheme == "https")
    default_port = ":443";
  else
    return false;
  std::string_view authority = origin->substr(sep + 3);
  if (!config.host_allowed(authority)) return false;
  std::string_view host;
  if (auto h = headers.first("host"); h && valid_header_text(*h)) host = *h;
  // Both sides lose the same port, the one of the origin's scheme. For https, "Box:443" and "box"
  // both become "box", while "box:80" keeps its port and differs.
  auto normal = [&](std::string_view s) {
    if (s.ends_with(default_port)) s.remove_suffix(default_port.size());
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
  };
  return normal(authority) == normal(host);
}

// ---------------------------------------------------------------- failure book

std::optional<tw::SteadyClock::duration> Failures::blocked(const IpAddress& ip, tw::SteadyClock::time_point now) {
  if (all_start_) {
    auto elapsed = now - *all_start_;
    if (elapsed > kAllWindow) {
      all_count_ = 0;
      all_start_.reset();
    } else if (all_count_ >= kAll) {
      return kAllWindow - elapsed;
    }
  }
  if (auto it = per_address_.find(ip); it != per_address_.end()) {
    // `first` is set when the entry is made, so later failures do not stretch the window: a fifth
    // failure at 600 s blocks for the remaining 300 s.
    auto elapsed = now - it->second.first;
    if (elapsed > kAddressWindow) {
      per_address_.erase(it);
      return std::nullopt;
    }
    if (it->second.count >= kPerAddress) return kAddressWindow - elapsed;
  }
  return std::nullopt;
}

void Failures::record(const IpAddress& ip, tw::SteadyClock::time_point now) {
  // An existing entry keeps its start time even when its window has passed. Dropping ended windows
  // is the work of `blocked`, which `login` calls first under the same lock.
  auto [it, fresh] = per_address_.try_emplace(ip, Entry{0, now});
  (void)fresh;
  ++it->second.count;
  ++all_count_;
  if (!all_start_) all_start_ = now;
}

void Failures::take_back(const IpAddress& ip) {
  if (auto it = per_address_.find(ip); it != per_address_.end()) {
    if (it->second.count <= 1)
      per_address_.erase(it);
    else
      --it->second.count;
  }
  // The count may already be zero, because `blocked` can end the window while an attempt is still
  // being verified; the test keeps it from wrapping around.
  if (all_count_ > 0 && --all_count_ == 0) all_start_.reset();
}

void Failures::forget(const IpAddress& ip) { per_address_.erase(ip); }

// ---------------------------------------------------------------- Auth

struct Auth::Gate {
  asio::thread_pool pool{kVerifiers};
  // Lets queued verifications finish. The pool's own destructor would stop it first and abandon
  // those not yet started.
  ~Gate() { pool.join(); }
};

Auth::Auth(store::Store store, std::chrono::seconds session_lifetime)
    : store_(std::move(store)), lifetime_(session_lifetime), gate_(std::make_shared<Gate>()) {}

bool Auth::password_is_set() { return auth::password_is_set(store_); }

std::string Auth::mint_local_ticket() {
  std::lock_guard l(tickets_mu_);
  const auto now = tw::SteadyClock::now();
  // Purging on each mint keeps the list to tickets of the last 60 seconds, even if none is ever
  // redeemed.
  std::erase_if(tickets_, [&](const Ticket& t) { return t.deadline <= now; });
  std::string token = tw::random_token();
  tickets_.push_back(Ticket{token, now + kTicketLife});
  return token;
}

bool Auth::ticket_live(std::string_view ticket) {
  std::lock_guard l(tickets_mu_);
  const auto now = tw::SteadyClock::now();
  // Only looks: the ticket stays usable until `redeem` removes it. The comparison takes constant
  // time, so its duration tells nothing about how much of a guess was right.
  return std::any_of(tickets_.begin(), tickets_.end(),
                     [&](const Ticket& t) { return t.deadline > now && tw::equal_ct(t.token, ticket); });
}

std::optional<tw::SteadyClock::duration> Auth::blocked(const IpAddress& ip) {
  std::lock_guard l(failures_mu_);
  return failures_.blocked(ip, tw::SteadyClock::now());
}

void Auth::record_failure(const IpAddress& ip) {
  std::lock_guard l(failures_mu_);
  failures_.record(ip, tw::SteadyClock::now());
}

tw::Task<Auth::Login> Auth::login(std::string password, IpAddress ip, std::optional<std::string> user_agent) {
  // The attempt is booked before it is verified, so that attempts arriving
  // together cannot all pass the limits; it is taken back unless it was wrong.
  {
    // Check and booking share one lock. With four failures booked and two attempts arriving
    // together, one is booked as the fifth and the other finds the address blocked.
    std::lock_guard l(failures_mu_);
    const auto now = tw::SteadyClock::now();
    if (auto left = failures_.blocked(ip, now))
      co_return Login{Login::Blocked, {}, std::chrono::duration_cast<std::chrono::seconds>(*left)};
    failures_.record(ip, now);
  }
  auto take_back = [&] {
    std::lock_guard l(failures_mu_);
    failures_.take_back(ip);
  };

  std::optional<std::string> phc;
  try {
    phc = store_.setting(kPasswordSetting);
  } catch (...) {
    take_back();
    co_return Login{Login::Internal};
  }
  if (!phc) {
    take_back();
    co_return Login{Login::NoPassword};
  }

  bool correct = false;
  try {
    // The local copy holds the pool for as long as this coroutine waits on it. The job owns the
    // hash and the password, so the pool thread touches neither this frame nor `Auth`.
    auto gate = gate_;
    auto job = [phc = std::move(*phc), password = std::move(password)] { return verify_password(phc, password); };
    auto op = tw::run_blocking_on(gate->pool, std::move(job));
    correct = co_await std::move(op);
  } catch (...) {
    take_back();
    co_return Login{Login::Internal};
  }

  // Nothing is taken back here: the booking made at the start is what counts the wrong password.
  if (!correct) {
    store_.audit(ip.to_string(), "auth.login_failed", "");
    co_return Login{Login::Wrong};
  }
  {
    std::lock_guard l(failures_mu_);
    // `forget` clears the address alone, so `take_back` is needed to remove this attempt from the
    // all-clients count.
    failures_.take_back(ip);
    failures_.forget(ip);
  }
  try {
    co_return Login{Login::Session, new_session(ip, user_agent)};
  } catch (...) {
    co_return Login{Login::Internal};
  }
}

std::string Auth::new_session(const IpAddress& ip, const std::optional<std::string>& user_agent) {
  std::string token = tw::random_token();
  const int64_t now = std::max<int64_t>(tw::now_ms(), 0);
  // Wall-clock milliseconds, since the row must still make sense after a restart. The sum needs 64
  // bits: 30 days are already 2592000000 ms.
  const int64_t expires = now + static_cast<int64_t>(lifetime_.count()) * 1000;
  store_.insert_session(token_hash(token), expires, user_agent, ip.to_string());
  store_.audit(ip.to_string(), "auth.login", user_agent.value_or(""));
  return token;
}

bool Auth::check(const Headers& headers) {
  auto cookie = session_cookie(headers);
  if (!cookie) return false;
  try {
    const int64_t now = std::max<int64_t>(tw::now_ms(), 0);
    // The new expiry counts from this request, so a session ends only after a full lifetime
    // without one.
    return store_.touch_session(token_hash(*cookie), now + static_cast<int64_t>(lifetime_.count()) * 1000);
  } catch (...) {
    return false;
  }
}

void Auth::logout(const Headers& headers) {
  auto cookie = session_cookie(headers);
  if (!cookie) return;
  try {
    store_.delete_session(token_hash(*cookie));
  } catch (const std::exception& e) {
    tw::log::warn("tarnwell::auth", "cannot delete a panel session: {}", e.what());
  }
}

bool Auth::live(std::string_view hash) const {
  try {
    return store_.session_live(hash);
  } catch (const std::exception&) {
    // The opposite of `check`: a passing store error must not cut connections that are already
    // open, whereas a new request can simply be refused.
    return true;
  }
}

// Both parameters are taken by value because the coroutine outlives the call that starts it. The
// first look comes after one full interval.
tw::Task<void> until_signed_out(std::shared_ptr<Auth> auth, std::string hash) {
  for (;;) {
    co_await tw::sleep(kSignInCheck);
    if (!auth->live(hash)) co_return;
  }
}

Auth::Redeemed Auth::redeem(std::string_view ticket, const IpAddress& ip, const std::optional<std::string>& user_agent) {
  bool found = false;
  {
    std::lock_guard l(tickets_mu_);
    const auto now = tw::SteadyClock::now();
    // Finding and removing happen under one lock, so of two requests with the same ticket only one
    // gets a session.
    std::erase_if(tickets_, [&](const Ticket& t) {
      const bool match = tw::equal_ct(t.token, ticket);
      const bool alive = t.deadline > now;
      if (match && alive) found = true;
      return match || !alive;
    });
  }
  if (!found) return {};
  // Runs after the lock is released, as it goes to the store. If it throws, the ticket is already
  // spent.
  return Redeemed{true, new_session(ip, user_agent)};
}

}  // namespace tarnwell::auth
