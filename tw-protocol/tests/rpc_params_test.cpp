// Params records: one table of (method, params JSON, the record read back as
// compact text or the exact error), and the method catalogue.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tw-protocol/src/rpc/records.hpp"

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

namespace {

// "ok <record text>" or "err <error message>", read as the daemon reads a
// frame's params: straight from their text.
std::string decode(std::string_view method, std::string_view params_text) {
  // A mistyped method in the table gives "no such method", which no row expects, so the mistake
  // shows as a failed row.
  auto m = rpc::find_method(method);
  if (!m) return "no such method";
  // The params are kept as raw text here, so decode_params does the reading itself with no parsed
  // value in between.
  json::RawText params{std::string(params_text)};
  try {
    // The method is known only at run time, the record type only at compile time. with_params_type
    // joins them: it calls the lambda with an empty type_identity tag for the method's record, and
    // P is deduced from that tag. The lambda is therefore compiled for the record types and must
    // return the same type for all of them.
    return rpc::with_params_type(*m, [&]<class P>(std::type_identity<P>) {
      P p = rpc::decode_params<P>(params);
      // Writing the record back shows what was really stored: defaults appear, unknown keys are
      // gone, and array input comes out with key names. For example [true] for agents.list becomes
      // {"include_archived":true}.
      return "ok " + json::write_text(p);
    });
  } catch (const rpc::RpcFailure& f) {
    // Checked here and not in the table, because a refusal of params has the same code in all
    // rows.
    EXPECT_EQ(f.error().code, rpc::ErrorCode::BadRequest);
    return "err " + f.error().message;
  }
}

// The same from a parsed value.
std::string decode_value(std::string_view method, std::string_view params_text) {
  auto m = rpc::find_method(method);
  if (!m) return "no such method";
  // Parsing keeps only the last value of a repeated key, so the record never sees the earlier one.
  // The reader that works straight from text has to reach the same result by itself, which is why
  // both ways are run on the same rows. The parse stands outside the try: broken JSON would be a
  // mistake in the table, not a refusal of params.
  json::Value params = json::parse(params_text);
  try {
    return rpc::with_params_type(*m, [&]<class P>(std::type_identity<P>) {
      // The value is handed over, which is fine because the lambda runs for one record type per
      // call and params isn't used again.
      P p = rpc::decode_params<P>(std::move(params));
      return "ok " + json::write_text(p);
    });
  } catch (const rpc::RpcFailure& f) {
    // Only the message is compared; the code is already checked when the same row is read from
    // text.
    return "err " + f.error().message;
  }
}

// One row of the table. The members are views of string literals, which last as long as the
// program, so nothing needs to own the text.
struct Case {
  std::string_view method;
  // As an array, fields go by position. How many may be left off at the end depends on the record:
  // ["a"] is enough for timeline.fetch, while timeline.subscribe needs ["a",null] and
  // agents.set_model all three elements. Surplus elements are refused. A record can also be
  // stricter as an array than as an object: fs.list_dir accepts {} but not [].
  std::string_view params;
  // The length in a message is the number of fields passed, not always the number of elements
  // sent. For agents.send, ["a","hi"] gives length 3: images is missing and takes its default,
  // then client_message_id is missing and has none. In the same way [] for agents.respond gives
  // length 1, because the digest that comes first may be absent.
  std::string_view want;
};

// Null is accepted only where the field is optional: cwd of sessions.list takes it, while a field
// that merely has a default, such as include_archived, refuses it. Numbers are held to the exact
// range of their type: a limit of 4294967295 is read and 4294967296 is refused, and 1.5 is not an
// integer. A float field does take whole numbers, so x of 1 is written back as 1.0. Names of keys
// and enum words are case-sensitive, but an unknown key is ignored while an unknown word is an
// error.
const Case kCases[] = {
    // Params must be an object or an array, also for records without fields.
    {"server.info", "null", "err invalid params: invalid type: null, expected struct GetServerInfo"},
    {"server.info", "{}", "ok {}"},
    {"server.info", "[]", "ok {}"},
    {"server.info", R"({"anything":[1,{"x":null}]})", "ok {}"},
    {"server.info", "[1]", "err invalid params: invalid length 1, expected fewer elements in array"},
    {"server.info", R"("x")", R"(err invalid params: invalid type: string "x", expected struct GetServerInfo)"},
    {"server.info", "7", "err invalid params: invalid type: integer `7`, expected struct GetServerInfo"},
    {"devices.list", "true", "err invalid params: invalid type: boolean `true`, expected struct ListDevices"},
    {"agents.list", "null", "err invalid params: invalid type: null, expected struct ListAgents"},
    {"agents.list", "{}", R"(ok {"include_archived":false})"},
    {"agents.list", "[]", R"(ok {"include_archived":false})"},
    {"agents.list", "[true]", R"(ok {"include_archived":true})"},
    {"agents.list", R"({"include_archived":null})", "err invalid params: invalid type: null, expected a boolean"},
    {"agents.list", R"({"Include_Archived":true})", R"(ok {"include_archived":false})"},
    {"providers.list", "{}", R"(ok {"refresh":false})"},
    {"sessions.list", "{}", R"(ok {"cwd":null})"},
    {"sessions.list", R"({"cwd":null})", R"(ok {"cwd":null})"},
    {"sessions.list", "[]", R"(ok {"cwd":null})"},
    // One-field records: the field is needed in the array form.
    {"agents.delete", R"({"agent_id":"a"})", R"(ok {"agent_id":"a"})"},
    {"agents.delete", R"({"agent_id":"a","agent_id":"b"})", R"(ok {"agent_id":"b"})"},
    {"agents.delete", R"(["a"])", R"(ok {"agent_id":"a"})"},
    {"agents.delete", "[]", "err invalid params: invalid length 0, expected struct DeleteAgent with 1 element"},
    {"agents.delete", R"(["a","b"])", "err invalid params: invalid length 2, expected fewer elements in array"},
    {"agents.delete", "{}", "err invalid params: missing field `agent_id`"},
    {"agents.delete", R"({"agent_id":5})", "err invalid params: invalid type: integer `5`, expected a string"},
    {"agents.interrupt", R"({"agent_id":null})", "err invalid params: invalid type: null, expected a string"},
    {"timeline.unsubscribe", R"({"agent_id":"a","x":1})", R"(ok {"agent_id":"a"})"},
    {"agents.unqueue", R"({"agent_id":"a"})", "err invalid params: missing field `message_id`"},
    {"agents.archive", R"({"agent_id":"a","archived":"yes"})",
     R"(err invalid params: invalid type: string "yes", expected a boolean)"},
    {"agents.rename", R"(["a","t"])", R"(ok {"agent_id":"a","title":"t"})"},
    // Send and create.
    {"agents.send", R"({"agent_id":"a","text":"hi"})", "err invalid params: missing field `client_message_id`"},
    {"agents.send", R"({"agent_id":"a","text":"hi","client_message_id":"m"})",
     R"(ok {"agent_id":"a","text":"hi","images":[],"client_message_id":"m"})"},
    {"agents.send", R"(["a","hi"])", "err invalid params: invalid length 3, expected struct SendMessage with 4 elements"},
    {"agents.send", R"(["a","hi",[],"m"])", R"(ok {"agent_id":"a","text":"hi","images":[],"client_message_id":"m"})"},
    {"agents.send", R"({"agent_id":"a","text":"hi","images":null,"client_message_id":"m"})",
     "err invalid params: invalid type: null, expected a sequence"},
    {"agents.send", R"({"agent_id":"a","text":"hi","images":{},"client_message_id":"m"})",
     "err invalid params: invalid type: map, expected a sequence"},
    {"agents.create", R"({"prompt":"x"})", "err invalid params: missing field `spec`"},
    // Permission answers: the digest comes first and may be left off.
    {"agents.respond", "[]", "err invalid params: invalid length 1, expected struct RespondPermission with 4 elements"},
    {"agents.respond", R"({"agent_id":"a","request_id":"r"})", "err invalid params: missing field `decision`"},
    {"agents.respond", R"(["a","r",{"type":"allow"}])",
     R"(err invalid params: invalid type: map, expected a string)"},
    {"agents.respond", R"(["d","a","r"])", "err invalid params: invalid length 3, expected struct RespondPermission with 4 elements"},
    {"agents.switch_provider", R"({"agent_id":"a","provider":"codex","now":null})",
     "err invalid params: invalid type: null, expected a boolean"},
    {"agents.switch_provider", R"({"agent_id":"a","provider":"codex","model":null})",
     R"(ok {"agent_id":"a","provider":"codex","model":null,"effort":null,"now":false})"},
    {"agents.switch_provider", R"(["a","codex"])", R"(ok {"agent_id":"a","provider":"codex","model":null,"effort":null,"now":false})"},
    {"agents.create", R"({"client_request_id":"c","images":null,"spec":{}})", "err invalid params: invalid type: null, expected a sequence"},
    {"sessions.import", R"({"session_id":"s"})", "err invalid params: missing field `mode`"},
    {"agents.list", R"([true,1])", "err invalid params: invalid length 2, expected fewer elements in array"},
    // Model, provider switch, task output.
    {"agents.set_model", R"({"agent_id":"a"})", R"(ok {"agent_id":"a","model":null,"effort":null})"},
    {"agents.set_model", R"(["a"])", "err invalid params: invalid length 1, expected struct SetAgentModel with 3 elements"},
    {"agents.set_model", R"(["a",null,"high"])", R"(ok {"agent_id":"a","model":null,"effort":"high"})"},
    {"agents.task_output", R"({"agent_id":"a","task_id":"t"})", R"(ok {"agent_id":"a","task_id":"t","max_bytes":null})"},
    {"agents.task_output", R"({"agent_id":"a","task_id":"t","max_bytes":-1})",
     "err invalid params: invalid value: integer `-1`, expected u32"},
    {"agents.task_output", R"({"agent_id":"a","task_id":"t","max_bytes":1.5})",
     "err invalid params: invalid type: floating point `1.5`, expected u32"},
    // Timeline paging.
    {"timeline.fetch", R"({"agent_id":"a","limit":4294967295})",
     R"(ok {"agent_id":"a","before_pos":null,"after_seq":null,"limit":4294967295})"},
    {"timeline.fetch", R"({"agent_id":"a","limit":4294967296})",
     "err invalid params: invalid value: integer `4294967296`, expected u32"},
    {"timeline.fetch", R"({"agent_id":"a","after_seq":18446744073709551615,"before_pos":3})",
     R"(ok {"agent_id":"a","before_pos":3,"after_seq":18446744073709551615,"limit":null})"},
    {"timeline.fetch", R"(["a"])", R"(ok {"agent_id":"a","before_pos":null,"after_seq":null,"limit":null})"},
    {"timeline.subscribe", R"({"agent_id":"a","after_seq":null})", R"(ok {"agent_id":"a","after_seq":null,"limit":null})"},
    {"timeline.subscribe", R"(["a"])", "err invalid params: invalid length 1, expected struct SubscribeTimeline with 3 elements"},
    {"timeline.subscribe", R"(["a",null])", R"(ok {"agent_id":"a","after_seq":null,"limit":null})"},
    // Client features and journal.
    {"client.features", "{}", R"(ok {"language":null,"features":[]})"},
    {"client.features", R"({"language":null})", R"(ok {"language":null,"features":[]})"},
    {"client.features", R"({"features":null})", "err invalid params: invalid type: null, expected a sequence"},
    {"client.features", R"({"features":["away","x"]})", R"(ok {"language":null,"features":["away","x"]})"},
    {"client.journal", "{}", "err invalid params: missing field `entries`"},
    {"client.journal", R"({"entries":[{"at":-5,"text":"x"},[7,"y"]]})",
     R"(ok {"entries":[{"at":-5,"text":"x"},{"at":7,"text":"y"}]})"},
    {"client.journal", R"({"entries":[{"at":1.5,"text":"x"}]})",
     "err invalid params: invalid type: floating point `1.5`, expected i64"},
    // Devices and pairing.
    {"devices.register_approval_key", R"({"public_key":"k"})", "err invalid params: missing field `weak`"},
    {"devices.set_role", R"({"id":"d","role":"approve"})", R"(ok {"id":"d","role":"approve"})"},
    {"devices.set_role", R"({"id":"d","role":"admin"})",
     "err invalid params: unknown variant `admin`, expected one of `full`, `approve`, `view`"},
    {"devices.set_role", R"({"id":"d","role":"Full"})",
     "err invalid params: unknown variant `Full`, expected one of `full`, `approve`, `view`"},
    {"devices.revoke", R"({"id":"d"})", R"(ok {"id":"d"})"},
    {"devices.pairing_offer", "[]", R"(ok {"refresh":false,"setup":false})"},
    {"devices.pairing_offer", "[true]", R"(ok {"refresh":true,"setup":false})"},
    {"devices.pairing_offer", R"({"setup":true})", R"(ok {"refresh":false,"setup":true})"},
    {"pairing.confirm", "{}", "err invalid params: missing field `id`"},
    {"pairing.refuse", R"(["p"])", R"(ok {"id":"p"})"},
    {"auth.challenge", R"({"nonce":"ignored"})", "ok {}"},
    {"push.live_end", "{}", "err invalid params: missing field `agent_id`"},
    {"push.live_register", "{}",
     R"(ok {"enabled":null,"active_agents":null,"start_token":null,"agent_id":null,"activity_token":null,"computer":null})"},
    {"push.live_register", R"({"active_agents":["a","b"],"computer":true})",
     R"(ok {"enabled":null,"active_agents":["a","b"],"start_token":null,"agent_id":null,"activity_token":null,"computer":true})"},
    {"push.live_register", R"({"enabled":"on"})", R"(err invalid params: invalid type: string "on", expected a boolean)"},
    // Screen, folders, system, update.
    {"screen.click", R"({"x":1,"y":0})", R"(ok {"x":1.0,"y":0.0,"double":false})"},
    {"screen.click", R"({"x":"1","y":0})", R"(err invalid params: invalid type: string "1", expected f64)"},
    {"screen.click", "[0.5,0.5]", R"(ok {"x":0.5,"y":0.5,"double":false})"},
    {"screen.click", "[0.5]", "err invalid params: invalid length 1, expected struct ScreenClick with 3 elements"},
    {"screen.click", "[0.5,0.5,true,1]", "err invalid params: invalid length 4, expected fewer elements in array"},
    {"screen.frame", "{}", R"(ok {"display":null,"max_width":null})"},
    {"screen.type", "{}", "err invalid params: missing field `text`"},
    {"screen.clipboard_set", R"({"text":"t"})", R"(ok {"text":"t","paste":false})"},
    {"fs.list_dir", "{}", R"(ok {"path":null})"},
    {"fs.list_dir", "[]", "err invalid params: invalid length 0, expected struct ListDir with 1 element"},
    {"fs.list_dir", "[null]", R"(ok {"path":null})"},
    {"fs.search_dirs", R"({"query":"x","limit":500})", R"(ok {"query":"x","root":null,"limit":500})"},
    {"server.release_notes", R"({"since":null})", R"(ok {"since":null})"},
    {"server.release_notes", R"({"since":"0.9.0"})", R"(ok {"since":"0.9.0"})"},
    {"usage.limits", "{}", R"(ok {"refresh":false})"},
    {"profile.interests", "[true]", R"(ok {"refresh":true})"},
    // Jobs.
    {"jobs.list", "null", "err invalid params: invalid type: null, expected struct ListJobs"},
    {"jobs.list", R"({"x":1})", "ok {}"},
    {"jobs.cancel_run", R"({"id":"r"})", "err invalid params: missing field `run_id`"},
    {"jobs.runs", "[null]", R"(ok {"job_id":null,"limit":null})"},
    {"jobs.runs", R"({"limit":-1})", "err invalid params: invalid value: integer `-1`, expected u32"},
    {"jobs.save", R"({"id":"j"})", "err invalid params: missing field `spec`"},
    {"jobs.save", R"(["j"])", "err invalid params: invalid length 1, expected struct SaveJob with 2 elements"},
    {"jobs.save", R"({"spec":{"name":"n"}})", "err invalid params: missing field `enabled`"},
    {"jobs.save", R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"command":"make","type":"shell"}}})",
     R"(ok {"id":null,"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"make","cwd":null},"timeout_secs":null,"missed":"skip","notify":"on_failure","priority":false}})"},
    // A repeated key is read as its last value, replacing the earlier one whole.
    {"jobs.save", R"({"spec":{"name":"a","enabled":false,"priority":true},"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"command":"make","command":"ls","type":"shell","cwd":"/x","cwd":null}}})",
     R"(ok {"id":null,"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls","cwd":null},"timeout_secs":null,"missed":"skip","notify":"on_failure","priority":false}})"},
    {"jobs.save", R"({"id":"j","spec":{"name":"n","enabled":true,"schedule":{"type":"every"},"action":{"type":"shell","command":"make"}}})",
     "err invalid params: unknown variant `every`, expected one of `manual`, `cron`, `once`"},
    {"jobs.preview_schedule", R"({"schedule":{"type":"cron","expr":"0 9 * * *"}})", "err invalid params: missing field `timezone`"},
    {"jobs.preview_schedule", R"({"schedule":{"at":1700000000000,"type":"once"}})", R"(ok {"schedule":{"type":"once","at":1700000000000}})"},
    {"jobs.preview_schedule", R"({"schedule":"manual"})",
     R"(err invalid params: invalid type: string "manual", expected internally tagged enum Schedule)"},
    {"jobs.delete", R"(["j"])", R"(ok {"id":"j"})"},
    {"jobs.preview_schedule", "{}", "err invalid params: missing field `schedule`"},
    // Away.
    {"away.set", R"({"mode":"sleep","safe_steps":true,"source":"app"})",
     R"(ok {"mode":"sleep","until":null,"safe_steps":true,"source":"app"})"},
    {"away.set", R"({"mode":"sleep","source":"app"})", "err invalid params: missing field `safe_steps`"},
    {"away.set", R"({"mode":"Sleep","safe_steps":true,"source":"app"})",
     "err invalid params: unknown variant `Sleep`, expected one of `short_break`, `meeting`, `sleep`"},
    {"away.set", R"({"mode":{"meeting":null},"safe_steps":false,"source":"focus","until":5})",
     R"(ok {"mode":"meeting","until":5,"safe_steps":false,"source":"focus"})"},
    {"away.get", "[]", "ok {}"},
    // Notification preferences.
    {"notify.set_prefs", "{}", R"(ok {"quiet":null,"timezone":"","categories":{}})"},
    {"notify.set_prefs", R"({"timezone":null})", "err invalid params: invalid type: null, expected a string"},
    {"notify.set_prefs", R"({"quiet":null,"categories":{"turn_done":true}})",
     R"(ok {"quiet":null,"timezone":"","categories":{"turn_done":true}})"},
    {"notify.set_prefs", R"({"quiet":{"start_min":1320,"end_min":420}})",
     R"(ok {"quiet":{"start_min":1320,"end_min":420},"timezone":"","categories":{}})"},
    {"notify.set_prefs", R"({"quiet":{"start_min":1}})", "err invalid params: missing field `end_min`"},
    {"notify.set_prefs", "null", "err invalid params: invalid type: null, expected struct SetNotifyPrefs"},
    {"notify.test", "[1]", "err invalid params: invalid length 1, expected fewer elements in array"},
    // Trust.
    {"trust.add", "{}", "err invalid params: missing field `command`"},
    {"trust.add", R"({"command":"ls"})", R"(ok {"cwd":null,"command":"ls"})"},
    {"trust.dismiss", R"({"command":"ls"})", "err invalid params: missing field `cwd`"},
    {"trust.remove", R"({"id":"r"})", R"(ok {"id":"r"})"},
    // Share.
    {"share.verify", R"({"matches":true})", R"(ok {"matches":true,"nickname":null,"remember":false})"},
    {"share.verify", "{}", "err invalid params: missing field `matches`"},
    {"share.extend", "{}", R"(ok {"minutes":0,"accept":null,"id":null})"},
    {"share.peer_update", R"({"forget":true})", "err invalid params: missing field `key`"},
    {"share.peer_update", R"({"key":"k","forget":null})", "err invalid params: invalid type: null, expected a boolean"},
    {"share.accept", R"({"rules_version":-1,"grants":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"}})",
     "err invalid params: invalid value: integer `-1`, expected u32"},
    {"share.accept", R"({"rules_version":4294967296,"grants":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"}})",
     "err invalid params: invalid value: integer `4294967296`, expected u32"},
    {"share.log", R"({"session_id":"s"})", "err invalid params: missing field `filter`"},
    {"share.end", R"({"why":"any"})", "ok {}"},
};

