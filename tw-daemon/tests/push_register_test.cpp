// push.register and client.features through the session dispatcher, with
// the notifier on the real gateway client and the gateway stand-in, and a
// phone simulator (tests/peers/push_phone.py, Python's cryptography) that
// signs each registration for this computer's push key as a phone does.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/push_gateway_peer.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/rpc/records.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using session::Peer;
using tw_protocol::language::Language;

const std::string kPhone = "phone-device-1";
const std::string kTopic = "app.topic";
// The same value is signed, sent as "ts" and expected back in the body the gateway receives, so no
// step depends on the real time.
constexpr std::uint64_t kTs = 1'750'000'000;

// What the phone simulator made: its public key and the signature.
struct Signed {
  std::string phone_key;
  std::string sig;
};

// Runs the simulator through a shell and reads the JSON it prints. The seed character is repeated
// 64 times, so calls with the same seed pass the same argument.
Signed phone_sign(const std::string& sender_b64, const std::string& token, const std::string& env,
                  std::uint64_t ts, char seed = '7') {
  // A newline is left out of what gets signed, while request sends the token unchanged. A
  // registration with a trailing newline therefore passes only if the daemon checks the signature
  // without it.
  std::string quoted_token;
  for (char c : token)
    if (c != '\n') quoted_token.push_back(c);
  const std::string cmd = fmt::format("python3 '{}/tests/peers/push_phone.py' '{}' '{}' {} '{}' {} {}", TW_SOURCE_DIR,
                                      sender_b64, quoted_token, env, kTopic, ts, std::string(64, seed));
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  // Covers both a popen that failed and a script that printed nothing. ADD_FAILURE is used because
  // ASSERT macros cannot return from a function with a result; the empty fields let the test run
  // on to its own checks.
  if (out.empty()) {
    ADD_FAILURE() << "the phone simulator did not answer";
    return {};
  }
  const json j = json::parse(out);
  return {j["phone_key"], j["sig"]};
}

