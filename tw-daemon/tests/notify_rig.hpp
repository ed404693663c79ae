#pragma once
// A notifier over an in-memory store on a virtual clock, whose tasks run on
// an io_context the test drives itself (`drain` runs every spawned delivery
// to its end), with posts recorded instead of sent unless a gateway is
// given; and helpers to add agents, phones and items, and to open sealed
// payloads with libsodium.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/tests/push_gateway_peer.hpp"
#include "tw-daemon/tests/store_fixture.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::testing {

namespace gw = tw_protocol::push;
namespace crypto = tw_protocol::push::crypto;
namespace ag = tw_protocol::agent;
namespace tl = tw_protocol::timeline;

// 2025-06-15 15:06:40 UTC.
inline constexpr int64_t kNotifyWallMs = 1'750'000'000'000;

inline crypto::Key content_key(std::uint8_t fill) {
  crypto::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}
inline std::string key_b64(std::uint8_t fill) { return crypto::encode_b64(crypto::bytes(content_key(fill))); }

// Pairs the device "phone" ("Phone", English) in `store` and registers it for
// push under handle "h-phone" with content key `fill`.
inline void pair_english_phone(store::Store& store, std::uint8_t fill) {
  store.record_device_pairing("phone", "Phone", "ios", false);
  store::DevicePush reg;
  reg.apns_token = "token";
  reg.env = "production";
  reg.topic = "app.topic";
  reg.phone_key = "pk";
  reg.content_key = key_b64(fill);
  reg.handle = "h-phone";
  reg.language = tw_protocol::language::Language::English;
  store.save_push("phone", reg);
}

// Stops a notifier started on `rig`'s runtime and runs the rig until its
// tasks have ended, so none is left parked when the runtime goes: the
// heartbeat may be inside a request to the gateway, waiting on the
// transfer that the gateway's own thread ends. Left parked, that wait
// keeps the notifier, its gateway and the transfer thread alive past the
// runtime, and the transfer's end then wakes it through a freed
// io_context. Only the hub subscriber (and the caller) still hold the
// notifier afterwards; the subscriber lets go when the rig's hub closes.
// False when some task still holds it after a virtual minute.
template <class Rig>
bool stop_notifier(Rig& rig, const std::shared_ptr<notify::Notifier>& notifier) {
  notifier->stop();
  notifier->stop_timers();
  std::function<tw::Task<int>()> settle = [&]() -> tw::Task<int> {
    for (int i = 0; i < 600 && notifier.use_count() > 2; ++i) {
      auto later = tw::sleep(std::chrono::milliseconds(100));
      co_await std::move(later);
    }
    co_return 0;
  };
  rig.run(settle);
  return notifier.use_count() <= 2;
}

// The real gateway client pointed at the stand-in `peer` (whose certificate
// it trusts), signing with the push key `content_key(9)`.
inline std::shared_ptr<push::Gateway> stand_in_gateway(PushGatewayPeer& peer) {
  push::GatewayOptions go;
  go.extra_trust_pem = peer.cert_pem();
  return push::Gateway::create(peer.url(), push::SigningKey(content_key(9)), go);
}

// The plain text of a sealed payload (v1, or v2 with its header); "" when it
// does not open.
inline std::string open_sealed(const crypto::Key& key, const std::string& ciphertext_b64,
                               const std::optional<gw::SealV2>& seal) {
  std::string sealed(ciphertext_b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), ciphertext_b64.data(),
                        ciphertext_b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "";
  sealed.resize(len);
  if (sealed.size() < 12 + crypto_aead_chacha20poly1305_ietf_ABYTES) return "";
  std::string k(crypto::bytes(key));
  std::string aad = "tarnwell-push-v1";
  if (seal) {
    k = crypto::hkdf_sha256("", k, "tarnwell-push-v2/seal", 32);
    aad = crypto::push_aad(*seal);
  }
  std::string out(sealed.size() - 12 - crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long n = 0;
  const auto* u = reinterpret_cast<const unsigned char*>(sealed.data());
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &n, nullptr, u + 12,
                                                sealed.size() - 12, reinterpret_cast<const unsigned char*>(aad.data()),
                                                aad.size(), u,
                                                reinterpret_cast<const unsigned char*>(k.data())) != 0)
    return "";
  out.resize(n);
  return out;
}

class NotifyRig : public ::testing::Test {
 protected:
  // What the recording post saw.
  struct Posted {
    gw::GatewayPush push;
    nlohmann::json body;  // the opened payload (null when it did not open)
  };

  void TearDown() override {
    hub_ = Hub();  // closes the hub a started notifier follows
    if (notifier_) notifier_->stop_timers();  // the away clock of one started without a gateway
    drain();
    notifier_.reset();
  }

