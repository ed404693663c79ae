// Content states of live activities: the records' golden texts, character
// clipping, an agent's plain and sealed parts for the cases that matter
// (pending requests, endings, progress, names), and the per-phone sealing
// opened with each phone's content key.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tw-daemon/src/notify/live_content.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
namespace live = tarnwell::notify::live;
namespace json = tw_protocol::json;
using gw::LiveLine;
using gw::LiveSealed;
using tw_protocol::timeline::PermissionKind;
using tw_protocol::timeline::TurnOutcome;

// Seconds since the epoch, the same moment as kNotifyWallMs in milliseconds: the case with no
// start time expects the clock's "now" to print as this number too. The golden texts spell it out,
// so a new value means editing them as well.
constexpr double kStarted = 1'750'000'000.0;

// A running agent that each test then alters. The title "title" differs from the short name on
// purpose, so a golden text shows which one was used; the last part of cwd and created_at feed the
// made name. The provider is left at its default, which the goldens write as "claude".
ag::AgentSummary summary(std::string id = "a1") {
  ag::AgentSummary a;
  a.id = std::move(id);
  a.title = "title";
  a.short_name = "Fix login";
  a.cwd = "/work/projects/tarnwell";
  a.status = ag::AgentStatus::Running;
  a.created_at = kNotifyWallMs - 60'000;
  return a;
}

// The length is given apart from the title so that a case can make the two disagree, as with a
// 170-character title and a length of 400.
ag::Attention attention(std::string title, std::optional<std::uint64_t> len, std::optional<std::string> digest,
                        PermissionKind kind = PermissionKind::Tool) {
  ag::Attention at;
  at.request_id = "r1";
  at.kind = kind;
  at.title = std::move(title);
  at.command_len = len;
  at.digest = std::move(digest);
  return at;
}

live::AgentLive started_record(std::optional<TurnOutcome> outcome = std::nullopt) {
  live::AgentLive rec;
  rec.started = kStarted;
  rec.outcome = outcome;
  return rec;
}

std::string repeat(std::size_t n, char c) { return std::string(n, c); }

// One number picks both the device id and the content key, so a state sealed for phone_target(n,
// ...) is read back with opened(state, n).
store::PushTarget phone_target(std::uint8_t fill, bool live_sealed, bool command_len) {
  store::PushTarget t;
  t.device_id = "p" + std::to_string(fill);
  t.handle = "h";
  t.content_key = key_b64(fill);
  t.language = tw_protocol::language::Language::English;
  t.live_sealed = live_sealed;
  t.command_len = command_len;
  return t;
}

// The sealed member of a content state, opened with key `fill`; null when absent or unopenable.
nlohmann::json opened(const json::Value& state, std::uint8_t fill) {
  // Both failures give a JSON null, so a test can compare with nullptr or ask is_object(). The
  // parsed result compares without regard to member order; where order matters, the opened text
  // itself is compared.
  if (!state.contains("sealed")) return nullptr;
  const std::string text = open_sealed(content_key(fill), state["sealed"].get<std::string>(), std::nullopt);
  if (text.empty()) return nullptr;
  return nlohmann::json::parse(text);
}

TEST(LiveRecords, GoldenTexts) {
  EXPECT_EQ(json::write_text(LiveSealed{}), "{}");
  LiveSealed only_empty_lines;
  // An empty list of lines leaves no "agents":[] in the text.
  only_empty_lines.agents = {};
  EXPECT_EQ(json::write_text(only_empty_lines), "{}");

  // Members are set in the order the text must have. It is the record's own order, not the
  // alphabetical one that the plain part uses.
  LiveSealed all;
  all.command_changed = true;
  all.command_len = 300;
  all.digest = "d";
  all.away_mode = tw_protocol::away::AwayMode::ShortBreak;
  all.away_label = "Away · Short break";
  all.waiting_line = "w";
  all.title = "T";
  all.computer = "studio";
  all.kind = "edit";
  all.target = "x.ts";
  all.command = "ls";
  all.provider = "acp:gemini";
  all.agents = {LiveLine{"a", "Çalış", "claude", "read", "y", kStarted, true}, LiveLine{"b"}};
  all.summary = "2 agents";
  all.request = "r";
  all.agent = "a";
  all.phase = "running";
  EXPECT_EQ(json::write_text(all),
            R"({"command_changed":true,"command_len":300,"digest":"d","away_mode":"short_break",)"
            R"("away_label":"Away · Short break","waiting_line":"w","title":"T","computer":"studio","kind":"edit",)"
            R"("target":"x.ts","command":"ls","provider":"acp:gemini","agents":[{"id":"a","title":"Çalış",)"
            R"("provider":"claude","kind":"read","target":"y","started":1750000000.0,"waiting":true},{"id":"b"}],)"
            R"("summary":"2 agents","request":"r","agent":"a","phase":"running"})");

  // Lines compare member by member; a start time that is not a number never equals.
  LiveLine nan{"a"};
  nan.started = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(nan, nan);
  EXPECT_EQ(LiveLine{"a"}, LiveLine{"a"});
  // The inequality carries upward: a record holding such a line differs even from itself.
  LiveSealed with_nan;
  with_nan.agents = {nan};
  EXPECT_NE(with_nan, with_nan);
}

