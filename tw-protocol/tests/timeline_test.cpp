// Timeline records: golden compact texts, reading rules and their error
// texts, round trips over generated items, truncate_text, the digest.
#include <gtest/gtest.h>

#include <random>

#include "tw-protocol/src/timeline.hpp"

namespace json = tw_protocol::json;
using namespace tw_protocol::timeline;

namespace {

// The text stops after the kind key, so a caller has to add the kind and the closing brace. The
// keys stand in the order write_item uses, because golden tests compare whole strings; turn_id is
// written as null, while an absent share leaves no key.
const std::string kEnvelope = R"({"id":"i1","agent_id":"a1","seq":7,"pos":3,"turn_id":null,"created_at":1,"updated_at":2,"kind":)";

std::string item_with_kind(const std::string& kind) { return kEnvelope + kind + "}"; }

// These values have to match kEnvelope field for field, or the golden texts built from it no
// longer agree with the written items. turn_id and share stay unset.
TimelineItem with_kind(ItemKind k) {
  TimelineItem it;
  it.id = "i1";
  it.agent_id = "a1";
  it.seq = 7;
  it.pos = 3;
  it.created_at = 1;
  it.updated_at = 2;
  it.kind = std::move(k);
  return it;
}

// Turns the outcome of a read into one string, so a table can list accepted and rejected texts
// side by side. Another exception type is not caught here and fails the test.
std::string read_error(const std::string& text) {
  try {
    read_item(text);
  } catch (const json::ReadError& e) {
    return e.bare();
  }
  return "ok";
}

}  // namespace