// Runs the table through both readers with one expected text, so a record can't behave differently
// depending on whether its params arrive as text or as a parsed value. A new row is covered in
// both ways without more work.
TEST(RpcParams, ReadTable) {
  for (const auto& c : kCases) {
    // Puts the method and its params into the failure output; the rows have no other name.
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.params));
    EXPECT_EQ(decode(c.method, c.params), c.want);
    EXPECT_EQ(decode_value(c.method, c.params), c.want);
  }
}

// Checks the values the records derive from their optional fields. Out-of-range requests are not
// refused here but pulled to the nearest limit, so a caller may get less than it asked for without
// an error.
TEST(RpcParams, DerivedLimits) {
  struct PageCase {
    std::optional<uint32_t> limit;
    // A shared view has its own default and its own cap, both 60, so a limit of 100 gives 60 there
    // but would pass unchanged otherwise.
    bool shared;
    uint32_t want;
  } pages[] = {
      {std::nullopt, false, 200}, {0, false, 1},   {5000, false, 1000}, {1000, false, 1000},
      {std::nullopt, true, 60},   {100, true, 60}, {0, true, 1},        {30, true, 30},
  };
  for (const auto& p : pages) EXPECT_EQ(rpc::timeline_page_size(p.limit, p.shared), p.want);

  // The default and the cap are the same 8192 bytes, so the field can only make the output
  // smaller: 100000 gives 8192 and 10 stays 10. The doubled parentheses here and below keep the
  // commas in the braces from being taken as macro arguments.
  EXPECT_EQ((rpc::GetTaskOutput{"a", "t", std::nullopt}.effective_max_bytes()), 8192u);
  EXPECT_EQ((rpc::GetTaskOutput{"a", "t", 100000}.effective_max_bytes()), 8192u);
  EXPECT_EQ((rpc::GetTaskOutput{"a", "t", 10}.effective_max_bytes()), 10u);

  EXPECT_EQ((rpc::GetScreenFrame{}.effective_display()), 1u);
  // Display 0 is treated like an absent one and becomes 1; other numbers, such as 2, are kept.
  EXPECT_EQ((rpc::GetScreenFrame{0, std::nullopt}.effective_display()), 1u);
  EXPECT_EQ((rpc::GetScreenFrame{2, std::nullopt}.effective_display()), 2u);
  // Without a width the frame is 1280 wide. A given width is held between 320 and 2560, so 100 is
  // raised and 10000 lowered.
  EXPECT_EQ((rpc::GetScreenFrame{}.effective_max_width()), 1280u);
  EXPECT_EQ((rpc::GetScreenFrame{std::nullopt, 100}.effective_max_width()), 320u);
  EXPECT_EQ((rpc::GetScreenFrame{std::nullopt, 10000}.effective_max_width()), 2560u);

  // Both coordinates may run from 0 to 1 with the ends included, so a click on the very edge
  // counts as inside.
  EXPECT_TRUE((rpc::ScreenClick{1, 0}.inside()));
  EXPECT_TRUE((rpc::ScreenClick{0, 1}.inside()));
  // There is no tolerance: one coordinate just past an end is enough, even when the other is in
  // the middle.
  EXPECT_FALSE((rpc::ScreenClick{1.0001, 0.5}.inside()));
  EXPECT_FALSE((rpc::ScreenClick{0.5, -0.0001}.inside()));

  // The default is 30 and the cap 100, so 500 becomes 100.
  EXPECT_EQ((rpc::SearchDirs{"q", std::nullopt, std::nullopt}.effective_limit()), 30u);
  EXPECT_EQ((rpc::SearchDirs{"q", std::nullopt, 500}.effective_limit()), 100u);
  // Unlike the timeline page size there is no lower bound: 0 stays 0 and asks for no results.
  EXPECT_EQ((rpc::SearchDirs{"q", std::nullopt, 0}.effective_limit()), 0u);

  // The default is 50 runs and the cap 500, so 1000 becomes 500.
  EXPECT_EQ((tw_protocol::rpc::jobs::ListJobRuns{std::nullopt, std::nullopt}.effective_limit()), 50u);
  EXPECT_EQ((tw_protocol::rpc::jobs::ListJobRuns{std::nullopt, 1000}.effective_limit()), 500u);
}