// White space is collapsed and trimmed first, and only then is the length measured. A text over
// the limit keeps max - 1 characters and gets an ellipsis, which counts as one: "hello world" at 8
// keeps the seven of "hello w".
TEST(LiveContent, ClipCountsCharactersNotWords) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // 80 + 4 + 79 is 163 characters before collapsing and 80 + 1 + 79 = 160 after, so measuring too
  // early would cut a text that fits.
  const std::string exact = repeat(80, 'a') + "  \t " + repeat(79, 'b');  // 160 once collapsed
  // The accented letters take two bytes each, so "çöğü" is 8 bytes yet fits a limit of 4. The
  // no-break and em spaces collapse like ordinary ones. A limit of 1 leaves room for the ellipsis
  // alone, and 0 for nothing.
  const Case cases[] = {
      {"  a \t b\n\n c  ", 10, "a b c"},
      {repeat(200, 'x'), 160, repeat(159, 'x') + "…"},
      {exact, 160, repeat(80, 'a') + " " + repeat(79, 'b')},
      {"hello world", 8, "hello w…"},
      {"çöğüşıİ", 4, "çöğ…"},
      {"çöğü", 4, "çöğü"},
      {"a\u00a0\u2003b", 5, "a b"},
      {"ab", 1, "…"},
      {"ab", 0, ""},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(live::clip(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(LiveContent, AgentStatesGolden) {
  // The clock is not handed to live_state; it has to stay alive while the cases run.
  tw::VirtualClock clock(kNotifyWallMs);  // "now" where no start time is recorded
  struct Case {
    const char* label;
    std::function<void(ag::AgentSummary&, live::AgentLive&)> set;
    // Passed on as live_state's last argument. When true, the phase tells how the agent ended, and
    // a pending request or activity no longer appears.
    bool ending;
    std::string plain;
    std::string sealed;
  };
  const std::string long_title = repeat(300, 'c');
  // The plain text carries only phase, request id, start and progress; titles, commands and
  // targets belong to the sealed text. A pending request's kind becomes the phase.
  const Case cases[] = {
      {"running with activity and progress",
       [](ag::AgentSummary& a, live::AgentLive&) {
         // The target is 104 characters and is clipped to 80: "src/" is 4, then 75 of the f's and
         // the ellipsis.
         a.activity = ag::Activity{"edit", "src/" + repeat(100, 'f')};
         a.progress = ag::Progress{2, 5};
       },
       false, R"({"done":2,"phase":"running","started":1750000000.0,"total":5})",
       R"({"title":"Fix login","computer":"studio","kind":"edit","target":"src/)" + repeat(75, 'f') +
           R"(…","provider":"claude"})"},
      {"progress with total 0 is left out",
       [](ag::AgentSummary& a, live::AgentLive&) { a.progress = ag::Progress{0, 0}; }, false,
       R"({"phase":"running","started":1750000000.0})",
       R"({"title":"Fix login","computer":"studio","provider":"claude"})"},
      {"long permission request",
       [&](ag::AgentSummary& a, live::AgentLive&) { a.attention = attention(long_title, 300, "dg"); }, false,
       R"({"phase":"permission","request":"r1","started":1750000000.0})",
       R"({"command_changed":true,"command_len":300,"digest":"dg","title":"Fix login","computer":"studio",)"
       R"("command":")" + repeat(159, 'c') + R"(…","provider":"claude"})"},
      {"short plan request",
       [](ag::AgentSummary& a, live::AgentLive&) {
         // The text is shown whole and its 20 characters match the stated length, so
         // "command_changed" is left out.
         a.attention = attention(repeat(20, 'p'), 20, std::nullopt, PermissionKind::Plan);
       },
       false, R"({"phase":"plan","request":"r1","started":1750000000.0})",
       R"({"command_len":20,"title":"Fix login","computer":"studio","command":")" + repeat(20, 'p') +
           R"(","provider":"claude"})"},
      {"question without a length",
       [](ag::AgentSummary& a, live::AgentLive&) {
         // The text is clipped here, but without a length to compare with, "command_changed" stays
         // out.
         a.attention = attention(repeat(200, 'q'), std::nullopt, std::nullopt, PermissionKind::Question);
       },
       false, R"({"phase":"question","request":"r1","started":1750000000.0})",
       R"({"title":"Fix login","computer":"studio","command":")" + repeat(159, 'q') + R"(…","provider":"claude"})"},
      {"ending in error whatever the turn",
       [&](ag::AgentSummary& a, live::AgentLive& r) {
         // The error status outranks the completed turn, giving "failed" instead of "done". The
         // request and activity set below must leave no trace in either text.
         a.status = ag::AgentStatus::Error;
         r.outcome = TurnOutcome::Completed;
         a.attention = attention("ls", 2, "dg");
         a.activity = ag::Activity{"edit", "x"};
       },
       true, R"({"phase":"failed","started":1750000000.0})",
       R"({"title":"Fix login","computer":"studio","provider":"claude"})"},
      {"ending after an interrupted turn",
       [](ag::AgentSummary& a, live::AgentLive& r) {
         // With an idle status the turn's outcome decides the phase: interrupted gives "stopped",
         // failed gives "failed", and no outcome gives "done".
         a.status = ag::AgentStatus::Idle;
         r.outcome = TurnOutcome::Interrupted;
       },
       true, R"({"phase":"stopped","started":1750000000.0})",
       R"({"title":"Fix login","computer":"studio","provider":"claude"})"},
      {"ending after a failed turn",
       [](ag::AgentSummary& a, live::AgentLive& r) {
         a.status = ag::AgentStatus::Idle;
         r.outcome = TurnOutcome::Failed;
       },
       true, R"({"phase":"failed","started":1750000000.0})",
       R"({"title":"Fix login","computer":"studio","provider":"claude"})"},
      {"ending without an outcome",
       [](ag::AgentSummary& a, live::AgentLive&) { a.status = ag::AgentStatus::Idle; }, true,
       R"({"phase":"done","started":1750000000.0})", R"({"title":"Fix login","computer":"studio","provider":"claude"})"},
      {"codex, no start time yet: now",
       [](ag::AgentSummary& a, live::AgentLive& r) {
         a.provider = ag::Provider::codex();
         r.started.reset();
       },
       false, R"({"phase":"running","started":1750000000.0})",
       R"({"title":"Fix login","computer":"studio","provider":"codex"})"},
      {"an ACP agent with a start time that is no number",
       [](ag::AgentSummary& a, live::AgentLive& r) {
         a.provider = *ag::Provider::parse("gemini");
         // Only a missing start time is replaced by "now". Infinity is kept and written as null,
         // since JSON has no such number.
         r.started = std::numeric_limits<double>::infinity();
       },
       false, R"({"phase":"running","started":null})",
       R"({"title":"Fix login","computer":"studio","provider":"acp:gemini"})"},
  };
  // Each case starts from a fresh summary and record, so one case's edits cannot reach the next.
  for (const auto& c : cases) {
    ag::AgentSummary a = summary();
    live::AgentLive rec = started_record();
    c.set(a, rec);
    const live::LiveContent got = live::live_state(a, rec, "studio", c.ending);
    EXPECT_EQ(json::write_text(got.plain), c.plain) << c.label;
    EXPECT_EQ(json::write_text(got.sealed), c.sealed) << c.label;
  }
}