// The count is in characters, not bytes: hex_token(64) is 64 hex digits, which stand for 32 bytes.
std::string hex_token(std::size_t n, char digit = 'A') { return std::string(n, digit); }

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
    app_->store = store::Store::open(":memory:");
    db().record_device_pairing(kPhone, "Phone", "ios", false);
  }
  // GoogleTest calls TearDown even when SetUp skipped the test, hence the second look at ready.
  // The release lets go of a reply that a test ending early may have left on hold.
  void TearDown() override {
    if (peer_.ready()) peer_.release();
  }
  const store::Store& db() { return *app_->store; }

  // The notifier, with the stand-in as its gateway (or with `url`), or none.
  void notifier(bool gateway, std::optional<std::string> url = std::nullopt) {
    // Stays null when no gateway is wanted. The notifier is created all the same, which gives the
    // state where push is not configured.
    std::shared_ptr<push::Gateway> g;
    if (gateway) {
      push::GatewayOptions go;
      go.extra_trust_pem = peer_.cert_pem();
      g = push::Gateway::create(url.value_or(peer_.url()), push::SigningKey(content_key(9)), go);
    }
    // A second call replaces the notifier in app_ but keeps the store, so rows written under the
    // first one are still there.
    notifier_ = notify::Notifier::create(io_.get_executor(), db(), Hub(), g, "computer-1", "studio", {});
    app_->notifier = notifier_;
  }
  // Must derive from the same content_key(9) as the signing key in notifier; otherwise
  // registrations signed for the default signer would not verify.
  std::string sender() const { return crypto::encode_b64(crypto::bytes(push::SigningKey(content_key(9)).public_key())); }

  // The params of a registration of `token` signed for `signer` (this
  // computer's push key unless given).
  json request(const std::string& token, std::optional<std::string> signer = std::nullopt) {
    // The environment, topic and timestamp passed here must equal those in the JSON below. The
    // content key is not given to the simulator and so cannot be part of what it signs; the same
    // holds for a language added later.
    const Signed s = phone_sign(signer.value_or(sender()), token, "sandbox", kTs);
    return {{"apns_token", token}, {"env", "sandbox"},  {"topic", kTopic},     {"phone_key", s.phone_key},
            {"content_key_b64", key_b64(5)}, {"ts", kTs}, {"sig", s.sig}};
  }

  // Runs one request to its end and folds both outcomes into one string: the raw result text, or
  // the error's code name, a space and its message. Tests can then compare the whole answer at
  // once.
  std::string call(const Peer& peer, const std::string& method, const json& params) {
    tw_protocol::rpc::RequestFrame f;
    f.id = 1;
    f.method = method;
    f.params.text = params.dump();
    // The Caps objects live as long as the fixture, so whatever a call records in them is still
    // there for the next call of the same kind of peer. Subscriptions are new for each call.
    auto caps = peer.is_device() ? phone_caps_ : panel_caps_;
    const session::Outcome o =
        run_task(session::dispatch(app_, std::make_shared<session::Subscriptions>(),
                                   std::make_shared<const Peer>(peer), caps, std::move(f)));
    if (o.error) return std::string(tw_protocol::rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  std::string reg(const json& params) { return call(Peer::device(kPhone), "push.register", params); }
  std::string features(const Peer& peer, std::vector<std::string> words) {
    return call(peer, "client.features", {{"features", words}});
  }
  // Reads the row by deleting it and saving back what the delete returned. The row is missing for
  // a moment in between, so use this only when no request is running.
  std::optional<store::DevicePush> stored() {
    auto p = db().delete_push(kPhone);
    if (p) db().save_push(kPhone, *p);
    return p;
  }
  std::string last_audit() {
    // Gives the newest push.register entry as "actor|detail|count". The subquery counts all such
    // entries, so a result ending in "|1" also proves that no second one was written.
    return db().with([&](store::sql::Connection& c) {
      auto st = c.prepare("SELECT actor, detail, (SELECT count(*) FROM audit_log WHERE action = 'push.register') "
                          "FROM audit_log WHERE action = 'push.register' ORDER BY id DESC LIMIT 1");
      return st.step() ? st.text(0) + "|" + st.text(1) + "|" + std::to_string(st.int64(2)) : std::string("none");
    });
  }

  tw::VirtualClock clock_{kNotifyWallMs};
  PushGatewayPeer peer_;
  // Declared before app_ and notifier_, so it is destroyed after them: the notifier was created
  // with this context's executor and must not outlive it.
  boost::asio::io_context io_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  std::shared_ptr<session::Caps> phone_caps_ = std::make_shared<session::Caps>(false);
  std::shared_ptr<session::Caps> panel_caps_ = std::make_shared<session::Caps>(true);
  std::shared_ptr<notify::Notifier> notifier_;
};

const char kActive[] = R"({"active":true,"error":null})";

TEST_F(Registration, SignedRegistrationIsStoredLowerCaseRegisteredAndAudited) {
  notifier(true);
  peer_.answer("POST", "/v1/register", 200, R"({"handle":"gw-handle-1"})");
  // 65 characters with the newline; the form expected in the gateway request and in the store is
  // the 64 lower-case digits.
  const std::string token = hex_token(32, 'A') + hex_token(32, '9') + "\n";
  EXPECT_EQ(reg(request(token)), kActive);

  const auto entries = peer_.journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], "/v1/register");
  EXPECT_EQ(entries[0]["sig_ok"], true);
  const json body = json::parse(entries[0]["body"].get<std::string>());
  const std::string lower = hex_token(32, 'a') + hex_token(32, '9');
  EXPECT_EQ(body["apns_token"], lower);
  EXPECT_EQ(body["env"], "sandbox");
  EXPECT_EQ(body["ts"], kTs);

  const auto p = stored();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->apns_token, lower);
  EXPECT_EQ(p->handle, "gw-handle-1");
  EXPECT_EQ(p->content_key, key_b64(5));
  EXPECT_EQ(p->language, Language::Turkish) << "no language: Turkish";
  EXPECT_EQ(last_audit(), kPhone + "|sandbox|1");
  EXPECT_TRUE(notifier_->take_changed()) << "the heartbeat makes one more pass";
  // Reading the mark clears it, so a second call is false when nothing was registered in between.
  EXPECT_FALSE(notifier_->take_changed());

  // The scripted gateway reply still applies to this second registration, which replaces the
  // phone's row. Only the language should differ afterwards.
  json english = request(lower);
  english["language"] = "en";
  EXPECT_EQ(reg(english), kActive);
  EXPECT_EQ(stored()->language, Language::English);
}

