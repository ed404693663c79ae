// Golden JSON of the events, the result records and the system, device,
// release and interest records: key order, presence rules and float forms.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tw-protocol/src/rpc/records.hpp"

namespace rpc = tw_protocol::rpc;
namespace sys = tw_protocol::system;
namespace away = tw_protocol::away;
namespace json = tw_protocol::json;

namespace {

// Builds records in memory, turns them into JSON and compares the result with literal strings byte
// for byte, so a renamed, reordered, added or dropped key fails a test. Text comes from
// json::write_text or the rpc writers in declaration order, while json::to_value with json::dump,
// and json::write_sorted_text, give ascending keys. Other cases go the other way, reading JSON
// back and checking equality or the exact error message, and some check plain rules such as
// staleness, process ranking and profile freshness. The two small builders return a new value on
// each call, so a test can change its copy, and the tests share no mutable state and need no
// order.
sys::PendingDevice pending() { return {"req-1", "dev-1", "Ada's phone", "ios", "0427", 1700000000000}; }

// Sets only some fields. The protocol number and version in the hello golden come from the
// record's defaults, and the unset owner_name and push_sender_key come out as null, so changing a
// default changes that golden too.
sys::ServerInfo server_info() {
  sys::ServerInfo s;
  s.hostname = "mac";
  s.home_dir = "/Users/ada";
  s.started_at = 1700000000000;
  // A short hand-written list rather than the result of server_features, so the hello golden does
  // not change when a feature is added there.
  s.features = {"away", "jobs"};
  return s;
}

// Each row pairs an event with its full text, and the loop below derives the other checks from
// that one string. A new event kind needs a row here to have its wire form pinned.
TEST(RpcEvents, GoldenForEveryKind) {
  away::AwayStatus status;
  status.state = away::AwayState{away::AwayMode::Meeting, 10, std::nullopt, true, away::AwaySource::Focus};
  // The two numbers are positional: 2 comes out as edits and 1 as tests. Different values are used
  // so that a swap of the two would show.
  status.auto_allowed = {2, 1};
  status.waiting = 3;

  // Stored text of one streamed item; the event carries it unchanged.
  const std::string item =
      R"({"id":"msg-1","agent_id":"a1","seq":3,"pos":2,"turn_id":"t1","created_at":10,"updated_at":11,"kind":{"type":"assistant_message","text":"çay","streaming":true}})";
  // The item is parsed and then written again inside the event, so this also covers a read and
  // write round trip of the item. The non-ASCII text has to come back as raw UTF-8, because an
  // escaped form would not match the literal.
  rpc::event::Timeline tl{"a1", {json::read_text<tw_protocol::timeline::TimelineItem>(item)}};
  // Left value-initialized. The expected text for agent_upsert is built with the same writer, so
  // that row pins the envelope around the summary and not the summary's own fields.
  tw_protocol::agent::AgentSummary summary{};

  namespace jobs = tw_protocol::rpc::jobs;
  jobs::Job job;
  job.id = "j1";
  job.spec.name = "n";
  job.spec.action = jobs::ActionShell{"make", std::nullopt};
  job.created_at = 1;
  job.updated_at = 2;
  // trigger, agent_id and output are not set, so the golden also fixes their defaults: "manual",
  // null and null. The exit code of -1 shows that the field is signed.
  jobs::JobRun run;
  run.id = "r1";
  run.job_id = "j1";
  run.status = jobs::RunStatus::failed;
  run.started_at = 5;
  run.finished_at = 6;
  run.exit_code = -1;
  run.error = "boom";

  // want holds the bare event object without the outer frame, which the loop adds itself. In the
  // share row the keys z and a are deliberately out of order: the text form must splice stored
  // JSON in as it stands, without sorting it.
  struct Case {
    rpc::Event event;
    std::string want;
  } cases[] = {
      {{rpc::event::AwayChanged{"dev-1", status}},
       R"({"type":"away_changed","device_id":"dev-1","status":{"state":{"mode":"meeting","started_at":10,"until":null,"safe_steps":true,"source":"focus"},"auto_allowed":{"edits":2,"tests":1},"waiting":3,"done":0,"stopped":0}})"},
      {{rpc::event::Hello{server_info()}},
       R"({"type":"hello","info":{"protocol":1,"version":"1.0.0","hostname":"mac","home_dir":"/Users/ada","started_at":1700000000000,"features":["away","jobs"],"owner_name":null,"push_sender_key":null}})"},
      {{rpc::event::AgentUpsert{summary}}, R"({"type":"agent_upsert","agent":)" + json::write_text(summary) + "}"},
      {{rpc::event::AgentRemoved{"a1"}}, R"({"type":"agent_removed","agent_id":"a1"})"},
      {{tl}, R"({"type":"timeline","agent_id":"a1","items":[)" + item + "]}"},
      {{rpc::event::Timeline{"a2", {}}}, R"({"type":"timeline","agent_id":"a2","items":[]})"},
      {{rpc::event::TextDelta{"a1", "msg-1", 42, 6, "çay"}},
       R"({"type":"text_delta","agent_id":"a1","item_id":"msg-1","seq":42,"offset":6,"delta":"çay"})"},
      {{rpc::event::JobUpsert{job}},
       R"({"type":"job_upsert","job":{"id":"j1","spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"make","cwd":null},"timeout_secs":null,"missed":"skip","notify":"on_failure","priority":false},"created_at":1,"updated_at":2,"next_run_at":null,"last_run":null}})"},
      {{rpc::event::JobRemoved{"j1"}}, R"({"type":"job_removed","job_id":"j1"})"},
      {{rpc::event::JobRunUpsert{run}},
       R"({"type":"job_run_upsert","run":{"id":"r1","job_id":"j1","trigger":"manual","status":"failed","started_at":5,"finished_at":6,"agent_id":null,"exit_code":-1,"output":null,"error":"boom"}})"},
      {{rpc::event::DevicesChanged{{}}}, R"({"type":"devices_changed","devices":[]})"},
      {{rpc::event::PairingChanged{std::nullopt}}, R"({"type":"pairing_changed","pending":null})"},
      {{rpc::event::PairingChanged{pending()}},
       R"({"type":"pairing_changed","pending":{"id":"req-1","device_id":"dev-1","name":"Ada's phone","platform":"ios","number":"0427","expires_at":1700000000000}})"},
      {{rpc::event::UpdateChanged{{R"({"state":"idle"})"}}}, R"({"type":"update_changed","update":{"state":"idle"}})"},
      {{rpc::event::ShareChanged{std::nullopt}}, R"({"type":"share_changed","share":null})"},
      {{rpc::event::ShareChanged{rpc::JsonText{R"({"z":1,"a":2})"}}}, R"({"type":"share_changed","share":{"z":1,"a":2}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::write_event(c.event), c.want);
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
    // It ties type() to the "type" value in the JSON and requires that key to come first.
    EXPECT_EQ(rpc::write_event(c.event).rfind(R"({"type":")" + std::string(c.event.type()) + "\"", 0), 0u);
    EXPECT_EQ(rpc::event_frame(c.event), R"({"kind":"event","event":)" + c.want + "}");
    // Compares the two sorted paths with each other, not with a literal. The direct sorted writer
    // must give the same bytes as building the value tree and dumping it.
    EXPECT_EQ(json::write_sorted_text(c.event), json::dump(json::to_value(c.event))) << c.want;
  }
}