TEST(LiveContent, TitlesAndHostNames) {
  tw::VirtualClock clock(kNotifyWallMs);
  ag::AgentSummary a = summary();
  // Without a short name the sealed title is the made name, not the summary's own title.
  a.short_name.reset();
  // Built with the same helpers instead of being written out, because it depends on the local form
  // of created_at.
  const std::string made = names::fallback("", "tarnwell", notify::local_hhmm(a.created_at));
  ASSERT_FALSE(made.empty());
  // 49 characters, so the clipped form is the first 39 and an ellipsis.
  const std::string long_host = "a-very-long-host-name-of-this-computer-here.local";
  auto got = live::live_state(a, started_record(), long_host, false);
  EXPECT_EQ(got.sealed.title, live::clip(made, 80));
  EXPECT_EQ(got.sealed.computer, live::clip(long_host, 40));
  EXPECT_EQ(tw::char_count(*got.sealed.computer), 40u);

  a.short_name = repeat(90, 'n');
  EXPECT_EQ(live::live_state(a, started_record(), "h", false).sealed.title, repeat(79, 'n') + "…");

  // Agent lines: the given name first, then the short name (even an empty one), then the made name; 24 at most.
  ag::AgentSummary b = summary("b");
  // Given names are looked up by agent id. 23 characters and the ellipsis make the 24.
  EXPECT_EQ(live::agent_title(b, {{"b", "Release notes for the next version"}}), "Release notes for the n…");
  EXPECT_EQ(live::agent_title(b, {{"other", "x"}}), "Fix login");
  b.short_name = "";
  EXPECT_EQ(live::agent_title(b, {}), "");
  // The made name from above still applies, because both summaries share cwd and created_at.
  b.short_name.reset();
  EXPECT_EQ(live::agent_title(b, {}), live::clip(made, 24));
  // The root directory has no last part to use, so "repo" takes its place.
  b.cwd = "/";
  EXPECT_EQ(live::agent_title(b, {}),
            live::clip(names::fallback("", "repo", notify::local_hhmm(b.created_at)), 24));
}

