/*
 * Converts endpoint keys and relay URLs to and from text, reports relay and close status, and runs
 * the router that hands accepted connections to handlers by label. The router's accept loop spawns
 * a separate task for each connection whose label has a handler. The loop and those tasks share
 * one counted state, which shutdown waits on until the count is zero. Shutdown has to close the
 * endpoint before that wait, because the loop is itself counted and keeps running for as long as
 * accepts succeed.
 */
#include "tw-p2p/src/endpoint.hpp"

#include <sodium.h>


#include <algorithm>
#include <exception>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/base/url.hpp"

namespace tw_p2p {

namespace asio = boost::asio;

// ---- Keys and addresses -----------------------------------------------------------

std::string key_text(const PublicKey& key) { return tw::hex(key.data(), key.size()); }

// Takes exactly two hex digits per key byte, in either case, and throws on a wrong length or any
// other character, so a partly filled key is never returned. The pair "Fe" gives 15 * 16 + 14 =
// 254.
PublicKey parse_key(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PublicKey key{};
  // The length is settled before the loop, which keeps both index expressions within the text.
  bool ok = text.size() == key.size() * 2;
  for (std::size_t i = 0; ok && i < key.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) throw tw::errorf("invalid endpoint key: {}", text);
  return key;
}

SecretKey SecretKey::generate() {
  proof::SecretKey seed;
  tw::random_bytes(seed.data(), seed.size());
  SecretKey key(seed);
  // The key holds its own copy of the seed by now, so this local one is wiped rather than left on
  // the stack.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey& SecretKey::operator=(const SecretKey& o) {
  seed_ = o.seed_;
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

// Gives nullopt for text that is not an absolute http or https URL with a non-empty host.
std::optional<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto parsed = tw::parse_absolute_url(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  const std::string scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  RelayUrl out;
  const std::string_view whole = url.buffer();
  if (url.encoded_path().empty()) {
    // "https://host?q" -> "https://host/?q": the path starts right after the authority.
    const std::size_t at = scheme.size() + 3 + url.encoded_authority().size();
    out.text_ = fmt::format("{}/{}", whole.substr(0, at), whole.substr(at));
  } else {
    out.text_ = std::string(whole);
  }
  return out;
}

// Keeps the order of the address list and silently skips relay entries whose URL does not parse.
std::vector<RelayUrl> relay_urls(const EndpointAddr& addr) {
  std::vector<RelayUrl> out;
  for (const auto& a : addr.addrs) {
    if (const auto* r = std::get_if<RelayAddr>(&a)) {
      if (auto url = RelayUrl::parse(r->url)) out.push_back(std::move(*url));
    }
  }
  return out;
}

// Matches on exact text, so a stored entry counts only if it is spelled the way RelayUrl::parse
// writes it.
bool has_relay(const EndpointAddr& addr, const RelayUrl& url) {
  return std::any_of(addr.addrs.begin(), addr.addrs.end(), [&](const TransportAddr& a) {
    const auto* r = std::get_if<RelayAddr>(&a);
    return r && r->url == url.text();
  });
}

void add_relay_route(EndpointAddr& addr, const RelayUrl& url) {
  if (!has_relay(addr, url)) addr.addrs.push_back(RelayAddr{url.text()});
}

bool RelayStatus::connected(const RelayUrl& url) const {
  return std::any_of(relays.begin(), relays.end(), [&](const RelayState& r) { return r.url == url && r.connected; });
}

bool RelayStatus::any_connected() const {
  return std::any_of(relays.begin(), relays.end(), [](const RelayState& r) { return r.connected; });
}

// An application close by the peer with code 0 and reason "bye" reads "connection closed by peer:
// code 0: bye". A lost connection reports no side, code or reason.
std::string CloseInfo::text() const {
  if (kind == Kind::Lost) return "connection lost";
  const char* who = side == Side::Local ? "locally" : "by peer";
  const char* what = kind == Kind::Application ? "connection closed" : "transport error";
  std::string out = fmt::format("{} {}: code {}", what, who, code);
  if (!reason.empty()) out += ": " + reason;
  return out;
}

// ---- Endpoint ---------------------------------------------------------------------

namespace {

// Returns once a relay of the set is connected or the endpoint closed.
tw::Task<void> wait_online(Endpoint& ep, bool& online) {
  RelayStatus st = ep.relay_status();
  while (!st.any_connected() && !st.closed) st = co_await ep.relay_status_change(st.version);
  // Closing also ends the loop, and a closed endpoint counts as offline even if its last status
  // still lists a connected relay.
  online = st.any_connected() && !st.closed;
}

}  // namespace

tw::Task<bool> Endpoint::online(std::chrono::nanoseconds limit) {
  bool online = false;
  auto wait = wait_online(*this, online);
  const bool in_time = co_await tw::within(limit, std::move(wait));
  co_return in_time && online;
}

// ---- Router -----------------------------------------------------------------------

tw::Task<std::shared_ptr<Connection>> ProtocolHandler::on_accepting(Incoming& incoming) {
  auto conn = co_await incoming.handshake();
  co_return conn;
}

tw::Task<void> ProtocolHandler::shutdown() { co_return; }

// Held by shared_ptr in every task, so it outlives the Router if that is destroyed while
// connections are still running.
struct Router::State {
  std::mutex mu;
  std::size_t running = 0;  // the accept loop and the connection tasks
  bool shut = false;
  tw::sync::detail::WaitList idle;

  void enter() {
    std::lock_guard lk(mu);
    ++running;
  }
  void leave() {
    std::lock_guard lk(mu);
    if (--running == 0) idle.wake_all();
  }
};

namespace {

constexpr std::string_view kTarget = "tw_p2p::router";

tw::Task<void> serve_one(std::shared_ptr<Router::State> st, std::shared_ptr<ProtocolHandler> handler,
                         std::unique_ptr<Incoming> incoming) {
  try {
    auto conn = co_await handler->on_accepting(*incoming);
    // Releases the incoming attempt once the handshake is done, instead of holding it for as long
    // as the handler serves the connection.
    incoming.reset();
    auto serve = handler->accept(std::move(conn));
    co_await std::move(serve);
  } catch (...) {
    tw::log::debug(kTarget, "{}: connection ended: {}", handler->debug_text(), tw::to_error(std::current_exception()).chain());
  }
  // Reached after a failed handshake or handler too, since the catch above swallows the exception;
  // otherwise shutdown would wait forever.
  st->leave();
}

tw::Task<void> accept_loop(asio::any_io_executor ex, std::shared_ptr<Router::State> st,
                           std::shared_ptr<Endpoint> ep, Router::Handlers handlers) {
  try {
    while (auto incoming = co_await ep->accept()) {
      // The first handler with the label wins if a label is listed twice.
      auto it = std::find_if(handlers.begin(), handlers.end(),
                             [&](const auto& h) { return h.first == incoming->label(); });
      if (it == handlers.end()) continue;  // dropping it refuses the dialer
      // Counted before the spawn, while the loop's own entry is still held, so the count cannot
      // touch zero between accepting a connection and its task starting.
      st->enter();
      tw::spawn(ex, serve_one(st, it->second, std::move(incoming)), "p2p connection");
    }
  } catch (const std::exception& e) {
    tw::log::debug(kTarget, "accept loop ended: {}", e.what());
  }
  st->leave();
}

tw::Task<void> wait_idle(std::shared_ptr<Router::State> st) {
  std::unique_lock lk(st->mu);
  while (st->running > 0) co_await st->idle.wait(lk);
}

}  // namespace

std::shared_ptr<Router> Router::start(asio::any_io_executor ex, std::shared_ptr<Endpoint> endpoint,
                                      Handlers handlers) {
  std::shared_ptr<Router> r(new Router());
  r->endpoint_ = std::move(endpoint);
  r->handlers_ = std::move(handlers);
  r->st_ = std::make_shared<State>();
  std::vector<std::string> labels;
  for (const auto& h : r->handlers_) labels.push_back(h.first);
  // Labels are set before the accept loop is spawned, so the endpoint knows them by the first
  // accept.
  r->endpoint_->set_labels(std::move(labels));
  r->st_->enter();
  tw::spawn(ex, accept_loop(ex, r->st_, r->endpoint_, r->handlers_), "p2p router");
  return r;
}

Router::~Router() = default;

tw::Task<void> Router::shutdown() {
  bool first = false;
  {
    std::lock_guard lk(st_->mu);
    // Only the first caller shuts the handlers down; later callers still close the endpoint and
    // wait for the tasks to finish.
    first = !std::exchange(st_->shut, true);
  }
  co_await endpoint_->close();
  if (first) {
    // Handlers are shut down one after another in list order, before the wait, so a handler can
    // end connections it is still serving.
    for (const auto& h : handlers_) co_await h.second->shutdown();
  }
  co_await wait_idle(st_);
}

}  // namespace tw_p2p
