// The notification records as the phone reads them: exact compact JSON.
#include "tw-protocol/src/push.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = tw_protocol::json;
namespace push = tw_protocol::push;

namespace {

// The smallest content the cases start from. v is left at its default, which the expected texts
// show to be 1, and the fields not set here write no key, so whatever a case adds stands out.
push::NotificationContent minimal() {
  push::NotificationContent c;
  c.kind = "turn_done";
  c.title = "T";
  c.body = "B";
  c.thread = "chat:a1";
  c.computer_id = "pc";
  return c;
}

TEST(PushRecords, NotificationContentGolden) {
  // The run of keys that most cases leave unchanged. The last case changes title and body, so it
  // spells out its whole text instead.
  const std::string base = R"("kind":"turn_done","title":"T","body":"B","thread":"chat:a1")";
  struct Case {
    const char* what;
    // The edits are lambdas without captures, which convert to a plain function pointer.
    void (*edit)(push::NotificationContent&);
    std::string json;
  };
  const Case cases[] = {
      {"only the always-written keys", [](push::NotificationContent&) {},
       R"({"v":1,)" + base + R"(,"computer_id":"pc"})"},
      {"command_len comes before v",
       [](push::NotificationContent& c) {
         // command_len is written ahead of v. The counter of 0 set below is written too: a key
         // appears because the field holds a value, not because the value differs from zero.
         c.command_len = 12;
         c.v = 2;
         c.counter = 0;
       },
       R"({"command_len":12,"v":2,"counter":0,)" + base + R"(,"computer_id":"pc"})"},
      {"an empty options list writes no key", [](push::NotificationContent& c) { c.options = {}; },
       R"({"v":1,)" + base + R"(,"computer_id":"pc"})"},
      {"one option is a one-element array", [](push::NotificationContent& c) { c.options = {"Allow"}; },
       R"({"v":1,)" + base + R"(,"computer_id":"pc","options":["Allow"]})"},
      {"a detail with nothing present", [](push::NotificationContent& c) { c.detail.emplace(); },
       R"({"v":1,)" + base + R"(,"computer_id":"pc","detail":{}})"},
      {"relevance 1.0 keeps its fraction", [](push::NotificationContent& c) { c.relevance = 1.0; },
       R"({"v":1,)" + base + R"(,"computer_id":"pc","relevance":1.0})"},
      {"a relevance that is not a number is null",
       [](push::NotificationContent& c) { c.relevance = std::numeric_limits<double>::quiet_NaN(); },
       R"({"v":1,)" + base + R"(,"computer_id":"pc","relevance":null})"},
      {"the level word keeps its underscore", [](push::NotificationContent& c) { c.level = "time_sensitive"; },
       R"({"v":1,)" + base + R"(,"computer_id":"pc","level":"time_sensitive"})"},
      {"non-ASCII text is raw UTF-8 and quotes are escaped",
       [](push::NotificationContent& c) {
         c.title = "D\xc3\xbc\xc5\x9f\xc3\xbcnce";
         c.body = "say \"hi\"\n";
       },
       "{\"v\":1,\"kind\":\"turn_done\",\"title\":\"D\xc3\xbc\xc5\x9f\xc3\xbcnce\",\"body\":\"say \\\"hi\\\"\\n\","
       "\"thread\":\"chat:a1\",\"computer_id\":\"pc\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh content for each case, so that one edit can't leak into the next text.
    push::NotificationContent content = minimal();
    c.edit(content);
    EXPECT_EQ(json::write_text(content), c.json);
  }
}

// The fields are assigned in a different order from the one they are written in: subtitle is set
// after body but lands between title and body, and category lands before computer_id. Anyone who
// reorders the record's keys changes the text the phone gets and fails here.
TEST(PushRecords, EveryFieldInOrder) {
  push::NotificationContent c = minimal();
  c.command_len = 3;
  c.v = 2;
  c.counter = 9;
  c.subtitle = "S";
  c.category = "TW_DONE";
  c.agent_id = "a1";
  c.request_id = "r1";
  c.job_id = "j1";
  c.device_id = "d1";
  c.options = {"Yes", "No"};
  c.question = "Q?";
  c.badge = 4;
  c.digest = push::StateDigest{1, 2};
  c.request_digest = "rd";
  c.notification_id = "req:r1";
  c.level = "active";
  c.relevance = 0.5;
  c.summary_arg = "T";
  c.provider = "acp:gemini";
  c.provider_label = "Gemini";
  push::NotificationDetail d;
  // A false value is still a present value, so files_complete is written.
  d.files_complete = false;
  d.files_unknown = 1;
  d.files_work_id = "w";
  d.command = "ls";
  d.cwd = "/p";
  d.last_action = "ran";
  // The first file has no root and writes no root key; the second has one, and it comes before
  // path. The counts are positional: added first, then removed.
  d.files = {push::NotificationFile{std::nullopt, "a.c", 3, 0}, push::NotificationFile{"/other", "b.c", 0, 7}};
  d.tests_passed = 10;
  d.duration_ms = 1500;
  // Larger than 32 bits can hold (4294967295), so a narrower field or a detour through a short
  // float format would show in the text.
  d.tokens = 1234567890123ULL;
  d.cost_usd = 0.25;
  c.detail = d;
  EXPECT_EQ(json::write_text(c),
            R"({"command_len":3,"v":2,"counter":9,"kind":"turn_done","title":"T","subtitle":"S","body":"B",)"
            R"("thread":"chat:a1","category":"TW_DONE","computer_id":"pc","agent_id":"a1","request_id":"r1",)"
            R"("job_id":"j1","device_id":"d1","options":["Yes","No"],"question":"Q?","badge":4,)"
            R"("digest":{"waiting":1,"running":2},"request_digest":"rd","notification_id":"req:r1","level":"active",)"
            R"("relevance":0.5,"summary_arg":"T","provider":"acp:gemini","provider_label":"Gemini",)"
            R"("detail":{"files_complete":false,"files_unknown":1,"files_work_id":"w","command":"ls","cwd":"/p",)"
            R"("last_action":"ran","files":[{"path":"a.c","added":3,"removed":0},)"
            R"({"root":"/other","path":"b.c","added":0,"removed":7}],"tests_passed":10,"duration_ms":1500,)"
            R"("tokens":1234567890123,"cost_usd":0.25}})");

  // A copy shares nothing: changing it leaves the original's text alone.
  const std::string before = json::write_text(c);
  push::NotificationContent copy = c;
  // Both changes go through the copy: one inside the nested detail, one to the options list. If
  // either were shared, the text of c would differ from the one taken before.
  copy.detail->files[0].path = "changed";
  copy.options.push_back("Maybe");
  EXPECT_EQ(json::write_text(c), before);
}

TEST(PushRecords, SmallRecordsAndEnumerations) {
  EXPECT_EQ(json::write_text(push::SealV2{"permission", "pc", 0}),
            R"({"kind":"permission","computer_id":"pc","counter":0})");
  // The largest 64-bit counter, 18446744073709551615, must keep all twenty digits; a double would
  // round it. Empty strings are written as "" and are not dropped.
  EXPECT_EQ(json::write_text(push::SealV2{"", "", std::numeric_limits<std::uint64_t>::max()}),
            R"({"kind":"","computer_id":"","counter":18446744073709551615})");
  EXPECT_EQ(json::write_text(push::NotificationFile{std::nullopt, "x", 1, 2}), R"({"path":"x","added":1,"removed":2})");
  // Both counts are plain numbers that default to 0 and are still written.
  EXPECT_EQ(json::write_text(push::StateDigest{}), R"({"waiting":0,"running":0})");
  push::NotificationDetail d;
  // JSON has no infinity. The optional does hold a value, so the key stays and its value becomes
  // null, whereas an unset cost_usd writes no key.
  d.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::write_text(d), R"({"cost_usd":null})");

  // The expected texts include the JSON quotes, because an enumeration on its own is written as a
  // complete JSON string.
  const std::pair<push::PushType, const char*> types[] = {
      {push::PushType::Alert, R"("alert")"},
      {push::PushType::Background, R"("background")"},
      {push::PushType::LiveActivity, R"("liveactivity")"}};
  for (auto [t, text] : types) EXPECT_EQ(json::write_text(t), text);
  // The enumeration spells time-sensitive with a hyphen. The level of NotificationContent is a
  // plain string written as given, which is why its case above keeps time_sensitive with an
  // underscore.
  const std::pair<push::InterruptionLevel, const char*> levels[] = {
      {push::InterruptionLevel::Passive, R"("passive")"},
      {push::InterruptionLevel::Active, R"("active")"},
      {push::InterruptionLevel::TimeSensitive, R"("time-sensitive")"}};
  for (auto [l, text] : levels) EXPECT_EQ(json::write_text(l), text);
  // An absent level in a record that always writes the key is null.
  EXPECT_EQ(json::write_text(std::optional<push::InterruptionLevel>{}), "null");
}

}  // namespace