TEST(LiveContent, RequestTextsOfNotifications) {
  // "at" is the request the agent's summary shows; the id, digest and length after it come from
  // the notification.
  struct Case {
    const char* label;
    std::optional<ag::Attention> at;
    std::optional<std::string> request_id;
    std::optional<std::string> digest;
    std::optional<std::uint64_t> len;
    std::string sealed;
  };
  // The request counts as the agent's own only when id and digest both agree. Then the command is
  // the attention's title, and its length fills in if the notification has none. Otherwise the
  // command is the notification's body, and the attention's length is not borrowed. The digest
  // written is the notification's in either case.
  const Case cases[] = {
      {"the agent's own request: its title, the notification's length", attention(repeat(170, 't'), 400, "d1"), "r1",
       "d1", 170, R"({"command_changed":true,"command_len":170,"digest":"d1","command":")" + repeat(159, 't') + R"(…"})"},
      {"the agent's own request, length from the attention", attention("ls -la", 6, std::nullopt), "r1",
       std::nullopt, std::nullopt, R"({"command_len":6,"command":"ls -la"})"},
      {"a request the summary does not show: changed whenever a length exists", std::nullopt, "r9", "d9", 11,
       R"({"command_changed":true,"command_len":11,"digest":"d9","command":"npm publish"})"},
      {"digests that differ: another request", attention("ls", 2, "d1"), "r1", "d2", std::nullopt,
       R"({"digest":"d2","command":"npm publish"})"},
      {"one digest missing: another request", attention("ls", 2, "d1"), "r1", std::nullopt, 2,
       R"({"command_changed":true,"command_len":2,"command":"npm publish"})"},
      {"no request id", attention("ls", 2, std::nullopt), std::nullopt, std::nullopt, std::nullopt,
       R"({"command":"npm publish"})"},
  };
  for (const auto& c : cases) {
    ag::AgentSummary a = summary();
    a.attention = c.at;
    gw::NotificationContent n;
    n.body = "  npm   publish ";
    n.request_id = c.request_id;
    n.request_digest = c.digest;
    n.command_len = c.len;
    LiveSealed s;
    s.command_changed = true;  // replaced, not kept
    live::seal_request_text(s, a, n);
    EXPECT_EQ(json::write_text(s), c.sealed) << c.label;
  }

  LiveSealed s;
  // Exactly 160 characters fit unclipped and match the length, so nothing counts as changed.
  live::set_command(s, repeat(160, 'k'), 160);
  EXPECT_EQ(json::write_text(s), R"({"command_len":160,"command":")" + repeat(160, 'k') + R"("})");
  live::set_command(s, "a  b", 4);  // collapsing alone changes the text
  EXPECT_EQ(json::write_text(s), R"({"command_changed":true,"command_len":4,"command":"a b"})");
}