// Absent fields follow two patterns, and the goldens fix which one applies. In a permission,
// detail and resolution are written as null, but digest and human are left out; in a shell detail,
// cwd is null but description is left out.
TEST(TimelineGolden, EveryKindWritesItsCompactForm) {
  PermissionItem perm;
  perm.request_id = "r1";
  perm.kind = PermissionKind::Tool;
  perm.tool_name = "Bash";
  perm.title = "ls";
  perm.input = json::Value::parse(R"({"command":"ls"})");
  PermissionItem perm_full = perm;
  perm_full.digest = "d";
  // The sentence holds non-ASCII letters, which the expected text carries as plain UTF-8 rather
  // than as escapes. The two empty optionals leave no keys.
  perm_full.human = PermissionHuman{"run_command", std::nullopt, "Bir komut çalıştırmak istiyor", std::nullopt};
  perm_full.detail = ToolDetail::Shell{"ls", "List", std::nullopt, std::nullopt, std::nullopt};
  perm_full.kind = PermissionKind::Question;
  perm_full.questions = {Question{"Q?", std::nullopt, {QuestionOption{"A", "first"}}, true}};
  // One question with two chosen answers is stored as two pairs with the same question text, so a
  // reader must not treat the question as a unique key.
  perm_full.resolution =
      PermissionResolution{PermissionDecision::Answer{Answers{{{"Q?", "A"}, {"Q?", "B"}}}}, 99, "user"};
  // Fills the fields that the short turn leaves out. files_complete is false and files_unknown is
  // 0, yet both are written, so a set zero is kept apart from an unset value. 0.25 is exact in
  // binary and prints without rounding.
  TurnSummary full_turn{TurnOutcome::Failed, 10, 20, 30, {ChangedFile{"/r", "a.txt", 1, 2, FileChangeKind::Renamed}},
                        "w1", false, 0, 4, 5, 0.25, "boom", true};
  struct Case {
    ItemKind kind;
    std::string want;
  } cases[] = {
      {ItemKind::UserMessage{"hi", 0, std::nullopt}, R"({"type":"user_message","text":"hi","image_count":0,"source":null})"},
      {ItemKind::UserMessage{"hi", 2, "job:j1"}, R"({"type":"user_message","text":"hi","image_count":2,"source":"job:j1"})"},
      {ItemKind::AssistantMessage{"a\nb", true}, R"({"type":"assistant_message","text":"a\nb","streaming":true})"},
      {ItemKind::Reasoning{"r", false}, R"({"type":"reasoning","text":"r","streaming":false})"},
      {ToolCall{"c1", "Bash", ToolStatus::Running, ToolDetail::Shell{"ls", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                std::nullopt, std::nullopt},
       R"({"type":"tool_call","call_id":"c1","name":"Bash","status":"running","detail":{"type":"shell","command":"ls","cwd":null,"output":null,"exit_code":null},"error":null,"parent_call_id":null})"},
      {ToolCall{"c2", "Bash", ToolStatus::Failed, ToolDetail::Shell{"ls", "List", "/w", "out", -1}, "bad", "p1"},
       R"({"type":"tool_call","call_id":"c2","name":"Bash","status":"failed","detail":{"type":"shell","command":"ls","description":"List","cwd":"/w","output":"out","exit_code":-1},"error":"bad","parent_call_id":"p1"})"},
      {ItemKind::Todo{{TodoItem{"t1", TodoStatus::InProgress}, TodoItem{"t2", TodoStatus::Completed}}},
       R"({"type":"todo","items":[{"text":"t1","status":"in_progress"},{"text":"t2","status":"completed"}]})"},
      {perm,
       R"({"type":"permission","request_id":"r1","kind":"tool","tool_name":"Bash","title":"ls","detail":null,"questions":[],"input":{"command":"ls"},"resolution":null})"},
      {perm_full,
       R"({"type":"permission","digest":"d","request_id":"r1","human":{"kind":"run_command","sentence":"Bir komut çalıştırmak istiyor"},"kind":"question","tool_name":"Bash","title":"ls","detail":{"type":"shell","command":"ls","description":"List","cwd":null,"output":null,"exit_code":null},"questions":[{"question":"Q?","header":null,"options":[{"label":"A","description":"first"}],"multi_select":true}],"input":{"command":"ls"},"resolution":{"decision":{"decision":"answer","answers":[["Q?","A"],["Q?","B"]]},"resolved_at":99,"by":"user"}})"},
      {TurnSummary{TurnOutcome::Completed},
       R"({"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":null,"output_tokens":null,"cost_usd":null,"error":null,"continues":false})"},
      {full_turn,
       R"({"type":"turn_ended","outcome":"failed","duration_ms":10,"input_tokens":20,"output_tokens":30,"files":[{"root":"/r","path":"a.txt","added":1,"removed":2,"change":"renamed"}],"files_work_id":"w1","files_complete":false,"files_unknown":0,"cache_read_tokens":4,"cache_write_tokens":5,"cost_usd":0.25,"error":"boom","continues":true})"},
      {ItemKind::Error{"x"}, R"({"type":"error","message":"x"})"},
      {ItemKind::Notice{NoticeLevel::Warning, std::nullopt, "t"}, R"({"type":"notice","level":"warning","code":null,"text":"t"})"},
      {ItemKind::Notice{NoticeLevel::Info, "compacted", "t"}, R"({"type":"notice","level":"info","code":"compacted","text":"t"})"},
  };
  for (auto& c : cases) {
    TimelineItem it = with_kind(c.kind);
    std::string text = write_item(it);
    EXPECT_EQ(text, item_with_kind(c.want));
    EXPECT_EQ(read_item(text), it) << text;
    // A plain substring search for the tag has to work, so there can be no space after the colon
    // and the tag must be spelled as tag() returns it.
    EXPECT_NE(text.find("\"type\":\"" + std::string(c.kind.tag()) + "\""), std::string::npos);
  }
}

// Optional fields without a value are written as null in these variants: Edit without a diff still
// has a diff key, and Other with nothing set has both of its keys.
TEST(TimelineGolden, ToolDetailVariants) {
  struct Case {
    ToolDetail d;
    std::string want;
  } cases[] = {
      {ToolDetail::Read{"/a"}, R"({"type":"read","path":"/a"})"},
      {ToolDetail::Edit{"/a", std::nullopt}, R"({"type":"edit","path":"/a","diff":null})"},
      {ToolDetail::Write{"/a", "x"}, R"({"type":"write","path":"/a","preview":"x"})"},
      {ToolDetail::Search{"q", "grep"}, R"({"type":"search","query":"q","tool":"grep"})"},
      {ToolDetail::Fetch{"https://x"}, R"({"type":"fetch","url":"https://x"})"},
      {ToolDetail::SubAgent{"d", std::nullopt}, R"({"type":"sub_agent","description":"d","result":null})"},
      {ToolDetail::Mcp{"s", "t__u", "{}", "o"}, R"({"type":"mcp","server":"s","tool":"t__u","input":"{}","output":"o"})"},
      {ToolDetail::Plan{"p"}, R"({"type":"plan","text":"p"})"},
      {ToolDetail::Other{}, R"({"type":"other","input":null,"output":null})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(json::write_text(c.d), c.want);
    EXPECT_EQ(json::read_text<ToolDetail>(c.want), c.d);
    // Goes through the value tree instead of text, where the reader can't count on meeting the tag
    // before the fields that depend on it.
    EXPECT_EQ(json::read_value<ToolDetail>(json::to_value(c.d)), c.d);
  }
  // The tree form sorts keys; the tag is then no longer first.
  EXPECT_EQ(json::dump(json::to_value(ToolDetail(ToolDetail::Search{"q", "glob"}))),
            R"({"query":"q","tool":"glob","type":"search"})");
}

// An optional field such as turn_id accepts null and absence alike. A field with a default, such
// as pos, may be absent but not null, and a required one must be there. Unknown keys are skipped
// with whatever is nested in them, while a repeated known key is an error.
TEST(TimelineRead, ItemRulesAndErrors) {
  // Ends after the detail key. A row adds the detail and one brace to close the tool call, then
  // item_with_kind closes the item. Rows also use it with details other than shell.
  const std::string shell = R"({"type":"tool_call","call_id":"c","name":"Bash","status":"running","detail":)";
  // Numbers are checked by type and then by range. 1.0 and 1e2 are floating point, so an integer
  // field rejects them; 2147483647 fits the i32 exit code and 2147483648 does not. The other way
  // round is allowed: cost_usd takes the integer 1.
  struct Case {
    std::string text, want;
  } cases[] = {
      // Envelope defaults and nulls.
      {R"({"id":"i","agent_id":"a","seq":1,"created_at":1,"updated_at":1,"kind":{"type":"error","message":"m"}})", "ok"},
      {R"({"id":"i","agent_id":"a","seq":1,"turn_id":null,"share":null,"created_at":1,"updated_at":1,"kind":{"type":"error","message":"m"}})", "ok"},
      {R"({"id":"i","agent_id":"a","seq":1,"pos":null,"created_at":1,"updated_at":1,"kind":{"type":"error","message":"m"}})",
       "invalid type: null, expected u64"},
      {R"({"agent_id":"a","seq":1,"created_at":1,"updated_at":1})", "missing field `id`"},
      {R"({"id":"i","agent_id":"a","seq":1,"created_at":1,"updated_at":1,"kind":{"type":"error","message":"m"},"kind":{"type":"error","message":"m"}})",
       "duplicate field `kind`"},
      {R"({"id":"i","agent_id":"a","seq":1,"created_at":1,"updated_at":1,"x":[[{"y":[1,2,{"z":null}]}]],"kind":{"type":"error","message":"m"}})", "ok"},
      {R"("item")", "invalid type: string \"item\", expected struct TimelineItem"},
      {item_with_kind(R"({"type":"error","message":"m"})") + "\n", "ok"},
      {item_with_kind(R"({"type":"error","message":"m"})") + "{}", "trailing characters"},
      {R"({"id":"i","agent_id":"a","seq":1.0,"created_at":1,"updated_at":1,"kind":{"type":"error","message":"m"}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"i","agent_id":"a","seq":1,"created_at":-1,"updated_at":9223372036854775808,"kind":{"type":"error","message":"m"}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"i","agent_id":"a","seq":1,"created_at":1,"updated_at":1,"kind":{"type":"error","message":"m"},"share":{"asked_by":"here"}})",
       "missing field `on`"},
      // Kinds.
      {item_with_kind(R"({"message":"m","type":"error"})"), "ok"},
      {item_with_kind(R"({"type":"Tool_Call"})"),
       "unknown variant `Tool_Call`, expected one of `user_message`, `assistant_message`, `reasoning`, `tool_call`, `todo`, `permission`, `turn_ended`, `error`, `notice`"},
      {item_with_kind(R"({"type":"tool_call "})"),
       "unknown variant `tool_call `, expected one of `user_message`, `assistant_message`, `reasoning`, `tool_call`, `todo`, `permission`, `turn_ended`, `error`, `notice`"},
      {item_with_kind(R"({"type":3})"), "invalid type: integer `3`, expected variant identifier"},
      {item_with_kind(R"({"message":"m"})"), "missing field `type`"},
      {item_with_kind(R"(null)"), "invalid type: null, expected internally tagged enum ItemKind"},
      {item_with_kind(R"({"type":"todo"})"), "missing field `items`"},
      {item_with_kind(R"({"type":"error"})"), "missing field `message`"},
      {item_with_kind(R"({"type":"assistant_message","text":"t"})"), "missing field `streaming`"},
      {item_with_kind(R"({"type":"todo","items":[{"text":"t","status":"done"}]})"),
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {item_with_kind(R"({"type":"todo","items":[5]})"), "invalid type: integer `5`, expected struct TodoItem"},
      {item_with_kind(R"({"type":"turn_ended","outcome":"completed","files":[{"root":"/","path":"a","added":1,"removed":1}]})"),
       "missing field `change`"},
      {item_with_kind(R"({"type":"turn_ended","outcome":"completed","files_unknown":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {item_with_kind(R"({"type":"turn_ended","outcome":"completed","cost_usd":1})"), "ok"},
      {item_with_kind(R"({"type":"user_message","text":"t","image_count":null})"), "invalid type: null, expected u32"},
      // Tool calls and details.
      {item_with_kind(shell + R"({"type":"shell","command":"ls"}})"), "ok"},
      {item_with_kind(shell + R"(null})"), "invalid type: null, expected internally tagged enum ToolDetail"},
      {item_with_kind(R"({"type":"tool_call","call_id":"c","name":"Bash","status":"running"})"), "missing field `detail`"},
      {item_with_kind(shell + R"({"type":"shell"}})"), "missing field `command`"},
      {item_with_kind(shell + R"({"command":"ls","type":"shell"}})"), "ok"},
      {item_with_kind(shell + R"({"type":"shell","command":"ls","command":"x"}})"), "duplicate field `command`"},
      {item_with_kind(shell + R"({"type":"shell","type":"shell","command":"ls"}})"), "duplicate field `type`"},
      {item_with_kind(shell + R"({"type":"Shell","command":"ls"}})"),
       "unknown variant `Shell`, expected one of `shell`, `read`, `edit`, `write`, `search`, `fetch`, `sub_agent`, `mcp`, `plan`, `other`"},
      {item_with_kind(shell + R"({"type":"subagent","description":"d"}})"),
       "unknown variant `subagent`, expected one of `shell`, `read`, `edit`, `write`, `search`, `fetch`, `sub_agent`, `mcp`, `plan`, `other`"},
      {item_with_kind(shell + R"({"type":"shell","command":"ls","exit_code":2147483647}})"), "ok"},
      {item_with_kind(shell + R"({"type":"shell","command":"ls","exit_code":2147483648}})"),
       "invalid value: integer `2147483648`, expected i32"},
      {item_with_kind(shell + R"({"type":"shell","command":"ls","exit_code":2.0}})"),
       "invalid type: floating point `2.0`, expected i32"},
      {item_with_kind(shell + R"({"type":"shell","command":"ls","exit_code":1e2}})"),
       "invalid type: floating point `100.0`, expected i32"},
      {item_with_kind(shell + R"({"type":"mcp","server":"s","tool":"t","input":{"a":1}}})"),
       "invalid type: map, expected a string"},
      {item_with_kind(shell + R"({"type":"other"}})"), "ok"},
      {item_with_kind(R"({"type":"tool_call","call_id":"c","name":"Bash","status":"cancelled","detail":{"type":"other"}})"),
       "unknown variant `cancelled`, expected one of `running`, `completed`, `failed`, `canceled`"},
      // Permissions.
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":"x"})"), "missing field `input`"},
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"Tool","tool_name":"t","title":"x","input":null})"),
       "unknown variant `Tool`, expected one of `tool`, `plan`, `question`"},
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":"x","input":null,"questions":null})"),
       "invalid type: null, expected a sequence"},
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"question","tool_name":"t","title":"x","input":null,"questions":[{"question":"q"}]})"),
       "missing field `options`"},
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"question","tool_name":"t","title":"x","input":null,"questions":[{"question":"q","options":[],"multi_select":null}]})"),
       "invalid type: null, expected a boolean"},
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":"x","input":null,"human":{"kind":"x"}})"),
       "missing field `sentence`"},
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":"x","input":null,"resolution":{"decision":{"decision":"allow"},"by":"user"}})"),
       "missing field `resolved_at`"},
      {item_with_kind(R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":"x","input":null,"resolution":{"decision":{"decision":"answer","answers":[["q",1]]},"resolved_at":1,"by":"user"}})"),
       "data did not match any variant of untagged enum Answer"},
  };
  // The full message is compared, including the list of known variants, so adding or renaming a
  // variant changes the expected texts. Tags must match exactly: a capital letter or a trailing
  // space makes an unknown variant.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.text;
}