// Two limits are tested together: at most 300 entries are kept, and a text is cut to 300
// characters.
TEST(RpcParams, JournalKeepsLastEntriesAndCutsTexts) {
  rpc::ClientJournal j;
  // One entry more than the limit, with at running from 0 to 300 so that the survivors can be told
  // apart.
  for (int i = 0; i < 301; ++i) j.entries.push_back({i, "line"});
  // This is entry 300, the newest. Its 500 characters change from a to b at 200, so the cut text
  // shows both that its start was kept and where it ended.
  j.entries.back().text = std::string(200, 'a') + std::string(300, 'b');
  // Emptied first, so that the entry holds only the two-byte characters added next: 602 bytes in
  // all.
  j.entries[299].text.clear();
  for (int i = 0; i < 301; ++i) j.entries[299].text += "ç";  // 301 two-byte characters
  auto lines = rpc::journal_lines(j);
  ASSERT_EQ(lines.size(), 300u);
  // The oldest entry, with at 0, is the one dropped; the order of the rest is kept.
  EXPECT_EQ(lines.front().at, 1);
  // 300 characters remain: the 200 a and the first 100 b.
  EXPECT_EQ(lines.back().text, std::string(200, 'a') + std::string(100, 'b'));
  // Entry 299 has moved to index 298 because one entry was dropped in front of it. Counting bytes
  // would have cut it to 300 bytes, that is 150 characters; counting characters leaves 300 of two
  // bytes each.
  EXPECT_EQ(lines[298].text.size(), 600u);  // 300 characters, none split
}