TEST(LiveContent, SealedForEachPhone) {
  ag::AgentSummary a = summary();
  a.attention = attention(repeat(300, 'c'), 300, "dg");
  a.progress = ag::Progress{1, 3};
  live::LiveContent content = live::live_state(a, started_record(), "studio", false);
  // live_state puts no agent id in the plain part; it is added here before sealing.
  content.plain["agent"] = "a1";

  // Neither feature: plain "request" and "agent" stay, no length inside.
  const json::Value plain_phone = live::sealed_state(content.plain, content.sealed, phone_target(1, false, false));
  std::vector<std::string> keys;
  for (auto it = plain_phone.begin(); it != plain_phone.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "done", "phase", "request", "sealed", "started", "total"}));
  // Only the two ends are compared, because the sealed text between them differs on each call.
  std::string text = json::write_text(plain_phone);
  EXPECT_TRUE(text.starts_with(R"({"agent":"a1","done":1,"phase":"permission","request":"r1","sealed":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","started":1750000000.0,"total":3})")) << text;
  // Request, agent and phase are copied from the plain part into the sealed one; start and
  // progress are not. "command_len" and "command_changed" are both dropped for this phone.
  nlohmann::json inside = opened(plain_phone, 1);
  EXPECT_EQ(inside, nlohmann::json::parse(R"({"digest":"dg","title":"Fix login","computer":"studio","command":")" +
                                          repeat(159, 'c') +
                                          R"(…","provider":"claude","request":"r1","agent":"a1","phase":"permission"})"));
  EXPECT_EQ(opened(plain_phone, 2), nullptr) << "another phone's key does not open it";

  // Both features: the request and agent only inside, with the length.
  const json::Value sealed_phone = live::sealed_state(content.plain, content.sealed, phone_target(2, true, true));
  EXPECT_FALSE(sealed_phone.contains("request"));
  EXPECT_FALSE(sealed_phone.contains("agent"));
  inside = opened(sealed_phone, 2);
  ASSERT_TRUE(inside.is_object());
  EXPECT_EQ(inside["request"], "r1");
  EXPECT_EQ(inside["agent"], "a1");
  EXPECT_EQ(inside["command_len"], 300);
  EXPECT_EQ(inside["command_changed"], true);
  // The sealed text is the record's own compact form.
  LiveSealed want = content.sealed;
  want.request = "r1";
  want.agent = "a1";
  want.phase = "permission";
  EXPECT_EQ(open_sealed(content_key(2), sealed_phone["sealed"].get<std::string>(), std::nullopt), json::write_text(want));

  // Two states for one phone never share a nonce.
  EXPECT_NE(live::sealed_state(content.plain, content.sealed, phone_target(2, true, true))["sealed"],
            sealed_phone["sealed"]);

  // A key with white space around it still decodes; a bad key leaves "sealed" out only.
  store::PushTarget spaced = phone_target(3, false, true);
  spaced.content_key = " " + spaced.content_key + "\n";
  EXPECT_TRUE(opened(live::sealed_state(content.plain, content.sealed, spaced), 3).is_object());
  // The second key loses one base64 group, so it still decodes but is three bytes short.
  for (std::string bad : {std::string("not base64!"), key_b64(4).substr(4), std::string()}) {
    store::PushTarget t = phone_target(4, true, true);
    t.content_key = bad;
    const json::Value got = live::sealed_state(content.plain, content.sealed, t);
    // Request and agent stay out of the plain part even though no sealed part could be made to
    // carry them.
    EXPECT_EQ(json::write_text(got), R"({"done":1,"phase":"permission","started":1750000000.0,"total":3})") << bad;
  }

  // A plain part without "agent" keeps the sealed part's own.
  LiveSealed own;
  own.agent = "kept";
  json::Value bare = json::Value::object();
  bare["phase"] = "done";
  EXPECT_EQ(opened(live::sealed_state(bare, own, phone_target(5, false, false)), 5),
            nlohmann::json::parse(R"({"agent":"kept","phase":"done"})"));
}

}  // namespace

}  // namespace TW_UNIT_ID
