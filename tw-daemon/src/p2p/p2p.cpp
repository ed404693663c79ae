// The phone link's start and stop, its lasting key, the admission pools,
// the device list and disconnecting a device.
#include "tw-daemon/src/p2p/p2p.hpp"

#include <sodium.h>

#include <charconv>

#include "platform/src/system_info.hpp"
#include "tw-daemon/src/share/build_values.hpp"
#include "tw-p2p/src/quic.hpp"
#include "tw-p2p/src/relay.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell::p2p {
namespace asio = boost::asio;

namespace {


}  // namespace

// Control characters are skipped without counting towards the 60, and the limit counts code points
// rather than bytes, so a multi-byte character is never cut in half. Trimming comes after the cut,
// so the result can be shorter than 60 even for a long text. Pairing runs the platform text
// through this too, so an empty platform also becomes "Phone".
std::string sanitize_name(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < 60;) {
    const std::size_t start = i;
    const char32_t c = tw::next_code_point(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    // `i` has already moved past the character, so this range is its complete byte sequence.
    kept.append(text.substr(start, i - start));
    ++count;
  }
  // Trim white space at both ends, by characters.
  std::size_t begin = 0;
  while (begin < kept.size()) {
    std::size_t next = begin;
    if (!tw::is_white_space(tw::next_code_point(kept, next))) break;
    begin = next;
  }
  // `end` moves to just behind the last character that isn't white space, which keeps inner
  // spaces. With "  Ann B ", `begin` is 2 and `end` stops at 7, so five bytes from offset 2 give
  // "Ann B".
  std::size_t end = begin;
  for (std::size_t i = begin; i < kept.size();) {
    const char32_t c = tw::next_code_point(kept, i);
    if (!tw::is_white_space(c)) end = i;
  }
  std::string out = kept.substr(begin, end - begin);
  return out.empty() ? std::string("Phone") : out;
}

// ---- The endpoint key ---------------------------------------------------------------

tw_p2p::SecretKey load_or_create_key(KeySettings& settings, std::string_view version) {
  // `copy` stays empty when the setting is absent, which is the first-use case. A setting that is
  // present but can't be decoded stops start-up instead of being replaced, because a new key would
  // give the daemon a different endpoint id.
  std::optional<keystore::Secret> copy;
  if (std::optional<std::string> text = settings.get_setting(kKeyName)) {
    copy = keystore::decode_seed(*text);
    sodium_memzero(text->data(), text->size());
    if (!copy) throw tw::Error("stored P2P key is corrupted");
  }
  // Passed to the key store as the source of a new seed, so a key is generated only if `resolve`
  // calls it.
  auto fresh = [] {
    const tw_p2p::SecretKey k = tw_p2p::SecretKey::generate();
    keystore::Secret s;
    std::copy(k.seed().begin(), k.seed().end(), s.begin());
    return s;
  };
  keystore::Resolved r;
  try {
    r = keystore::resolve(settings, kKeyName, copy, version, fresh);
  } catch (...) {
    if (copy) sodium_memzero(copy->data(), copy->size());
    throw;
  }
  // The database copy is erased only after `resolve` has returned the secret and reported that the
  // Keychain alone holds it. Erasing earlier could lose the key if `resolve` threw.
  if (r.keychain_only) {
    if (copy) {
      settings.erase_setting(kKeyName);
      tw::log::info(kTarget, "the P2P identity now lives only in the login Keychain");
    }
  } else if (!copy || *copy != r.secret) {
    std::string text = tw::hex(r.secret.data(), r.secret.size());
    try {
      settings.set_setting(kKeyName, text);
    } catch (...) {
      // A failed write fails the whole call, so the daemon doesn't run with a key it couldn't
      // keep. The hex text, the seed and the old copy are all overwritten first, since plain
      // destruction would leave their bytes in memory.
      sodium_memzero(text.data(), text.size());
      sodium_memzero(r.secret.data(), r.secret.size());
      if (copy) sodium_memzero(copy->data(), copy->size());
      throw;
    }
    sodium_memzero(text.data(), text.size());
  }
  // The key type takes its own seed array, which makes one more plain copy to overwrite once `key`
  // is built.
  tw_p2p::proof::SecretKey seed;
  std::copy(r.secret.begin(), r.secret.end(), seed.begin());
  tw_p2p::SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(r.secret.data(), r.secret.size());
  if (copy) sodium_memzero(copy->data(), copy->size());
  return key;
}

tw_p2p::SecretKey load_or_create_key(const store::Store& store) {
  // Adapts the store to the settings interface so both overloads share one code path. It holds the
  // store by reference, which is enough because it lives only for this call.
  struct StoreSettings : KeySettings {
    const store::Store& store;
    explicit StoreSettings(const store::Store& s) : store(s) {}
    std::optional<std::string> get_setting(std::string_view key) override { return store.setting(key); }
    void set_setting(std::string_view key, std::string_view value) override { store.set_setting(key, value); }
    void erase_setting(std::string_view key) override { store.erase_setting(key); }
    bool keychain() const override { return store.keychain(); }
  } settings(store);
  return load_or_create_key(settings, TW_VERSION);
}