TEST(TimelineRead, DefaultsOfReadItems) {
  auto it = read_item(item_with_kind(R"({"type":"turn_ended","outcome":"interrupted"})"));
  // Only the outcome was in the text, so equality with a summary built from the outcome alone
  // checks the remaining defaults together.
  EXPECT_EQ(std::get<TurnSummary>(it.kind.value), TurnSummary{TurnOutcome::Interrupted});
  // Here the kind precedes the id and the text precedes the tag, so reading can't depend on key
  // order.
  auto um = read_item(R"({"kind":{"text":"x","type":"user_message"},"id":"i","agent_id":"a","seq":1,"created_at":1,"updated_at":1})");
  EXPECT_EQ(um.pos, 0u);
  EXPECT_FALSE(um.turn_id);
  // Writing makes the defaults explicit: pos and image_count, missing from the input, come out as
  // 0, turn_id and source as null. Text that was read and written again may therefore differ from
  // its source.
  EXPECT_EQ(write_item(um),
            R"({"id":"i","agent_id":"a","seq":1,"pos":0,"turn_id":null,"created_at":1,"updated_at":1,"kind":{"type":"user_message","text":"x","image_count":0,"source":null}})");
  auto rd = read_item(item_with_kind(
      R"({"type":"tool_call","call_id":"c","name":"Read","status":"canceled","detail":{"type":"read","path":"/a","diff":"junk"}})"));
  const auto& call = std::get<ToolCall>(rd.kind.value);
  // diff belongs to an edit, not to a read, so it is skipped as an unknown key and its value is
  // lost.
  EXPECT_EQ(call.detail, ToolDetail(ToolDetail::Read{"/a"}));
  EXPECT_FALSE(call.error);
  EXPECT_FALSE(call.parent_call_id);
  auto sh = json::read_text<ToolDetail>(R"({"type":"shell","command":"ls","exit_code":null})");
  EXPECT_EQ(sh, ToolDetail(ToolDetail::Shell{"ls", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // A pending request reads back the same; a null input stays a null input.
  auto p = read_item(item_with_kind(R"({"type":"permission","request_id":"r","kind":"plan","tool_name":"ExitPlanMode","title":"x","input":null})"));
  const auto& perm = std::get<PermissionItem>(p.kind.value);
  // input is a required key whose value may be null, so null has to arrive as a JSON null and
  // can't stand for absence.
  EXPECT_TRUE(perm.input.is_null());
  EXPECT_TRUE(perm.questions.empty());
  EXPECT_FALSE(perm.detail || perm.resolution || perm.digest || perm.human);
  // A share mark is written last, its absent keys left out.
  auto s = read_item(kEnvelope + R"({"type":"error","message":"m"},"share":{"request":{"request_id":"q","capability":"git","command":"git push","state":"waiting","k":[1]},"on":"there","ask_text":null}})");
  ASSERT_TRUE(s.share);
  EXPECT_EQ(s.share->on, tw_protocol::share::Where::There);
  EXPECT_FALSE(s.share->ask_text);
  // The text had request before on and an extra key k; the output puts on first and drops k.
  // Inside the request, description and deadline are written as null, unlike the unset keys of the
  // mark itself.
  EXPECT_EQ(write_item(s), kEnvelope + R"({"type":"error","message":"m"},"share":{"on":"there","request":{"request_id":"q","capability":"git","command":"git push","description":null,"state":"waiting","deadline":null}}})");
}

// An answer may be one string or a list of strings. A list is flattened into one pair per string,
// so Q with a and b gives two pairs, and S with an empty list gives none and disappears from the
// stored form.
TEST(TimelineDecision, ValuePathRulesAndErrors) {
  // The wrong-length messages differ by direction: a pair with too few elements reports a tuple of
  // size 2, one with three elements reports 2 elements in sequence. A bad answer, such as a number
  // or a list with a number in it, gives one general message without naming the element.
  struct Case {
    std::string value, want;
  } cases[] = {
      {R"({"decision":"allow"})", R"({"decision":"allow","remember":false})"},
      {R"({"remember":true,"decision":"allow"})", R"({"decision":"allow","remember":true})"},
      {R"({"decision":"deny"})", R"({"decision":"deny","message":null,"interrupt":false})"},
      {R"({"decision":"deny","message":"no","interrupt":true})", R"({"decision":"deny","message":"no","interrupt":true})"},
      {R"({"decision":"answer","answers":[["Q",["a","b"]],["R","c"],["S",[]]]})",
       R"({"decision":"answer","answers":[["Q","a"],["Q","b"],["R","c"]]})"},
      {R"({"decision":"answer","answers":[]})", R"({"decision":"answer","answers":[]})"},
      {R"({"decision":"answer"})", "missing field `answers`"},
      {R"({"decision":"allow","remember":null})", "invalid type: null, expected a boolean"},
      {R"({"decision":"deny","interrupt":null})", "invalid type: null, expected a boolean"},
      {R"("allow")", "invalid type: string \"allow\", expected internally tagged enum PermissionDecision"},
      {R"({"decision":"maybe"})", "unknown variant `maybe`, expected one of `allow`, `deny`, `answer`"},
      {R"({})", "missing field `decision`"},
      {R"({"decision":"answer","answers":{}})", "invalid type: map, expected a sequence"},
      {R"({"decision":"answer","answers":[["Q"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"decision":"answer","answers":[[]]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"decision":"answer","answers":[["Q","a","b"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"decision":"answer","answers":["Q"]})", "invalid type: string \"Q\", expected a tuple of size 2"},
      {R"({"decision":"answer","answers":[[1,"a"]]})", "invalid type: integer `1`, expected a string"},
      {R"({"decision":"answer","answers":[["Q",1]]})", "data did not match any variant of untagged enum Answer"},
      {R"({"decision":"answer","answers":[["Q",["a",1]]]})", "data did not match any variant of untagged enum Answer"},
      {R"({"decision":"answer","answers":[["Q",null]]})", "data did not match any variant of untagged enum Answer"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // On success got holds the decision written out again with its defaults filled in; on
      // failure it holds the error. A single expected string therefore covers both outcomes.
      got = json::write_text(read_decision(json::Value::parse(c.value)));
    } catch (const json::ReadError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.value;
    // The text path agrees, and the stored form reads back to the same decision.
    std::string text_got;
    try {
      text_got = json::write_text(json::read_text<PermissionDecision>(c.value));
    } catch (const json::ReadError& e) {
      // The text path compares bare() and the value path compares what(), and both must give the
      // same message.
      text_got = e.bare();
    }
    EXPECT_EQ(text_got, c.want) << c.value;
  }
  auto pairs = deserialize_answers(json::Value::parse(R"([["Q",["a","b"]],["R","c"]])"));
  // Must hold before the indexing below. The two answers to Q take places 0 and 1, which moves R
  // to 2.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1], (AnswerPair{"Q", "b"}));
  EXPECT_EQ(pairs[2], (AnswerPair{"R", "c"}));
}

TEST(TimelineRoundTrip, GeneratedItemsSurviveBothForms) {
  // The fixed seed gives the same items on each run, so a failure can be repeated. The draws share
  // one generator, so adding or moving a draw changes the items that follow it.
  std::mt19937_64 rng(42);
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Builds strings of 0 to 11 parts. The parts mix characters that JSON must escape with UTF-8
  // sequences of two, three and four bytes, so both escaping and copying are exercised.
  auto text = [&]() {
    static const char* parts[] = {"a", "é", "\n", "\"", "\\", "€", "\x01", "😀", " ", "z"};
    std::string s;
    for (uint64_t i = 0, n = pick(12); i < n; ++i) s += parts[pick(10)];
    return s;
  };
  // A set value can be an empty string, which must survive as something other than no value.
  auto opt = [&]() -> std::optional<std::string> { return pick(2) ? std::optional(text()) : std::nullopt; };
  auto detail = [&]() -> ToolDetail {
    switch (pick(10)) {
      case 0: return ToolDetail::Shell{text(), opt(), opt(), opt(), pick(2) ? std::optional<int32_t>(int32_t(rng())) : std::nullopt};
      case 1: return ToolDetail::Read{text()};
      case 2: return ToolDetail::Edit{text(), opt()};
      case 3: return ToolDetail::Write{text(), opt()};
      case 4: return ToolDetail::Search{text(), text()};
      case 5: return ToolDetail::Fetch{text()};
      case 6: return ToolDetail::SubAgent{text(), opt()};
      case 7: return ToolDetail::Mcp{text(), text(), opt(), opt()};
      case 8: return ToolDetail::Plan{text()};
      default: return ToolDetail::Other{opt(), opt()};
    }
  };
  auto decision = [&]() -> PermissionDecision {
    switch (pick(3)) {
      case 0: return PermissionDecision::Allow{pick(2) == 1};
      case 1: return PermissionDecision::Deny{opt(), pick(2) == 1};
      default: return PermissionDecision::Answer{Answers{{{text(), text()}, {text(), text()}}}};
    }
  };
  auto kind = [&]() -> ItemKind {
    switch (pick(9)) {
      case 0: return ItemKind::UserMessage{text(), uint32_t(rng()), opt()};
      case 1: return ItemKind::AssistantMessage{text(), pick(2) == 1};
      case 2: return ItemKind::Reasoning{text(), pick(2) == 1};
      // The enum casts rely on the values running from 0 without gaps. pick(4) covers the four
      // statuses; a status added later is reached only if the bound is raised too.
      case 3: return ToolCall{text(), text(), ToolStatus(pick(4)), detail(), opt(), opt()};
      case 4: return ItemKind::Todo{{TodoItem{text(), TodoStatus(pick(3))}}};
      case 5: {
        PermissionItem p;
        p.digest = opt();
        p.request_id = text();
        if (pick(2)) p.human = PermissionHuman{opt(), opt(), text(), opt()};
        p.kind = PermissionKind(pick(3));
        p.tool_name = text();
        p.title = text();
        if (pick(2)) p.detail = detail();
        p.questions = {Question{text(), opt(), {QuestionOption{text(), opt()}}, pick(2) == 1}};
        // n takes the full unsigned 64-bit range, so values above the signed maximum must keep
        // their exact digits. The list mixes a negative number, null and a boolean.
        p.input = json::Value{{"k", text()}, {"n", rng()}, {"f", 0.5}, {"l", {1, -2, nullptr, true}}};
        if (pick(2)) p.resolution = PermissionResolution{decision(), int64_t(rng()), text()};
        return p;
      }
      case 6: {
        TurnSummary t{TurnOutcome(pick(3))};
        if (pick(2)) t.duration_ms = rng();
        if (pick(2)) t.files = {ChangedFile{text(), text(), uint32_t(rng()), uint32_t(rng()), FileChangeKind(pick(4))}};
        if (pick(2)) t.files_unknown = uint32_t(rng());
        // Gives 0 to 99.999 in thousandths: a draw of 12345 becomes 12.345. Few such values are
        // exact in binary, so the writer must print enough digits to read back the same double.
        if (pick(2)) t.cost_usd = double(rng() % 100000) / 1000;
        t.error = opt();
        t.continues = pick(2) == 1;
        return t;
      }
      case 7: return ItemKind::Error{text()};
      default: return ItemKind::Notice{NoticeLevel(pick(2)), opt(), text()};
    }
  };
  for (int i = 0; i < 500; ++i) {
    TimelineItem it;
    it.id = text();
    it.agent_id = text();
    // Full-range values: the unsigned fields reach beyond the signed maximum and the timestamps
    // below can be negative.
    it.seq = rng();
    it.pos = rng();
    it.turn_id = opt();
    it.created_at = int64_t(rng());
    it.updated_at = int64_t(rng());
    it.kind = kind();
    if (pick(4) == 0) {
      namespace sh = tw_protocol::share;
      // Starts from a mark whose where value is set; the parts added below are drawn
      // independently, so marks with none, some or all of them can occur.
      ShareMark m{sh::Where(pick(2)), std::nullopt, std::nullopt, opt(), std::nullopt};
      if (pick(2)) m.asked_by = sh::Where(pick(2));
      if (pick(2)) m.agent = sh::ShareAgent{text(), text()};
      if (pick(2))
        m.request = sh::ShareRequest{text(), sh::Capability(pick(7)), text(), opt(), sh::RequestState(pick(8)),
                                     pick(2) ? std::optional<int64_t>(int64_t(rng())) : std::nullopt};
      it.share = std::move(m);
    }
    std::string t = write_item(it);
    ASSERT_EQ(read_item(t), it) << t;
    ASSERT_EQ(json::read_value<TimelineItem>(json::to_value(it)), it) << t;
    // write_sorted_text has to give the same bytes as building the tree and dumping it, with keys
    // sorted at depth too.
    ASSERT_EQ(json::write_sorted_text(it), json::dump(json::to_value(it))) << t;
    // Items written directly carry their tag as the store searches for it.
    ASSERT_NE(t.find("\"type\":\"" + std::string(it.kind.tag()) + "\""), std::string::npos);
  }
}

// A text that fits is returned as it is. Otherwise max minus 16 bytes of it are kept, moved back
// to the start of a character, and the marker follows. With 40 letters and a max of 20, 4 letters
// stay.
TEST(TruncateText, Table) {
  const std::string marker = "\n\xE2\x80\xA6 [truncated]";
  // One newline, three bytes for the ellipsis and 12 for the bracketed word with its space make
  // 16. The expected values below are worked out from this size.
  ASSERT_EQ(marker.size(), 16u);
  ASSERT_EQ(kTruncatedMarker, marker);
  std::string a17(17, 'a');
  // Cuts inside a character move back. At max 21, 5 bytes would fit, but é occupies bytes 5 and 6,
  // so only abcd stays; at 18 the two free bytes can't hold the three-byte euro sign, so only the
  // marker is left.
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 0, ""},
      {"", 5, ""},
      {"abc", 3, "abc"},
      {"abc", 0, marker},
      {"abcdef", 15, "abcdef"},
      {std::string(20, 'x'), 15, marker},
      {std::string(20, 'x'), 16, marker},
      {a17, 16, marker},
      {std::string(40, 'a'), 20, "aaaa" + marker},
      {"abcd\xC3\xA9" "fghijklmnopqrstuvwxyz", 21, "abcd" + marker},
      {"\xE2\x82\xAC" "abcdefghijklmnopqrstuvwxyz", 18, marker},
      {std::string(30, 'a'), 30, std::string(30, 'a')},
      {std::string(31, 'a'), 30, std::string(14, 'a') + marker},
      {"ab\xF0\x9F\x98\x80" + std::string(30, 'z'), 20, "ab" + marker},
  };
  for (const auto& c : cases) {
    std::string got = truncate_text(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.text << " / " << c.max;
    // Below 16 the marker alone is longer than the limit, and it is still returned whole: abc with
    // a max of 0 gives 16 bytes. The size promise starts at 16.
    if (c.max >= 16) {
      EXPECT_LE(got.size(), c.max);
    }
  }
}

TEST(PermissionDigest, MatchesAnIndependentComputationAndIgnoresKeyOrder) {
  // Expected values from Python's sha256(tool_name.encode() + b"\x00" +
  // json.dumps(input, sort_keys=True, separators=(',',':'), ensure_ascii=False).encode()).
  struct Case {
    // The first two rows differ only in key order and share a digest; the third changes one letter
    // of the command. The Write row sorts keys in a nested object, too, and needs the largest u64
    // written as an exact integer.
    std::string tool, input, want;
  } cases[] = {
      {"Bash", R"({"command":"ls -la","timeout":120000,"description":"List files"})",
       "0f2c1b91137deee1715f948669af1e0945f14d5569dd6ce1e895f968711c23eb"},
      {"Bash", R"({"timeout":120000,"description":"List files","command":"ls -la"})",
       "0f2c1b91137deee1715f948669af1e0945f14d5569dd6ce1e895f968711c23eb"},
      {"Bash", R"({"command":"ls -lb","timeout":120000,"description":"List files"})",
       "01216c7f425fcfff485f2c0b09769b95d279e421411c59fe2cca2a77a4eb13cf"},
      {"Write", R"({"file_path":"/tmp/é.txt","content":"a\nb\t\"q\"\u0001","n":[1,-2,18446744073709551615,{"z":1,"a":"ü"}]})",
       "d5749be5a6ca3bf2d42432bcf22e125774f3a02fe2284d935b151d3a67158be8"},
      {"computer_view", "null", "f22612f1bc5fda1e8437aed69cd79c13dc4f90da8805d9865ea28888aafffa17"},
  };
  for (const auto& c : cases) {
    // The two parse calls give the input in two ways, and the digest must not depend on which one
    // was used.
    EXPECT_EQ(permission_digest(c.tool, json::parse(c.input)), c.want) << c.input;
    EXPECT_EQ(permission_digest(c.tool, json::Value::parse(c.input)), c.want) << c.input;
  }
  // Same input, one letter changed in the tool name: the name is part of the digest.
  EXPECT_NE(permission_digest("Bask", json::Value::parse(cases[0].input)), cases[0].want);
}
