#pragma once
// The phone link: the daemon's peer-to-peer endpoint with its lasting key,
// the service that runs every phone connection (`P2p::serve`), the registry
// of live phone connections and the device list built from it.
//
// Life: start-up calls `P2p::bind` once the store is open (pending pairings
// are cleared, the key is resolved, the endpoint bound, the relay fallback
// watcher started); `start` installs the protocol router once the
// application state exists ("tarnwell/1" -> `Handler`, plus the share
// link's handler when sharing is on); `shutdown` stops the router, which
// closes the endpoint and waits for every connection task.
//
// One phone connection (`serve`): admission against two pools of 32
// permits (new phones, paired devices), the hello on the first
// bidirectional stream (5 s for unknown keys, 20 s for paired ones), the
// answer, the stream proof when the phone asks for one (5 s), registration,
// then the client session over the control stream with a reader and a
// writer task, a path logger and a stream acceptor, and the teardown. Every
// further bidirectional stream goes to the stream handler with the device id.
//
// Ownership and locks: `P2p` is shared for the daemon's life and holds only
// a weak handle to `App`. The registry mutex is held for map operations and
// across the store calls that must see a consistent online state
// (registration, `devices`): registry lock first, then the store's own lock,
// never the other way round. No lock is held across a wait.
//
// Pairing (pairing.cpp): the owner opens an offer (`offer`: an 8-symbol
// code, open for five minutes, as text and as a QR code of the offer URI); a
// phone's pair hello with that code becomes the one pending request
// (`request_pairing`), which holds the phone's connection until the owner
// answers through `decide_pairing` (at most 120 s, `wait_for_pairing`). The
// pairing mutex guards `Pairing`; it may be held across a store call (pairing
// lock, then the store's lock), never across a wait, and announcements run
// after it is released.
//
// Errors: `bind` and `load_or_create_key` throw tw::Error ("stored P2P key is
// corrupted", the key store's Keychain message, "cannot start the P2P
// endpoint", store errors); `serve` throws its connection's error, which
// `Handler::accept` logs at debug level ("P2P session ended: ...") and never
// passes on; `devices` throws the store's error; `announce` and
// `disconnect_device` never fail.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-p2p/src/hello.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-daemon/src/keystore.hpp"
#include "tw-daemon/src/qr.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-p2p/src/endpoint.hpp"
#include "tw-protocol/src/system.hpp"

namespace tarnwell::p2p {

// The phone link's log target.
inline constexpr std::string_view kTarget = "tarnwell::p2p";

inline constexpr std::string_view kLabel = "tarnwell/1";
inline constexpr std::string_view kShareLabel = "tarnwell-share/1";
// The key store's name of the endpoint seed, also the settings key of its
// database copy (64 lower-case hex digits).
inline constexpr std::string_view kKeyName = "p2p.secret_key";
// "true" (exactly) keeps the endpoint library's public address lookup.
inline constexpr std::string_view kAddressLookupSetting = "p2p.address_lookup";
// The UDP port the endpoint was last bound to, reused while it is free so
// paired phones find the daemon again after a restart.
inline constexpr std::string_view kUdpPortSetting = "p2p.udp_port";

inline constexpr std::size_t kPoolPermits = 32;
inline constexpr std::chrono::seconds kHelloLimit{5};
inline constexpr std::chrono::seconds kPairedHelloLimit{20};
inline constexpr std::chrono::seconds kProofLimit{5};
inline constexpr std::chrono::seconds kRejectLimit{2};

// Pairing limits (Unix milliseconds unless said otherwise).
inline constexpr std::int64_t kCodeLifeMs = 300'000;
inline constexpr std::uint32_t kCodeFailures = 5;
inline constexpr std::int64_t kFailureMemoryMs = 30'000;
inline constexpr std::uint32_t kKeyFailures = 5;
inline constexpr std::uint32_t kTotalFailures = 32;
inline constexpr std::int64_t kDecisionMs = 120'000;
inline constexpr std::chrono::seconds kDecisionLimit{120};
inline constexpr std::chrono::seconds kOfferOnlineWait{5};
inline constexpr int kQrMinPixels = qr::kMinPixels;

// The four-digit number both the phone and the owner see: SHA-256 of
// "tarnwell-pairing-confirmation-v1", the daemon's 32-byte key, the phone's
// key text and the code; its first four bytes big-endian, modulo 10000,
// with leading zeros.
std::string confirmation_number(const tw_p2p::PublicKey& daemon, std::string_view phone_key, std::string_view code);

// `text` as a QR code (level M, smallest version) in SVG: quiet zone of 4
// modules, square modules of the smallest whole size that makes the picture
// at least 320 pixels wide, "#0A0B0B" on "#F4F6F5". Throws "pairing code
// does not fit in a QR code" with the encoder's error as its cause.
std::string qr_svg(std::string_view text);

// A device name or platform as shown: control characters (below U+0020 and
// U+007F..U+009F) dropped, at most 60 characters kept, white space trimmed;
// "Phone" when nothing is left.
std::string sanitize_name(std::string_view text);

// ---- The endpoint key ---------------------------------------------------------------

// The settings the key lives in: the key store's markers, the database copy,
// the Keychain flag, and deleting a setting with its old bytes overwritten.
class KeySettings : public keystore::MarkerSettings {
 public:
  virtual void erase_setting(std::string_view key) = 0;
};

// The endpoint's secret key: the Keychain item `p2p.secret_key` with its
// database copy in the setting of the same name, created on first use.
// `version` is the running daemon's version. Fails with "stored P2P key is
// corrupted", the key store's message for a key this build cannot read, or
// a settings error. The seed is never logged.
tw_p2p::SecretKey load_or_create_key(KeySettings& settings, std::string_view version);
// The same over the store's settings, with this build's version.
tw_p2p::SecretKey load_or_create_key(const store::Store& store);

// ---- Admission ------------------------------------------------------------------------

// Two pools of 32 permits, taken without waiting: keys that are not a paired
// device, and paired devices. A permit returns to its pool when dropped.
class PendingHellos {
 public:
  enum class Pool { NewPhone, Paired };

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), pool_(o.pool_) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PendingHellos;
    Permit(PendingHellos* owner, Pool pool) : owner_(owner), pool_(pool) {}
    void release();
    PendingHellos* owner_ = nullptr;
    Pool pool_ = Pool::NewPhone;
  };

  explicit PendingHellos(std::size_t per_pool = kPoolPermits) : per_pool_(per_pool) {}
  // A permit of `pool`, or an empty one when all are taken.
  Permit enter(Pool pool);
  std::size_t in_use(Pool pool) const;

 private:
  mutable std::mutex mu_;
  std::size_t per_pool_;
  std::size_t used_[2] = {0, 0};
};

