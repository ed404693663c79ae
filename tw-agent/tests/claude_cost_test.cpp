/*
 * Exercises the bookkeeping that turns the running total_cost_usd of result messages into a cost
 * per turn. A message is first reduced to a key, its uuid or a SipHash-1-3 of its body. A baseline
 * holding the session, the last total and the counted keys then classifies it as turn_cost,
 * unknown or already_counted and updates itself, so outcomes depend on the order of the messages.
 * The remaining tests cover how a baseline is picked at session start, reset on a session change,
 * and stored as JSON text and read back.
 */
#include "tw-agent/src/claude_cost.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tw-protocol/src/base/error.hpp"

namespace tw_agent {
namespace {

using nlohmann::json;
using Kind = CostOutcome::Kind;

TEST(SipHash13, KnownVectors) {
  // "{}" followed by the 0xFF terminator, zero keys.
  EXPECT_EQ(siphash13(0, 0, std::string_view("\x7b\x7d\xff", 3)), 0x5477a4babbc26733ULL);
  // Reference vectors of SipHash-1-3 with key 00 01 .. 0f over 00 01 .. (n-1).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // The length is passed explicitly below because the first byte is NUL, which would end the text
  // if msg were read as a C string.
  std::string msg;
  for (int i = 0; i < 16; ++i) msg.push_back(char(i));
  // Values from an independent implementation that reproduces the SipHash-2-4 reference vectors.
  EXPECT_EQ(siphash13(k0, k1, std::string_view(msg.data(), 0)), 0xabac0158050fc4dcULL);
  // Fifteen bytes make one full 8-byte block and a 7-byte tail, the longest tail that still shares
  // its final block with the length byte.
  EXPECT_EQ(siphash13(k0, k1, std::string_view(msg.data(), 15)), 0xd320d86d2a519956ULL);
}

TEST(CostResultKey, UuidOrBody) {
  EXPECT_EQ(cost_result_key(json::parse(R"({"uuid":"u-1","total_cost_usd":1})")), "uuid:u-1");
  // These are the digits of the first vector in KnownVectors: a body key hashes the serialized
  // message followed by the 0xFF byte.
  EXPECT_EQ(cost_result_key(json::object()), "body:5477a4babbc26733");
  // A uuid that is not a string falls back to the body; key order does not matter.
  EXPECT_EQ(cost_result_key(json::parse(R"({"uuid":5,"a":1})")),
            cost_result_key(json::parse(R"({"a":1,"uuid":5})")));
  EXPECT_NE(cost_result_key(json::parse(R"({"a":1})")), cost_result_key(json::parse(R"({"a":2})")));
  // No leading zeros in the hex digits.
  for (int i = 0; i < 64; ++i) {
    // About one hash in sixteen has a zero top digit, so roughly four of these 64 bodies would
    // show padding if the key were written at a fixed width.
    std::string k = cost_result_key(json{{"n", i}});
    ASSERT_EQ(k.rfind("body:", 0), 0u);
    EXPECT_NE(k[5], '0') << k;
  }
}

struct Step {
  const char* message;
  Kind kind;
  double cost;                  // checked for turn_cost
  // An empty value is an expectation too: the baseline must have no total after this step.
  std::optional<double> total;  // total afterwards
};

// The steps run in order against one baseline, so a step's expectation builds on all earlier ones.
struct Scenario {
  const char* name;
  ClaudeCostBaseline start;
  std::vector<Step> steps;
};

ClaudeCostBaseline fresh(std::string s = "s") { return ClaudeCostBaseline::for_session(std::nullopt, s, false); }

TEST(ClaudeCostBaseline, ResultSequences) {
  // A turn's cost is the new total minus the previous one: 0.40 after 0.25 gives 0.15. After a gap
  // the next total, 0.5, cannot be assigned to a single turn, so it only becomes the new base, and
  // a further 0.5 then costs 0. In the session change row, uuid a comes back under s2 and is
  // unknown, not already_counted, because the reset drops the old keys first.
  const std::vector<Scenario> cases = {
      {"new session counts each turn",
       fresh(),
       {{R"({"uuid":"a","total_cost_usd":0.25})", Kind::turn_cost, 0.25, 0.25},
        {R"({"uuid":"b","total_cost_usd":0.40})", Kind::turn_cost, 0.15, 0.40}}},
      {"the same message twice is counted once",
       fresh(),
       {{R"({"uuid":"a","total_cost_usd":0.25})", Kind::turn_cost, 0.25, 0.25},
        {R"({"uuid":"a","total_cost_usd":0.25})", Kind::already_counted, 0, 0.25}}},
      {"identical bodies without uuid count once",
       fresh(),
       {{R"({"total_cost_usd":0.5,"x":1})", Kind::turn_cost, 0.5, 0.5},
        {R"({"x":1,"total_cost_usd":0.5})", Kind::already_counted, 0, 0.5},
        {R"({"x":2,"total_cost_usd":0.75})", Kind::turn_cost, 0.25, 0.75}}},
      {"a missing total makes it unknown until the next total",
       fresh(),
       {{R"({"uuid":"a","total_cost_usd":0.25})", Kind::turn_cost, 0.25, 0.25},
        {R"({"uuid":"b"})", Kind::unknown, 0, std::nullopt},
        {R"({"uuid":"c","total_cost_usd":0.5})", Kind::unknown, 0, 0.5},
        {R"({"uuid":"d","total_cost_usd":0.5})", Kind::turn_cost, 0.0, 0.5}}},
      {"a smaller total is taken as the new total",
       fresh(),
       {{R"({"uuid":"a","total_cost_usd":0.40})", Kind::turn_cost, 0.40, 0.40},
        {R"({"uuid":"b","total_cost_usd":0.10})", Kind::unknown, 0, 0.10}}},
      {"negative and mistyped totals are unknown",
       fresh(),
       {{R"({"uuid":"a","total_cost_usd":-1})", Kind::unknown, 0, std::nullopt},
        {R"({"uuid":"b","total_cost_usd":"1.0"})", Kind::unknown, 0, std::nullopt},
        {R"({"uuid":"c","total_cost_usd":2})", Kind::unknown, 0, 2.0},
        {R"({"uuid":"d","total_cost_usd":-0.0})", Kind::unknown, 0, -0.0}}},
      {"integer totals and -0 are valid",
       fresh(),
       {{R"({"uuid":"a","total_cost_usd":-0.0})", Kind::turn_cost, 0.0, 0.0},
        {R"({"uuid":"b","total_cost_usd":3})", Kind::turn_cost, 3.0, 3.0}}},
      {"a different session id resets before the key is taken",
       fresh("s1"),
       {{R"({"uuid":"a","session_id":"s1","total_cost_usd":1})", Kind::turn_cost, 1.0, 1.0},
        {R"({"uuid":"a","session_id":"s2","total_cost_usd":1.5})", Kind::unknown, 0, 1.5},
        {R"({"uuid":"b","session_id":"s2","total_cost_usd":2})", Kind::turn_cost, 0.5, 2.0}}},
      {"a message that is not an object is counted by its body",
       fresh(),
       {{"[1,2]", Kind::unknown, 0, std::nullopt}, {"[1,2]", Kind::already_counted, 0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeCostBaseline b = c.start;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // result both classifies the message and updates b, so it must run exactly once per step.
      CostOutcome o = b.result(json::parse(s.message));
      EXPECT_EQ(o.kind, s.kind);
      if (s.kind == Kind::turn_cost) {
        // The tolerance is needed because 0.40 - 0.25 is not exactly 0.15 in binary floating
        // point.
        EXPECT_NEAR(o.cost, s.cost, 1e-12);
      }
      // This has to be fatal, since the comparison below dereferences both totals.
      ASSERT_EQ(b.total.has_value(), s.total.has_value());
      if (s.total) {
        EXPECT_DOUBLE_EQ(*b.total, *s.total);
      }
    }
  }
}

TEST(ClaudeCostBaseline, NonFiniteTotalIsUnknown) {
  ClaudeCostBaseline b = fresh();
  // JSON text has no infinity or NaN, so these messages are built in code and not parsed.
  json m = {{"uuid", "a"}, {"total_cost_usd", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(b.result(m).kind, Kind::unknown);
  EXPECT_FALSE(b.total);
  // A new uuid keeps this message from being dismissed as a repeat of the first.
  m = {{"uuid", "b"}, {"total_cost_usd", std::nan("")}};
  EXPECT_EQ(b.result(m).kind, Kind::unknown);
  EXPECT_FALSE(b.total);
}

TEST(ClaudeCostBaseline, ForSession) {
  ClaudeCostBaseline stored{"S", 1.25, {"uuid:old"}};
  struct Case {
    const char* name;
    std::optional<ClaudeCostBaseline> stored;
    const char* session;
    bool resumed;
    ClaudeCostBaseline want;
  };
  // The stored copy survives only when the session is resumed and its id matches. A resumed
  // session without a usable copy has an unknown total, because earlier turns may have cost
  // something; a new one starts at 0.0.
  const std::vector<Case> cases = {
      {"resumed with matching stored copy keeps it", stored, "S", true, stored},
      {"resumed with another session's copy starts unknown", stored, "T", true, {"T", std::nullopt, {}}},
      {"resumed without a copy starts unknown", std::nullopt, "S", true, {"S", std::nullopt, {}}},
      {"new session starts at zero even with a matching copy", stored, "S", false, {"S", 0.0, {}}},
      {"new session without a copy", std::nullopt, "", false, {"", 0.0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClaudeCostBaseline::for_session(c.stored, c.session, c.resumed), c.want);
  }
  // A replayed old result of the resumed session is already counted.
  ClaudeCostBaseline b = ClaudeCostBaseline::for_session(stored, "S", true);
  EXPECT_EQ(b.result(json::parse(R"({"uuid":"old","total_cost_usd":1.25})")).kind, Kind::already_counted);
  EXPECT_EQ(b.total, 1.25);
}

TEST(ClaudeCostBaseline, ObserveSession) {
  ClaudeCostBaseline b{"s", 2.0, {"uuid:a"}};
  b.observe_session("s");
  EXPECT_EQ(b, (ClaudeCostBaseline{"s", 2.0, {"uuid:a"}}));
  // Another id drops the total and the keys together; the total becomes unknown, not zero.
  b.observe_session("t");
  EXPECT_EQ(b, (ClaudeCostBaseline{"t", std::nullopt, {}}));
}

TEST(ClaudeCostBaseline, WritesMembersInFieldOrder) {
  // Whole strings are compared, which pins the member order, the 0.0 that keeps its decimal point,
  // and null for an unknown total.
  EXPECT_EQ(write_cost_baseline({"s", 0.0, {}}), R"({"session_ref":"s","total":0.0,"results":[]})");
  EXPECT_EQ(write_cost_baseline({"a\"b", std::nullopt, {"uuid:x", "body:1f"}}),
            R"({"session_ref":"a\"b","total":null,"results":["uuid:x","body:1f"]})");
  EXPECT_EQ(write_cost_baseline({"s", 0.4, {}}), R"({"session_ref":"s","total":0.4,"results":[]})");
}

TEST(ClaudeCostBaseline, ReadsStoredText) {
  struct Case {
    const char* text;
    std::optional<ClaudeCostBaseline> want;
    const char* error;  // when want is none
  };
  // Both an object in any member order and a three-element array are accepted. Unknown members are
  // ignored and total may be missing, but session_ref and results are required.
  const std::vector<Case> cases = {
      {R"({"session_ref":"s","results":[]})", ClaudeCostBaseline{"s", std::nullopt, {}}, nullptr},
      {R"({"results":["uuid:a"],"total":1.5,"session_ref":"s","other":{"x":[1]}})",
       ClaudeCostBaseline{"s", 1.5, {"uuid:a"}}, nullptr},
      {R"({"session_ref":"s","total":null,"results":[]})", ClaudeCostBaseline{"s", std::nullopt, {}}, nullptr},
      {R"({"session_ref":"s","total":2,"results":[]})", ClaudeCostBaseline{"s", 2.0, {}}, nullptr},
      {R"(["s",0.5,["body:1f"]])", ClaudeCostBaseline{"s", 0.5, {"body:1f"}}, nullptr},
      {R"(["s",null,[]])", ClaudeCostBaseline{"s", std::nullopt, {}}, nullptr},
      {R"({"session_ref":"s","total":1.5})", std::nullopt, "missing field `results`"},
      {R"({"total":1.5,"results":[]})", std::nullopt, "missing field `session_ref`"},
      {R"({"session_ref":"s","session_ref":"t","results":[]})", std::nullopt, "duplicate field `session_ref`"},
      {R"("text")", std::nullopt, "invalid type: string \"text\", expected struct ClaudeCostBaseline"},
      {R"({"session_ref":"s","total":"1","results":[]})", std::nullopt, "invalid type: string \"1\", expected f64"},
      {R"(["s",1.0])", std::nullopt, "invalid length 2, expected struct ClaudeCostBaseline with 3 elements"},
      {R"(["s",1.0,[],4])", std::nullopt, "invalid length 4, expected struct ClaudeCostBaseline with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want) {
      EXPECT_EQ(read_cost_baseline(c.text), *c.want);
      continue;
    }
    try {
      read_cost_baseline(c.text);
      // Reaching this line means that bad text was accepted, as the call above has to throw.
      ADD_FAILURE() << "read succeeded";
    } catch (const tw::Error& e) {
      // Only the start is compared, so the message may carry more detail after the expected text.
      EXPECT_EQ(std::string(e.message()).substr(0, std::string(c.error).size()), c.error) << e.message();
    }
  }
}

TEST(ClaudeCostBaseline, RoundTrips) {
  // 0.1 + 0.2 is 0.30000000000000004, so the writer must keep all 17 significant digits; the
  // newline in the session id must survive escaping.
  for (const auto& b : {ClaudeCostBaseline{"s", 0.0, {}}, ClaudeCostBaseline{"", std::nullopt, {"uuid:x"}},
                        ClaudeCostBaseline{"x\ny", 0.1 + 0.2, {"body:5477a4babbc26733", "uuid:1"}}}) {
    EXPECT_EQ(read_cost_baseline(write_cost_baseline(b)), b);
  }
}

}  // namespace
}  // namespace tw_agent