  // A notifier posting into `posted_` (answering `outcome_`, or throwing
  // `failure_` when set), or through `gateway` when given.
  std::shared_ptr<notify::Notifier> make(std::shared_ptr<push::Gateway> gateway = nullptr, bool record = true,
                                         std::map<std::string, std::string> labels = {}) {
    notify::Notifier::Seams seams;
    seams.disks = [] { return std::vector<tw::platform::DiskSample>{}; };  // this machine's disks stay out
    if (record) {
      seams.post = [this](std::shared_ptr<push::Gateway>, gw::GatewayPush p) -> tw::Task<gw::PushOutcome> {
        return record_post(std::move(p));
      };
    }
    notifier_ = notify::Notifier::create(io_.get_executor(), store_, hub_, std::move(gateway), "computer-1",
                                         "studio", std::move(labels), std::move(seams));
    return notifier_;
  }

  tw::Task<gw::PushOutcome> record_post(gw::GatewayPush p) {
    Posted got{p, nullptr};
    for (const auto& [device, fill] : keys_) {
      (void)device;
      const std::string text = open_sealed(content_key(fill), p.ciphertext_b64, p.seal_v2);
      if (!text.empty()) got.body = nlohmann::json::parse(text);
    }
    {
      std::lock_guard l(mu_);
      posted_.push_back(std::move(got));
    }
    if (failure_) throw tw::Error(*failure_);
    co_return outcome_;
  }

  // Runs every spawned task to its end.
  void drain() {
    io_.restart();
    io_.run();
  }
  std::vector<Posted> take() {
    drain();
    std::lock_guard l(mu_);
    return std::exchange(posted_, {});
  }

  // A paired phone registered under handle "h-{id}" with content key `fill`.
  void phone(const std::string& id, std::uint8_t fill, tw_protocol::language::Language lang, bool seal_v2 = false,
             bool collapse_hmac = false, bool command_len = false) {
    store_.record_device_pairing(id, "Phone " + id, "ios", false);
    register_push(id, fill, lang);
    ASSERT_EQ(store_.set_push_features(id, collapse_hmac, false, command_len, seal_v2), seal_v2);
  }
  // Registers the paired phone `id` for push under handle "h-{id}" with content key `fill`.
  void register_push(const std::string& id, std::uint8_t fill, tw_protocol::language::Language lang) {
    store::DevicePush p;
    p.apns_token = "token-" + id;
    p.env = "production";
    p.topic = "app.topic";
    p.phone_key = "pk";
    p.content_key = key_b64(fill);
    p.handle = "h-" + id;
    p.language = lang;
    store_.save_push(id, p);
    keys_[id] = fill;
  }
  store::PushTarget target(const std::string& id) {
    for (auto& t : store_.push_targets())
      if (t.device_id == id) return t;
    ADD_FAILURE() << "no push target " << id;
    return {};
  }

  ag::AgentSummary agent(const std::string& id, ag::AgentStatus status, bool attention = false,
                         std::optional<std::string> job_id = std::nullopt) {
    ag::AgentSummary a;
    a.id = id;
    a.title = "title of " + id;
    a.cwd = "/work/projects/tarnwell";
    a.status = status;
    a.job_id = std::move(job_id);
    a.created_at = kNotifyWallMs - 60'000;
    a.updated_at = kNotifyWallMs;
    if (attention) {
      ag::Attention at;
      at.request_id = "r-" + id;
      at.title = "ls";
      a.attention = at;
    }
    store_.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
    store_.update_agent(a);
    return a;
  }
  void item(const std::string& agent_id, const std::string& id, int64_t pos, tl::ItemKind kind) {
    tl::TimelineItem it;
    it.id = id;
    it.agent_id = agent_id;
    it.seq = static_cast<uint64_t>(pos);
    it.pos = static_cast<uint64_t>(pos);
    it.created_at = kNotifyWallMs;
    it.updated_at = kNotifyWallMs;
    it.kind = std::move(kind);
    store_.upsert_item_json(agent_id, id, pos, pos, tl::write_item(it));
  }

  tw::VirtualClock clock_{kNotifyWallMs};
  boost::asio::io_context io_;
  store::Store store_ = store::Store::open(":memory:");
  Hub hub_;
  std::shared_ptr<notify::Notifier> notifier_;
  std::map<std::string, std::uint8_t> keys_;
  gw::PushOutcome outcome_ = gw::PushOutcome::Sent;
  std::optional<std::string> failure_;
  std::mutex mu_;
  std::vector<Posted> posted_;
};

}  // namespace tarnwell::testing