// ---- Admission ------------------------------------------------------------------------

PendingHellos::Permit& PendingHellos::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    pool_ = o.pool_;
  }
  return *this;
}

// Clearing `owner_` makes a second call do nothing, so a place is returned once. The permit keeps
// a plain pointer, so the `PendingHellos` must outlive its permits, and the caller must not hold
// `mu_`, which is locked here.
void PendingHellos::Permit::release() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu_);
  --owner_->used_[static_cast<int>(pool_)];
  owner_ = nullptr;
}

PendingHellos::Permit PendingHellos::enter(Pool pool) {
  std::lock_guard lk(mu_);
  // The test and the increment share one lock, so two callers can't both take the last place. With
  // 32 permits, the call that finds `used` at 32 gets an empty permit and the count stays
  // unchanged.
  std::size_t& used = used_[static_cast<int>(pool)];
  if (used >= per_pool_) return {};
  ++used;
  return Permit(this, pool);
}

std::size_t PendingHellos::in_use(Pool pool) const {
  std::lock_guard lk(mu_);
  return used_[static_cast<int>(pool)];
}

// ---- Endpoint ---------------------------------------------------------------------------

EndpointFactory quic_endpoints(asio::any_io_executor ex, store::Store store, std::string host) {
  // Executor, store and host are captured by value, so the factory can be kept and called after
  // this function has returned.
  return [ex, store, host](tw_p2p::EndpointConfig config) -> std::shared_ptr<tw_p2p::Endpoint> {
    std::optional<std::uint16_t> kept;
    if (std::optional<std::string> text = store.setting(kUdpPortSetting)) {
      unsigned value = 0;
      // The whole text must be a number from 1 to 65535. "47000" is accepted, while "47000x", "0"
      // and "70000" count as no stored port and lead to a fresh one.
      auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (ec == std::errc() && ptr == text->data() + text->size() && value > 0 && value <= 65535)
        kept = static_cast<std::uint16_t>(value);
    }
    tw_p2p::QuicOptions options;
    options.host = host;
    options.idle_timeout = share::endpoint_idle_timeout();  // the phone link's and the share link's
    std::shared_ptr<tw_p2p::Endpoint> ep;
    if (kept) {
      options.port = *kept;
      try {
        // The configuration is copied here because a failed bind needs it again for the second
        // attempt, which may then move it. Only `tw::Error` leads to that attempt; other
        // exceptions pass through.
        ep = tw_p2p::bind_quic(ex, config, options);
      } catch (const tw::Error& e) {
        tw::log::warn(kTarget,
                      "UDP port {} is busy ({}); the phone link moves to a new port and paired phones must find it "
                      "again",
                      *kept, tw::to_error(std::current_exception()).chain());
      }
    }
    if (!ep) {
      // Port 0 lets the system choose a free port. A failure of this bind isn't caught, so it
      // reaches the caller.
      options.port = 0;
      ep = tw_p2p::bind_quic(ex, std::move(config), options);
    }
    const std::uint16_t port = tw_p2p::local_port(*ep);
    // The port is read back from the bound endpoint, since the requested one may have been 0. If
    // 47000 was stored but busy and the system gave 51234, "51234" replaces it; a successful reuse
    // writes nothing.
    if (!kept || *kept != port) store.set_setting(kUdpPortSetting, std::to_string(port));
    return ep;
  };
}

// ---- The service ------------------------------------------------------------------------

std::shared_ptr<P2p> P2p::bind(asio::any_io_executor ex, store::Store store, std::string computer_name,
                               const EndpointFactory& make_endpoint) {
  // A pairing never survives a restart.
  store.clear_pending_devices();
  tw_p2p::SecretKey key = load_or_create_key(store);
  // A missing setting compares unequal to "true", so the lookup is off by default.
  const bool lookup = store.setting(kAddressLookupSetting) == std::optional<std::string>("true");

  tw_p2p::EndpointConfig config = tw_p2p::relay::endpoint_builder(lookup);
  config.secret = std::move(key);
  config.labels = {std::string(kLabel)};
  std::shared_ptr<tw_p2p::Endpoint> ep;
  try {
    ep = make_endpoint(std::move(config));
  } catch (...) {
    throw tw::to_error(std::current_exception()).context("cannot start the P2P endpoint");
  }
  tw_p2p::relay::spawn_fallback(ex, ep);
  tw::log::write(tw::log::Level::info, kTarget, "P2P endpoint ready", {{"id", tw_p2p::key_text(ep->id())}});

  // The constructor is private, so `make_shared` can't be used. The object must still be owned by
  // a `shared_ptr`, because `start` calls `shared_from_this`.
  std::shared_ptr<P2p> p(new P2p(std::move(store)));
  p->computer_name_ = std::move(computer_name);
  p->endpoint_ = std::move(ep);
  p->os_ = tw::platform::open_system_info()->os_version();
  p->ex_ = std::move(ex);
  return p;
}