TEST_F(Registration, RequestsThatFailTheirChecksStoreNothing) {
  notifier(true);
  peer_.answer("POST", "/v1/register", 200, R"({"handle":"h"})");
  struct Case {
    std::string what;
    json params;
    std::string answer;  // "" : accepted
  };
  // Two fields are wrong here. The expected message names the content key, which pins that it is
  // checked before the phone key is decoded.
  json short_key = request(hex_token(64));
  short_key["content_key_b64"] = crypto::encode_b64(std::string(31, 'k'));
  short_key["phone_key"] = "not base64!";
  json bad_sig = request(hex_token(64));
  bad_sig["sig"] = crypto::encode_b64(std::string(63, 's'));
  // The lengths pin an inclusive range of 32 to 200 characters. The "g" case is 64 long, so only
  // its last letter is at fault, and in the last case every field is well formed, so only the
  // signature check can refuse it.
  const std::vector<Case> cases = {
      {"31 characters", request(hex_token(31)), "bad_request apns_token must be hex"},
      {"32 characters", request(hex_token(32)), ""},
      {"200 characters", request(hex_token(200)), ""},
      {"201 characters", request(hex_token(201)), "bad_request apns_token must be hex"},
      {"a g", request(hex_token(63) + "g"), "bad_request apns_token must be hex"},
      {"empty", request(""), "bad_request apns_token must be hex"},
      {"31-byte content key first", short_key, "bad_request content_key_b64 must be 32 bytes"},
      {"63-byte signature", bad_sig, "bad_request sig must be 64 bytes"},
      {"another computer", request(hex_token(64), crypto::encode_b64(std::string(32, 'o'))),
       "bad_request the registration is not signed for this computer: signature does not verify"},
  };
  for (const Case& c : cases) {
    // Clears the row an accepted case left behind; otherwise the next refused case would seem to
    // have stored something.
    db().delete_push(kPhone);
    const std::string got = reg(c.params);
    EXPECT_EQ(got, c.answer.empty() ? kActive : c.answer) << c.what;
    EXPECT_EQ(stored().has_value(), c.answer.empty()) << c.what;
  }
  EXPECT_EQ(call(Peer::local(), "push.register", request(hex_token(64))),
            "bad_request only a paired phone can register for push");
}

TEST_F(Registration, WithoutAGatewayTheRegistrationIsStoredUnchecked) {
  notifier(false);
  // The same wrong signer is refused when a gateway is configured, so a stored row here shows that
  // the signature was not checked.
  json wrong = request(hex_token(64), crypto::encode_b64(std::string(32, 'o')));
  EXPECT_EQ(reg(wrong), R"({"active":false,"error":"push is not configured on this computer"})");
  const auto p = stored();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->handle);
  EXPECT_EQ(last_audit(), "none");
  // The row exists but has no handle, and a row without one is not offered as a push target.
  EXPECT_TRUE(db().push_targets().empty());
}

TEST_F(Registration, GatewayFailuresStoreWithoutHandle) {
  store::testing::CaptureLog log;
  notifier(true);
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {204, "", "empty registration reply"},
      {500, "boom", "push gateway answered 500 Internal Server Error: boom"},
      {200, R"({"handle":""})", "unexpected push gateway reply: the handle is empty, too long or not printable ASCII"},
      {200, json({{"handle", std::string(513, 'h')}}).dump(),
       "unexpected push gateway reply: the handle is empty, too long or not printable ASCII"},
      {200, R"({"handle":"a\u0001b"})",
       "unexpected push gateway reply: the handle is empty, too long or not printable ASCII"},
      {200, R"({"nope":1})", "unexpected push gateway reply"},
  };
  for (const Case& c : cases) {
    peer_.answer("POST", "/v1/register", c.status, c.body);
    const json got = json::parse(reg(request(hex_token(64))));
    EXPECT_EQ(got["active"], false) << c.body;
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.error)) << got;
    const auto p = stored();
    ASSERT_TRUE(p) << c.body;
    EXPECT_FALSE(p->handle) << c.body;
    EXPECT_TRUE(log.contains("tarnwell::notify: push registration failed: " + c.error)) << c.error;
  }
  // None of the failed registrations above may leave an audit entry or mark the notifier as
  // changed.
  EXPECT_EQ(last_audit(), "none");
  EXPECT_FALSE(notifier_->take_changed());
  // 512 printable characters are a handle.
  peer_.answer("POST", "/v1/register", 200, json({{"handle", std::string(512, '~')}}).dump());
  EXPECT_EQ(reg(request(hex_token(64))), kActive);
  EXPECT_EQ(stored()->handle, std::string(512, '~'));

  // Nobody listening.
  notifier(true, "https://127.0.0.1:9");
  const json got = json::parse(reg(request(hex_token(64))));
  EXPECT_EQ(got["active"], false);
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("push gateway unreachable: ")) << got;
  // The registration just before stored a 512-character handle. Its absence now shows that a
  // failed registration replaces the old row instead of keeping a handle from an earlier success.
  EXPECT_FALSE(stored()->handle);
}

