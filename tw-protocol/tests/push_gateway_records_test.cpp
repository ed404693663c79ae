// The push gateway's records: the bodies as the gateway reads them (exact
// compact JSON, nulls and omissions as fixed) and the replies as they come,
// objects or arrays.
#include "tw-protocol/src/push_gateway.hpp"

#include <gtest/gtest.h>

namespace json = tw_protocol::json;
namespace push = tw_protocol::push;

namespace {

// Gives the bare text of the ReadError that f throws, which in the cases below has no line or
// column. "no error" means the read succeeded; an exception of another type passes through and
// fails the test.
std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const json::ReadError& e) {
    return e.bare();
  }
  return "no error";
}

// One push is written twice, first with its optional parts empty and then with them filled, so the
// two texts show where the added keys fall.
TEST(PushGatewayRecords, BodiesAsSent) {
  push::GatewayPush p;
  p.handle = "h";
  p.priority = 5;
  p.fallback_key = "TW_FALLBACK";
  p.key_id = "00112233aabbccdd";
  p.ciphertext_b64 = "AAAA";
  // Absence has two forms: expiration, collapse_id, interruption_level, category and sound are
  // written as null, while seal_v2 and live leave no key at all. push_type was not set, so alert
  // is its default.
  EXPECT_EQ(json::write_text(p),
            R"({"handle":"h","push_type":"alert","priority":5,"expiration":null,"collapse_id":null,)"
            R"("interruption_level":null,"category":null,"sound":null,"fallback_key":"TW_FALLBACK",)"
            R"("key_id":"00112233aabbccdd","ciphertext_b64":"AAAA"})");

  p.push_type = push::PushType::LiveActivity;
  p.expiration = 1700000000;
  p.collapse_id = "c";
  p.interruption_level = push::InterruptionLevel::TimeSensitive;
  p.category = "TW_DONE";
  p.sound = "default";
  p.seal_v2 = push::SealV2{"turn_done", "pc", 0};
  push::GatewayLive live;
  live.event = "end";
  live.token = "ab";
  live.timestamp = 9;
  // A parsed value goes out with its keys sorted, so b before a here becomes a before b in the
  // expected text.
  live.content_state = json::parse(R"({"b":1,"a":[true]})");
  // alert leads the live object in the text although it is assigned after event: the record fixes
  // the key order, not the assignments.
  live.alert = false;
  live.dismissal_date = 10;
  p.live = live;
  EXPECT_EQ(json::write_text(p),
            R"({"handle":"h","push_type":"liveactivity","priority":5,"expiration":1700000000,"collapse_id":"c",)"
            R"("interruption_level":"time-sensitive","category":"TW_DONE","sound":"default",)"
            R"("fallback_key":"TW_FALLBACK","key_id":"00112233aabbccdd","ciphertext_b64":"AAAA",)"
            R"("seal_v2":{"kind":"turn_done","computer_id":"pc","counter":0},)"
            R"("live":{"alert":false,"event":"end","token":"ab","timestamp":9,"content_state":{"a":[true],"b":1},)"
            R"("dismissal_date":10}})");

  push::GatewayHeartbeat hb{30, 120, std::nullopt};
  EXPECT_EQ(json::write_text(hb), R"({"interval_s":30,"grace_s":120,"offline":null})");
  // Two optionals are empty in this payload: one comes out as a null collapse_id, the other leaves
  // no key.
  hb.offline = std::vector<push::OfflinePayload>{{"h", "k", "AA==", std::nullopt, "TW_FALLBACK", std::nullopt}};
  EXPECT_EQ(json::write_text(hb),
            R"({"interval_s":30,"grace_s":120,"offline":[{"handle":"h","key_id":"k","ciphertext_b64":"AA==",)"
            R"("fallback_key":"TW_FALLBACK","collapse_id":null}]})");

  push::GatewayRegister reg{"pk", "tok", push::PushEnv::Sandbox, "t", 1, "s"};
  EXPECT_EQ(json::write_text(reg), R"({"phone_key":"pk","apns_token":"tok","env":"sandbox","topic":"t","ts":1,"sig":"s"})");
}

TEST(PushGatewayRecords, RepliesAsRead) {
  // The unknown key x is skipped together with its nested value.
  EXPECT_EQ(json::read_text<push::GatewayPushResult>(R"({"x":{"y":[]},"outcome":"unregistered"})").outcome,
            push::PushOutcome::Unregistered);
  // In the array form fields go by position, so the first element is the outcome.
  EXPECT_EQ(json::read_text<push::GatewayPushResult>(R"(["sent"])").outcome, push::PushOutcome::Sent);
  EXPECT_EQ(read_error([] { json::read_text<push::GatewayPushResult>(R"({"outcome":"lost"})"); }),
            "unknown variant `lost`, expected `sent` or `unregistered`");
  EXPECT_EQ(read_error([] { json::read_text<push::GatewayPushResult>("{}"); }), "missing field `outcome`");
  EXPECT_EQ(json::read_text<push::GatewayRegistered>(R"({"handle":"h-1"})").handle, "h-1");
  EXPECT_EQ(json::read_text<push::GatewayRegistered>(R"(["h-2"])").handle, "h-2");
  // A missing fired_at and a null one both read as no value.
  EXPECT_FALSE(json::read_text<push::HeartbeatAck>("{}").fired_at);
  EXPECT_FALSE(json::read_text<push::HeartbeatAck>(R"({"fired_at":null})").fired_at);
  EXPECT_EQ(json::read_text<push::HeartbeatAck>(R"({"fired_at":17})").fired_at, 17u);
  EXPECT_EQ(json::read_text<push::HeartbeatAck>("[17]").fired_at, 17u);
  EXPECT_FALSE(json::read_text<push::Health>("{}").seal_v2);
  EXPECT_TRUE(json::read_text<push::Health>(R"({"seal_v2":true,"v":"2"})").seal_v2);
  // seal_v2 may be missing, which gives false, but unlike fired_at it may not be null.
  EXPECT_EQ(read_error([] { json::read_text<push::Health>(R"({"seal_v2":null})"); }),
            "invalid type: null, expected a boolean");
}

}  // namespace