// ---- Paths ------------------------------------------------------------------------------

// The network paths of one phone connection in the log ("phone link path":
// device, via "relay" / "direct" / "unknown", path_id, remote_addr). A path
// is logged only when its remote address text differs from the last one
// logged. Thread-safe.
class PathLog {
 public:
  explicit PathLog(std::string device_id) : device_(std::move(device_id)) {}
  void log(std::uint64_t path_id, const tw_p2p::TransportAddr& remote);
  // The path in use when the connection is registered: the selected one,
  // else the only one; with several and none selected, nothing.
  void snapshot(const std::vector<tw_p2p::PathInfo>& paths);

 private:
  std::string device_;
  std::mutex mu_;
  std::optional<std::string> last_;
};

// ---- Pairing state ----------------------------------------------------------------------

struct KeyFailures {
  std::uint32_t count = 0;
  std::int64_t until = 0;  // forgotten at this time
};

// The phone waiting for the owner: the decision's sending end (empty once
// the owner has answered) and its record.
struct PendingPair {
  tw::sync::ReplySender<bool> decision;
  tw_protocol::system::PendingDevice record;
};

// Guarded by the pairing mutex of `P2p`.
struct Pairing {
  std::optional<PendingPair> pending;
  std::string code;  // 8 symbols without the hyphen; empty before the first draw
  std::map<std::string, KeyFailures, std::less<>> failures;
  std::int64_t code_expiry = 0;  // 0: no open code
  std::uint32_t code_failures = 0;

  // Draws a code different from the current one, open for five minutes.
  void rotate(std::int64_t now);
};

// A pair hello that may wait for the owner: its record and the decision's receiving end.
struct PairRequest {
  tw_protocol::system::PendingDevice record;
  tw::sync::ReplyReceiver<bool> decision;
};

// ---- The service ------------------------------------------------------------------------

// Makes the bound endpoint from its configuration (the QUIC endpoint in the
// daemon, the in-process fabric in tests). Throws when it cannot bind.
using EndpointFactory = std::function<std::shared_ptr<tw_p2p::Endpoint>(tw_p2p::EndpointConfig)>;

// QUIC endpoints on `host`, on the UDP port kept in `p2p.udp_port` while it
// is free; a busy (or first) port gives a fresh one, stored, with a warning
// when a stored port was busy. Their idle timeout is the link-time
// `share::endpoint_idle_timeout()` (30 s; share/build_values.hpp).
EndpointFactory quic_endpoints(boost::asio::any_io_executor ex, store::Store store, std::string host = "0.0.0.0");

// Runs one further bidirectional stream of a phone connection (the live
// screen); its error is logged at debug level as "stream ended: ...".
using StreamHandler =
    std::function<tw::Task<void>(std::shared_ptr<App> app, std::string device_id, tw_p2p::BiStream stream)>;