// ---- client.features ----

TEST_F(Registration, FeaturesMoveAPhoneToVersionTwoOnlyWhenTheGatewayOffersIt) {
  notifier(true);
  // The gateway does not offer it, or does not answer within 2 s.
  peer_.answer("GET", "/healthz", 200, R"({"seal_v2":false})");
  EXPECT_EQ(features(Peer::device(kPhone), {"seal_v2"}), "{}");
  // Reading the journal also empties it, so the counts further down start from zero.
  EXPECT_EQ(peer_.journal().size(), 1u);
  peer_.answer("GET", "/healthz", 200, R"({"seal_v2":true})", {{"hold", true}});
  // The call blocks until the probe is answered or times out, so it needs its own thread while
  // this one moves the clock.
  auto held = std::async(std::launch::async, [&] { return features(Peer::device(kPhone), {"seal_v2"}); });
  ASSERT_EQ(peer_.wait_for(1), 1);
  // The probe's limit may be set only after its request left: move on in
  // steps until it has passed.
  int steps = 0;
  // Each round waits up to 10 ms of real time and then moves the virtual clock by 1 s.
  while (held.wait_for(10ms) != std::future_status::ready) {
    clock_.advance(1s);
    ++steps;
  }
  EXPECT_EQ(held.get(), "{}");
  // With steps of 1 s, a limit of 2 s cannot pass in fewer than two. An earlier return would mean
  // that something other than the time limit ended the probe.
  EXPECT_GE(steps, 2);
  peer_.release();
  peer_.journal();
  EXPECT_FALSE(db().device_seals_v2(kPhone));
  EXPECT_FALSE(notifier_->take_changed());

  // It does: v2 for good, and the heartbeat reseals.
  peer_.answer("GET", "/healthz", 200, R"({"seal_v2":true})");
  EXPECT_EQ(features(Peer::device(kPhone), {"seal_v2"}), R"({"seal_v2":true})");
  EXPECT_EQ(peer_.journal().size(), 1u);
  EXPECT_TRUE(notifier_->take_changed());
  // Already on v2: the gateway is not asked, and leaving the word out does not lower it.
  peer_.answer("GET", "/healthz", 200, R"({"seal_v2":false})");
  EXPECT_EQ(features(Peer::device(kPhone), {"seal_v2"}), R"({"seal_v2":true})");
  EXPECT_EQ(features(Peer::device(kPhone), {}), R"({"seal_v2":true})");
  EXPECT_TRUE(peer_.journal().empty());
}

TEST_F(Registration, FeatureFlagsFollowTheLatestCallAndThePanelStoresNothing) {
  notifier(true);
  // Saved directly, without a registration. The handle is set because push_targets, which the
  // flags are read from, leaves out rows that have none.
  store::DevicePush p;
  p.apns_token = hex_token(64, 'a');
  p.env = "sandbox";
  p.topic = kTopic;
  p.phone_key = "pk";
  p.content_key = key_b64(5);
  p.handle = "h";
  p.language = Language::English;
  db().save_push(kPhone, p);
  auto flags = [&] {
    const auto t = db().push_targets().at(0);
    return std::vector<bool>{t.collapse_hmac, t.live_sealed, t.command_len, t.seal_v2};
  };
  EXPECT_EQ(features(Peer::device(kPhone), {"collapse_hmac", "live_sealed", "command_len"}), "{}");
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, false}));
  // Each call replaces the whole set: naming only live_sealed turns the other two off, from true,
  // true, true to false, true, false.
  EXPECT_EQ(features(Peer::device(kPhone), {"live_sealed"}), "{}");
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, false}));

  EXPECT_EQ(features(Peer::local(), {"seal_v2", "collapse_hmac"}), "{}");
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, false}));
  EXPECT_TRUE(peer_.journal().empty()) << "the panel never asks the gateway";
}

}  // namespace

}  // namespace TW_UNIT_ID