std::string P2p::endpoint_id() const { return tw_p2p::key_text(endpoint_->id()); }

std::shared_ptr<App> P2p::app() const {
  std::lock_guard lk(slots_mu_);
  // Null before `start` has set the handle and again once the application state is gone, so
  // callers must test the result.
  return app_.lock();
}

void P2p::set_stream_handler(StreamHandler handler) {
  std::lock_guard lk(slots_mu_);
  stream_handler_ = std::move(handler);
}

void P2p::start(std::shared_ptr<App> app) {
  tw_p2p::Router::Handlers handlers;
  {
    std::lock_guard lk(slots_mu_);
    // The first handle stays even if a later call passes another one, and a call that finds a
    // router running changes nothing more.
    if (!app_set_) {
      app_ = app;
      app_set_ = true;
    }
    if (router_) return;
  }
  handlers.emplace_back(std::string(kLabel), std::make_shared<Handler>(shared_from_this()));
  if (app && app->share) {
    if (auto share = app->share->link_handler()) handlers.emplace_back(std::string(kShareLabel), std::move(share));
  }
  auto router = tw_p2p::Router::start(ex_, endpoint_, std::move(handlers));
  std::lock_guard lk(slots_mu_);
  // The router is started without the lock, so the slot is tested again before it is filled.
  if (!router_) router_ = std::move(router);
}

tw::Task<void> P2p::shutdown() {
  std::shared_ptr<tw_p2p::Router> router;
  {
    std::lock_guard lk(slots_mu_);
    // The pointer is copied out because the mutex must not be held across the wait below. The copy
    // also keeps the router alive until its shutdown has finished.
    router = router_;
  }
  if (router) {
    co_await router->shutdown();
    // The router's handlers hold this service; letting the stopped router go
    // ends that cycle, so nothing of the link outlives its stop.
    std::lock_guard lk(slots_mu_);
    if (router_ == router) router_.reset();
  } else {
    co_await endpoint_->close();
  }
}

std::size_t P2p::live_connections(std::string_view device_id) const {
  std::lock_guard lk(registry_mu_);
  auto it = registry_.find(device_id);
  return it == registry_.end() ? 0 : it->second.size();
}

std::vector<tw_protocol::system::DeviceInfo> P2p::devices() {
  std::lock_guard lk(registry_mu_);
  std::vector<store::DeviceRow> rows = store_.list_devices();
  // One time is used for all rows, so every device's staleness is judged at the same moment.
  const std::int64_t now = tw::now_ms();
  std::vector<tw_protocol::system::DeviceInfo> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    tw_protocol::system::DeviceInfo d;
    // The lookup must come before `row.id` is moved into the result below.
    auto it = registry_.find(row.id);
    d.online = it != registry_.end() && !it->second.empty();
    d.stale = tw_protocol::system::device_is_stale(d.online, row.last_seen_at, row.paired_at, now);
    d.id = std::move(row.id);
    d.name = std::move(row.name);
    d.platform = std::move(row.platform);
    d.paired_at = row.paired_at;
    d.last_seen_at = row.last_seen_at;
    d.role = row.role;
    d.approval_key_weak = row.approval_key_weak;
    out.push_back(std::move(d));
  }
  return out;
}

void P2p::announce() {
  std::shared_ptr<App> a = app();
  if (!a) return;
  std::vector<tw_protocol::system::DeviceInfo> list;
  try {
    list = devices();
  } catch (const std::exception& e) {
    tw::log::debug(kTarget, "device list not announced: {}", e.what());
    return;
  }
  a->hub.global(tw_protocol::rpc::Event{tw_protocol::rpc::event::DevicesChanged{std::move(list)}});
}

void P2p::disconnect_device(std::string_view device_id) {
  std::vector<std::shared_ptr<tw_p2p::Connection>> taken;
  {
    std::lock_guard lk(registry_mu_);
    if (auto it = registry_.find(device_id); it != registry_.end()) {
      // Taking the connections out under the lock makes the device count as offline at once,
      // before they have closed. Closing and announcing come after the lock is released, since
      // `devices` locks the same mutex. An unknown id closes nothing but is still announced.
      taken = std::move(it->second);
      registry_.erase(it);
    }
  }
  for (auto& conn : taken) conn->close(1, "device access changed");
  announce();
}

tw::Task<void> Handler::accept(std::shared_ptr<tw_p2p::Connection> conn) {
  try {
    co_await p2p_->serve(std::move(conn));
  } catch (...) {
    tw::log::debug(kTarget, "P2P session ended: {}", tw::to_error(std::current_exception()).chain());
  }
}

}  // namespace tarnwell::p2p