// agent_id() is narrower than the JSON: AgentRemoved carries an agent_id key on the wire, yet the
// accessor returns nothing for it. Code that picks events by this accessor will therefore not see
// removals as belonging to an agent.
TEST(RpcEvents, AgentIdOnlyForTimelineAndDeltas) {
  rpc::Event delta{rpc::event::TextDelta{"a9", "i", 1, 0, "x"}};
  rpc::Event timeline{rpc::event::Timeline{"a8", {}}};
  rpc::Event removed{rpc::event::AgentRemoved{"a7"}};
  EXPECT_EQ(delta.agent_id(), "a9");
  EXPECT_EQ(timeline.agent_id(), "a8");
  EXPECT_FALSE(removed.agent_id());
  EXPECT_EQ(removed.type(), "agent_removed");
}

// Text form (declaration order) and value-tree form (ascending keys) of result records.
template <class T>
void expect_forms(const T& v, std::string_view text, std::string_view tree) {
  // The sorted writer is held to the same tree string as the dump, so the two routes cannot drift
  // apart. A one-key record has the same text in both forms, so only records with several keys
  // show the difference in order.
  EXPECT_EQ(json::write_text(v), text);
  EXPECT_EQ(json::dump(json::to_value(v)), tree);
  EXPECT_EQ(json::write_sorted_text(v), tree);
}