// Shows how stored switches are laid over the built-in defaults, and which keys are recognised in
// the map.
TEST(RpcParams, NotifyPrefsSwitches) {
  tw_protocol::notify::NotifyPrefs empty;
  for (uint8_t i = 0; i < 15; ++i) EXPECT_EQ(empty.is_on(i), i != 3 && i != 5 && i != 8) << int(i);
  tw_protocol::notify::NotifyPrefs p;
  // Two entries use category names, the third a category's number written as text.
  p.categories = {{"turn_done", true}, {"digest", false}, {"9", false}};
  // Category 3 is off by default, so the turn_done entry must have switched it on.
  EXPECT_TRUE(p.is_on(3));
  // The digest entry switches off category 12, which is on by default.
  EXPECT_FALSE(p.is_on(12));
  // Stays on despite the "9" entry: a switch is found by the category's name, not by its number.
  EXPECT_TRUE(p.is_on(9));
  // A category without an entry keeps its default.
  EXPECT_TRUE(p.is_on(0));
}

// Goes through the catalogue itself, so a newly added method is checked without a row in the
// table. Its record must either accept an empty object or say which key is missing; another kind
// of error for {} fails the test.
TEST(RpcCatalogue, EveryMethodAcceptsEmptyParamsOrNamesItsMissingKey) {
  const json::Value empty = json::Value::object();
  size_t accepted = 0;
  for (const auto& row : rpc::catalogue()) {
    SCOPED_TRACE(std::string(row.name));
    // An empty result means that the params were accepted.
    auto err = rpc::check_params(row.method, empty);
    if (!err) {
      ++accepted;
      // Records that accept {} are only counted; the checks below are for those that refuse it.
      continue;
    }
    EXPECT_EQ(err->code, rpc::ErrorCode::BadRequest);
    // Only the start of the message is compared, because the missing key differs from record to
    // record.
    EXPECT_EQ(err->message.rfind("invalid params: missing field `", 0), 0u) << err->message;
    // Without params every record refuses, naming itself.
    auto null_err = rpc::check_params(row.method, json::Value());
    ASSERT_TRUE(null_err);
    // The catalogue row carries the name of its params record. This comparison ties that name to
    // the type the reader really uses, so a renamed record or a row paired with the wrong one
    // fails here.
    EXPECT_EQ(null_err->message, "invalid params: invalid type: null, expected struct " + std::string(row.params));
  }
  // A loose lower bound that need not change with each new method. It makes sure the accepting
  // branch is really taken: if {} were refused throughout with a missing field, the loop alone
  // would still pass.
  EXPECT_GT(accepted, 30u);
}

}  // namespace