class P2p : public service::PhoneLink, public std::enable_shared_from_this<P2p> {
 public:
  // Start-up: clears pending pairings, resolves the key, reads the address
  // lookup switch, binds the endpoint with the label "tarnwell/1" and starts
  // the relay fallback watcher on `ex`.
  static std::shared_ptr<P2p> bind(boost::asio::any_io_executor ex, store::Store store, std::string computer_name,
                                   const EndpointFactory& make_endpoint);

  std::string endpoint_id() const override;
  // Sets the application handle and starts the router (first call only).
  void start(std::shared_ptr<App> app) override;
  // Stops the router (or closes the endpoint when none was started) and
  // waits for the connection tasks.
  tw::Task<void> shutdown() override;

  // Paired devices, newest pairing first, with their online and stale state.
  std::vector<tw_protocol::system::DeviceInfo> devices() override;
  // Publishes "devices_changed" with the current list; nothing when the
  // daemon is stopping or the store fails.
  void announce() override;
  // Closes every live connection of the device with 1 "device access
  // changed", then announces.
  void disconnect_device(std::string_view device_id) override;

  // Runs one phone connection to its end.
  tw::Task<void> serve(std::shared_ptr<tw_p2p::Connection> conn);

  // ---- Pairing (pairing.cpp) ----
  // With `refresh` (and no phone pending) a new code is drawn; with `setup`
  // an expired code is replaced while no device is paired. Throws the
  // store's error (setup only) or "pairing code does not fit in a QR code".
  tw::Task<tw_protocol::system::PairingOfferInfo> offer(bool refresh, bool setup) override;
  // A pair hello with `code` from the phone `key`: the pending request, or
  // why it is refused (`rate_limited`, `bad_code`; `not_paired` when the
  // pending row cannot be written, the code staying used).
  std::variant<tw_p2p::RejectReason, PairRequest> request_pairing(std::string_view key, std::string_view name,
                                                                  std::string_view platform, std::string_view code,
                                                                  bool confirm);
  // Waits up to 120 s for the owner (first writing the pending answer with
  // the number when `confirm`), raced against the connection's end. The
  // decision; none when the time ran out, the connection closed or the
  // sending end was dropped. A write failure is thrown.
  tw::Task<std::optional<bool>> wait_for_pairing(std::shared_ptr<tw_p2p::Connection> conn,
                                                 tw::sync::ReplyReceiver<bool>& decision, bool confirm,
                                                 tw_p2p::SendStream& control,
                                                 const tw_protocol::system::PendingDevice& record);
  // Removes the pending request `id` (row and state) and announces it.
  void end_pairing(std::string_view id);
  std::optional<tw_protocol::system::PendingDevice> pending_device() override;
  void decide_pairing(std::string_view id, bool approve) override;
  // Writes the approved phone's device row and the audit
  // entry; throws "owner approval expired" or the store's error.
  void finalize_pairing(const tw_protocol::system::PendingDevice& record, bool proof_required = false);
  // Publishes "pairing_changed" with the pending record.
  void announce_pending();
  // Runs `f` on the pairing state under its lock (tests).
  void with_pairing_for_testing(const std::function<void(Pairing&)>& f) {
    std::lock_guard lk(pairing_mu_);
    f(pairing_);
  }

  // Replaces the handler of further streams (before `start`); the live
  // screen stream (`screen_stream::serve`) by default.
  void set_stream_handler(StreamHandler handler);

  const std::shared_ptr<tw_p2p::Endpoint>& endpoint() const { return endpoint_; }
  PendingHellos& pending_hellos() { return hellos_; }
  const std::string& computer_name() const { return computer_name_; }
  // Live connections of a device in the registry.
  std::size_t live_connections(std::string_view device_id) const;

 private:
  explicit P2p(store::Store store) : store_(std::move(store)) {}

  std::shared_ptr<App> app() const;

  std::string computer_name_;
  store::Store store_;
  std::shared_ptr<tw_p2p::Endpoint> endpoint_;
  std::string os_;
  PendingHellos hellos_;
  mutable std::mutex registry_mu_;
  std::map<std::string, std::vector<std::shared_ptr<tw_p2p::Connection>>, std::less<>> registry_;
  mutable std::mutex slots_mu_;
  std::shared_ptr<tw_p2p::Router> router_;
  std::weak_ptr<App> app_;
  bool app_set_ = false;
  StreamHandler stream_handler_;
  boost::asio::any_io_executor ex_;
  std::mutex pairing_mu_;
  Pairing pairing_;
};

// The protocol handler of "tarnwell/1": runs `P2p::serve` and logs its error.
class Handler : public tw_p2p::ProtocolHandler {
 public:
  explicit Handler(std::shared_ptr<P2p> p2p) : p2p_(std::move(p2p)) {}
  tw::Task<void> accept(std::shared_ptr<tw_p2p::Connection> conn) override;
  std::string debug_text() const override { return "tarnwell handler"; }

 private:
  std::shared_ptr<P2p> p2p_;
};

}  // namespace tarnwell::p2p