TEST(RpcResults, GoldenPresenceRules) {
  expect_forms(rpc::SendOutcome{true}, R"({"queued":true})", R"({"queued":true})");
  expect_forms(rpc::SwitchOutcome{false}, R"({"applied":false})", R"({"applied":false})");
  expect_forms(rpc::TimelinePage{"a1", {}, 0, false, true},
               R"({"agent_id":"a1","items":[],"max_seq":0,"has_older":false,"has_newer":true})",
               R"({"agent_id":"a1","has_newer":true,"has_older":false,"items":[],"max_seq":0})");
  expect_forms(rpc::TaskOutput{"x", false, true}, R"({"text":"x","truncated":false,"ended":true})",
               R"({"ended":true,"text":"x","truncated":false})");
  rpc::SessionInfo si;
  si.id = "s1";
  si.cwd = "/p";
  si.title = "t";
  si.updated_at = 5;
  // The provider keeps its default and its text is taken from the writer, so the goldens below fix
  // where the key stands without depending on which provider is the default.
  std::string provider = json::write_text(si.provider);
  expect_forms(si, R"({"id":"s1","provider":)" + provider + R"(,"cwd":"/p","title":"t","updated_at":5,"agent_id":null})",
               R"({"agent_id":null,"cwd":"/p","id":"s1","provider":)" + provider + R"(,"title":"t","updated_at":5})");
  expect_forms(rpc::ScreenFrame{"/9j/", 1920, 1080, 2, 7},
               R"({"jpeg_b64":"/9j/","width":1920,"height":1080,"displays":2,"taken_at":7})",
               R"({"displays":2,"height":1080,"jpeg_b64":"/9j/","taken_at":7,"width":1920})");
  // An absent optional is written as null here, so a reader finds the text key in both cases.
  expect_forms(rpc::Clipboard{}, R"({"text":null})", R"({"text":null})");
  expect_forms(rpc::Clipboard{"hi"}, R"({"text":"hi"})", R"({"text":"hi"})");
  // Unlike the optionals above, a false flag is left out altogether and gives an empty object.
  // Writing "seal_v2":false would break this form.
  expect_forms(rpc::ClientFeaturesAck{false}, "{}", "{}");
  expect_forms(rpc::ClientFeaturesAck{true}, R"({"seal_v2":true})", R"({"seal_v2":true})");
  expect_forms(rpc::ApprovalChallenge{"n="}, R"({"nonce":"n="})", R"({"nonce":"n="})");
  expect_forms(rpc::ApprovalStatus{}, R"({"public_key":null})", R"({"public_key":null})");
  expect_forms(tw_protocol::push::PushStatus{true, std::nullopt}, R"({"active":true,"error":null})",
               R"({"active":true,"error":null})");
  expect_forms(tw_protocol::notify::TestNotificationResult{false, "push is turned off on this computer"},
               R"({"sent":false,"reason":"push is turned off on this computer"})",
               R"({"reason":"push is turned off on this computer","sent":false})");
  // Nested records show that sorting reaches every level: inside the rule, command moves ahead of
  // cwd and id in the tree form. Array elements keep their order in both forms.
  tw_protocol::trust::TrustList tl{{{"r1", std::nullopt, "git status", "manual", 5, std::nullopt, 0}},
                                   {{"/p", "npm test", 3}}};
  expect_forms(tl,
               R"({"rules":[{"id":"r1","cwd":null,"command":"git status","source":"manual","created_at":5,"last_used_at":null,"uses":0}],"suggestions":[{"cwd":"/p","command":"npm test","approvals":3}]})",
               R"({"rules":[{"command":"git status","created_at":5,"cwd":null,"id":"r1","last_used_at":null,"source":"manual","uses":0}],"suggestions":[{"approvals":3,"command":"npm test","cwd":"/p"}]})");
}

// Two presence rules meet in one record. An absent last_seen_at is written as null, while an
// absent approval_key_weak and a false stale drop their keys.
TEST(SystemRecords, DevicesAndPairingGolden) {
  sys::DeviceInfo d{"d1", "phone", "ios", 100, std::nullopt, true, sys::DeviceRole::Approve, std::nullopt, false};
  EXPECT_EQ(json::write_text(d),
            R"({"id":"d1","name":"phone","platform":"ios","paired_at":100,"last_seen_at":null,"online":true,"role":"approve"})");
  // Presence depends on the optional being set, not on its value, so an explicit false is written.
  // stale is a plain flag and appears only when true.
  d.approval_key_weak = false;
  d.stale = true;
  d.last_seen_at = 5;
  d.role = sys::DeviceRole::View;
  EXPECT_EQ(json::write_text(d),
            R"({"id":"d1","name":"phone","platform":"ios","paired_at":100,"last_seen_at":5,"online":true,"role":"view","approval_key_weak":false,"stale":true})");

  // With closed false and no pending device, both keys are left out, so an open offer ends at
  // computer_name. The closed offer below still writes its empty strings and zero expiry.
  sys::PairingOfferInfo open{"tarnwell://pair?x", "ABCD-EFGH", 99, "<svg/>", "mac", false, std::nullopt};
  EXPECT_EQ(json::write_text(open),
            R"({"uri":"tarnwell://pair?x","code":"ABCD-EFGH","expires_at":99,"qr_svg":"<svg/>","computer_name":"mac"})");
  sys::PairingOfferInfo closed{"", "", 0, "", "mac", true, pending()};
  EXPECT_EQ(json::write_text(closed),
            R"({"uri":"","code":"","expires_at":0,"qr_svg":"","computer_name":"mac","closed":true,"pending":{"id":"req-1","device_id":"dev-1","name":"Ada's phone","platform":"ios","number":"0427","expires_at":1700000000000}})");
  sys::PendingDevice no_number = pending();
  // Inside a pending device, a missing number stays as an explicit null, in contrast to the
  // missing pending key of an offer.
  no_number.number.reset();
  EXPECT_EQ(json::dump(json::to_value(no_number)),
            R"({"device_id":"dev-1","expires_at":1700000000000,"id":"req-1","name":"Ada's phone","number":null,"platform":"ios"})");
  // An RPC answer with no pending device is null.
  EXPECT_EQ(json::write_text(std::optional<sys::PendingDevice>{}), "null");
}

// The limit is inclusive and counted in milliseconds: an age of 90 * 86,400,000 = 7,776,000,000 is
// stale, and one millisecond less is not. A true first argument overrides age, even at 900 days.
// With no last-seen time, the third argument is the start of the age instead.
TEST(SystemRecords, StaleAfterNinetyDays) {
  constexpr int64_t kDay = 86'400'000;
  const int64_t now = 1'800'000'000'000;
  EXPECT_FALSE(sys::device_is_stale(false, now - 89 * kDay, 0, now));
  EXPECT_TRUE(sys::device_is_stale(false, now - 90 * kDay, 0, now));
  EXPECT_FALSE(sys::device_is_stale(false, now - 90 * kDay + 1, 0, now));
  EXPECT_FALSE(sys::device_is_stale(true, now - 900 * kDay, 0, now));
  EXPECT_TRUE(sys::device_is_stale(false, std::nullopt, now - 90 * kDay, now));
  EXPECT_FALSE(sys::device_is_stale(false, std::nullopt, now, now));
  // The real distance here does not fit in int64_t. A wrapped subtraction would give -1 and call
  // the device fresh, so the age has to be computed without relying on plain signed subtraction.
  // The next line swaps the extremes, where the last-seen time lies far in the future and must
  // count as fresh.
  EXPECT_TRUE(sys::device_is_stale(false, INT64_MIN, 0, INT64_MAX));
  EXPECT_FALSE(sys::device_is_stale(false, INT64_MAX, 0, INT64_MIN));
}

// The list is a base of 28 names, followed by shared_watch for the first flag and then the names
// for the second. With both set, shared_watch is at 28 and push to seal_v2 fill 29 to 33, giving
// 34. Without the first flag, push moves down to 28, so positions depend on the flags.
TEST(SystemRecords, ServerInfoFeatures) {
  auto plain = sys::server_features(false, false);
  // Fatal on mismatch, like the other size checks in these tests, because the lines after it use
  // front, back or an index.
  ASSERT_EQ(plain.size(), 28u);
  EXPECT_EQ(plain.front(), "away");
  EXPECT_EQ(plain.back(), "pairing_confirm");
  EXPECT_EQ(sys::server_features(true, false).back(), "shared_watch");
  auto all = sys::server_features(true, true);
  ASSERT_EQ(all.size(), 34u);
  EXPECT_EQ(all[28], "shared_watch");
  EXPECT_EQ(all[29], "push");
  EXPECT_EQ(all.back(), "seal_v2");
  EXPECT_EQ(sys::server_features(false, true)[28], "push");
}

// Ranking is by CPU, highest first, and must be stable: {5, 7, 5, 7, 5} gives pids 1, 3 and then
// 0, 2, 4. An ordinary < comparison is no valid sort order once NaN appears and treats -0 and +0
// as equal, so the sign bit has to take part: NaN, infinity, 3, +0, -0, with negative NaN last.
TEST(SystemRecords, TopProcessesUseTheTotalOrderAndKeepTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* label;
    std::vector<float> cpu;         // pids 0, 1, 2, ... in the reader's order
    std::vector<uint32_t> want;     // pids of the answer
  };
  const std::vector<Case> cases = {
      {"ties keep the reader's order", {5, 7, 5, 7, 5}, {1, 3, 0, 2, 4}},
      {"NaN above infinity, -0 below +0", {0.0f, nan, -0.0f, inf, 3}, {1, 3, 4, 0, 2}},
      {"negative NaN last", {-nan, -1, 2}, {2, 1, 0}},
      {"exactly twelve of many equals", std::vector<float>(20, 1.0f), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const auto& c : cases) {
    std::vector<sys::ProcessInfo> procs;
    // The pid is the input index, so the expected list reads directly as the order of the original
    // positions.
    for (uint32_t i = 0; i < c.cpu.size(); ++i) procs.push_back({i, "p", c.cpu[i], 1});
    std::vector<uint32_t> got;
    for (auto& p : sys::top_processes(procs)) got.push_back(p.pid);
    EXPECT_EQ(got, c.want) << c.label;
  }
}

// CPU values run from 0.0 to 2.9, so the twelve kept are pids 29 down to 18. The input is in
// ascending order, which means that merely cutting the list to twelve would fail.
TEST(SystemRecords, SnapshotShortestFloatsAndTopProcesses) {
  std::vector<sys::ProcessInfo> procs;
  for (uint32_t i = 0; i < 30; ++i) procs.push_back({i, "p" + std::to_string(i), static_cast<float>(i) / 10.0f, 1});
  auto top = sys::top_processes(procs);
  ASSERT_EQ(top.size(), 12u);
  EXPECT_EQ(top.front().pid, 29u);
  EXPECT_EQ(top.back().pid, 18u);

  sys::SystemSnapshot s;
  s.hostname = "mac";
  // 12.3f widened to double would print as 12.300000190734863. The expected 12.3 requires the
  // shortest text that reads back to the same float, so the value must not pass through double
  // formatting.
  s.cpu_percent = 12.3f;
  s.cpu_count = 8;
  s.load_avg = {1.5, 0.25, 2.0};
  s.disks = {{"/", 10, 20}};
  s.top_processes = {{7, "node", 0.1f, 1024}};
  s.taken_at = 3;
  EXPECT_EQ(json::write_text(s),
            R"({"hostname":"mac","os_version":"","uptime_secs":0,"cpu_percent":12.3,"cpu_count":8,"load_avg":[1.5,0.25,2.0],"memory_used":0,"memory_total":0,"disks":[{"mount":"/","used":10,"total":20}],"battery_percent":null,"top_processes":[{"pid":7,"name":"node","cpu_percent":0.1,"memory":1024}],"taken_at":3})");
  // The value tree must keep the float's short form as well, otherwise 0.1f would appear here as
  // 0.10000000149011612.
  EXPECT_EQ(json::dump(json::to_value(s.top_processes[0])), R"({"cpu_percent":0.1,"memory":1024,"name":"node","pid":7})");
  // Whole floats keep one decimal, 100.0 and not 100, so the number still reads as a float.
  sys::ProcessInfo whole{1, "x", 100.0f, 0};
  EXPECT_EQ(json::write_text(whole), R"({"pid":1,"name":"x","cpu_percent":100.0,"memory":0})");
}

TEST(SystemRecords, FoldersStatsLimitsGolden) {
  sys::DirListing l{"/Users/ada", std::nullopt, {{"src", "/Users/ada/src", true, true}}};
  EXPECT_EQ(json::write_text(l),
            R"({"path":"/Users/ada","parent":null,"entries":[{"name":"src","path":"/Users/ada/src","is_dir":true,"is_git_repo":true}]})");
  EXPECT_EQ(json::write_text(sys::DailyStats{"2026-11-20"}),
            R"({"day":"2026-11-20","turns":0,"input_tokens":0,"output_tokens":0,"cost_usd":0.0})");
  sys::ProviderLimits pl;
  // The integer 100 becomes 100.0 because the field is floating point. The second window fills the
  // scope and reset time that the first leaves null, so both forms are covered, and the windows
  // stay in the given order.
  pl.windows = {{"week", std::nullopt, 42.5, std::nullopt}, {"session", "all", 100, 9}};
  pl.fetched_at = 1;
  std::string provider = json::write_text(pl.provider);
  EXPECT_EQ(json::write_text(pl),
            R"({"provider":)" + provider +
                R"(,"plan":null,"windows":[{"kind":"week","scope":null,"used_percent":42.5,"resets_at":null},{"kind":"session","scope":"all","used_percent":100.0,"resets_at":9}],"error":null,"fetched_at":1})");
}

TEST(SystemRecords, ReleaseNotesReadAndWrite) {
  // The first item has an unknown key x, which the reader skips, and no body, which becomes an
  // empty string. The version, date, items and title keys have no such default, as the error rows
  // below show.
  auto notes = sys::read_release_notes(
      R"([{"version":"1.0.0","date":"2026-11-20","items":[{"title":"Kilit","icon":"lock","x":1},{"title":"T","body":"B","title_en":"E","body_en":"EB"}]}])");
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_EQ(notes[0].items.size(), 2u);
  EXPECT_EQ(notes[0].items[0].body, "");
  EXPECT_EQ(notes[0].items[0].icon, "lock");
  // Optional keys come before title and body and are dropped when absent, whatever their order in
  // the input. An empty body is still written, so writing does not restore the exact input text.
  EXPECT_EQ(json::write_text(notes[0].items[0]), R"({"icon":"lock","title":"Kilit","body":""})");
  EXPECT_EQ(json::write_text(notes[0].items[1]), R"({"title_en":"E","body_en":"EB","title":"T","body":"B"})");
  EXPECT_EQ(json::write_text(sys::ReleaseItem{std::nullopt, std::nullopt, std::nullopt, "t", "b"}),
            R"({"title":"t","body":"b"})");
  EXPECT_EQ(sys::read_release_notes(json::write_text(notes)), notes);

  // Columns count from 1 and mark where the reader stopped. A missing field is reported at the
  // closing brace of its object, column 48 in the first row. A duplicate is reported at the end of
  // the second key, column 25, before its value is read, and a wrong type at the end of the value.
  struct Bad {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {R"([{"version":"1","date":"d","items":[{"body":"b"}]}])", "missing field `title` at line 1 column 48"},
      {R"([{"version":"1","version":"2","date":"d","items":[]}])", "duplicate field `version` at line 1 column 25"},
      {R"([{"version":"1","date":"d"}])", "missing field `items` at line 1 column 27"},
      {R"([{"version":"1","date":"d","items":[{"title":null}]}])",
       "invalid type: null, expected a string at line 1 column 49"},
  };
  for (const auto& b : bad) {
    try {
      sys::read_release_notes(b.text);
      // Reached only if the read did not throw. Without it, a reader that accepts bad input would
      // pass unnoticed. It does not end the test, so the remaining rows still run.
      ADD_FAILURE() << b.text;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), b.error);
    }
  }
}

TEST(InterestProfile, WriteReadAndFreshness) {
  // 0.3f is the value that would expose widening to double, and the writer with no evidence shows
  // that an empty list is written as [] and not left out.
  rpc::InterestProfile p{{{"developer", 1.0f, {{"folders", 4}, {"commands", 9}}}, {"writer", 0.3f, {}}}, 12, 1000};
  const std::string text = rpc::write_interest_profile(p);
  EXPECT_EQ(text,
            R"({"interests":[{"id":"developer","score":1.0,"evidence":[{"kind":"folders","count":4},{"kind":"commands","count":9}]},{"id":"writer","score":0.3,"evidence":[]}],"sessions":12,"computed_at":1000})");
  EXPECT_EQ(rpc::read_interest_profile(text), p);
  EXPECT_EQ(json::dump(json::to_value(p)),
            R"({"computed_at":1000,"interests":[{"evidence":[{"count":4,"kind":"folders"},{"count":9,"kind":"commands"}],"id":"developer","score":1.0},{"evidence":[],"id":"writer","score":0.3}],"sessions":12})");
  EXPECT_EQ(rpc::write_interest_profile({{}, 0, 5}), R"({"interests":[],"sessions":0,"computed_at":5})");
  // The array forms of the three records.
  EXPECT_EQ(rpc::read_interest_profile(R"([[["data",0.5,[["requests",2]]]],1,7])"),
            (rpc::InterestProfile{{{"data", 0.5f, {{"requests", 2}}}}, 1, 7}));

  // Trailing text is reported at its first non-space character, so the x after the blank gives
  // column 47. An array form must hold all three elements; the short one fails at its closing
  // bracket, column 6.
  struct Bad {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {R"({"interests":[],"computed_at":1})", "missing field `sessions` at line 1 column 32"},
      {R"({"interests":[],"sessions":1,"computed_at":1} x)", "trailing characters at line 1 column 47"},
      {R"({"interests":[],"sessions":1,"sessions":2,"computed_at":1})", "duplicate field `sessions` at line 1 column 39"},
      {R"([[],1])", "invalid length 2, expected struct InterestProfile with 3 elements at line 1 column 6"},
  };
  for (const auto& b : bad) {
    try {
      rpc::read_interest_profile(b.text);
      ADD_FAILURE() << b.text;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), b.error);
    }
  }

  // A profile is fresh for less than one hour: an age of 3,599,999 ms passes and 3,600,000 does
  // not. No stored text, or text that fails to parse, counts as not fresh instead of throwing,
  // even where the age would be zero.
  const std::string stored = rpc::write_interest_profile({{}, 3, 1'000'000});
  EXPECT_TRUE(rpc::fresh_stored_profile(stored, 1'000'000 + 3'599'999));
  EXPECT_FALSE(rpc::fresh_stored_profile(stored, 1'000'000 + 3'600'000));
  EXPECT_FALSE(rpc::fresh_stored_profile(std::nullopt, 0));
  EXPECT_FALSE(rpc::fresh_stored_profile(R"({"interests":[],"computed_at":1})", 1));
  // The age overflows int64_t here. Wrapped, it would be -1 and pass as under an hour, so the
  // check has to handle the extremes explicitly.
  EXPECT_FALSE(rpc::fresh_stored_profile(R"({"interests":[],"sessions":1,"computed_at":-9223372036854775808})",
                                         INT64_MAX));
}

// An away task writes its absent ids and request fields as null and its unset counts as 0, so all
// nine keys are present.
TEST(AwayRecords, SummaryRoundTripAndPresence) {
  away::AwayTask t;
  t.task_id = "t1";
  t.short_name = "fix";
  t.time = 5;
  t.sentence = "s";
  EXPECT_EQ(json::write_text(t),
            R"({"task_id":"t1","agent_id":null,"short_name":"fix","time":5,"sentence":"s","duration_ms":0,"files_changed":0,"request_id":null,"request_kind":null})");
  // One list is filled and two are empty, and the leading optional is absent, so the round trip
  // covers each of these forms. Equality is on the records, not on the text.
  away::AwaySummary s{std::nullopt, 9, {t}, {}, {}, {1, 2}, "x"};
  EXPECT_EQ(json::read_text<away::AwaySummary>(json::write_text(s)), s);
}

}  // namespace
