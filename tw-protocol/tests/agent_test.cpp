// Agent records and the small value types: parsing, ordering, reading rules
// with their error texts, and the written forms.
#include <gtest/gtest.h>

#include <map>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/language.hpp"

namespace json = tw_protocol::json;
using namespace tw_protocol::agent;
using tw_protocol::language::Language;

// An id is 1 to 40 lower-case ASCII letters, digits, "-" or "_", taken exactly as given: " codex"
// is refused, not trimmed, and "Claude" is not folded to lower case. The length rows sit on both
// sides of the limit, 40 accepted and 41 refused.
TEST(ValueTypes, ProviderParse) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the id, or none
    // Rows that leave this out expect a custom provider. In rows that expect no id it is not
    // compared.
    Provider::Kind kind = Provider::Custom;
  } cases[] = {
      {"claude", "claude", Provider::Claude}, {"codex", "codex", Provider::Codex}, {"Claude", std::nullopt},
      {" codex", std::nullopt}, {"claude-2", "claude-2"}, {"my_agent", "my_agent"}, {"gemini", "gemini"},
      {"a", "a"}, {"-", "-"}, {"_", "_"}, {"007", "007"}, {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), std::nullopt}, {"", std::nullopt}, {"a.b", std::nullopt}, {"a b", std::nullopt},
      {"a/b", std::nullopt}, {"ağ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = Provider::parse(c.text);
    // This has to be an ASSERT: if a text were accepted where none is wanted, the test must stop
    // here, before the id check below dereferences an empty `want`.
    ASSERT_EQ(p.has_value(), c.want.has_value()) << c.text;
    if (p) {
      EXPECT_EQ(p->id(), *c.want);
      EXPECT_EQ(p->kind(), c.kind) << c.text;
    }
  }
  // Uses Provider as a map key, so it depends on its ordering. A parsed "codex" must be equivalent
  // to `Provider::codex()`, or `at` throws and the test fails.
  std::map<Provider, int> m{{Provider::claude(), 1}, {*Provider::parse("x"), 2}, {Provider::codex(), 3}};
  EXPECT_EQ(m.at(*Provider::parse("codex")), 3);
  EXPECT_EQ(m.at(*Provider::parse("x")), 2);
}

TEST(ValueTypes, AccessModeStatusLanguage) {
  EXPECT_EQ(AccessMode::parse("read_only"), AccessMode(AccessMode::ReadOnly));
  // Spelling is exact: a hyphen for the underscore, a capital, a missing underscore, a trailing
  // space and the empty text each give none.
  for (const char* bad : {"read-only", "Read_only", "readonly", "full ", ""}) EXPECT_FALSE(AccessMode::parse(bad)) << bad;
  // The modes are ordered by how much they permit, read_only < ask < auto < full.
  EXPECT_TRUE(AccessMode(AccessMode::ReadOnly) < AccessMode::Ask);
  EXPECT_TRUE(AccessMode(AccessMode::Ask) < AccessMode::Auto);
  EXPECT_TRUE(AccessMode(AccessMode::Auto) < AccessMode::Full);
  // Capping takes the lower of the two modes in that order: full capped at auto becomes auto,
  // while ask is already below the cap and stays ask.
  EXPECT_EQ(AccessMode(AccessMode::Full).capped(AccessMode::Auto), AccessMode::Auto);
  EXPECT_EQ(AccessMode(AccessMode::Ask).capped(AccessMode::Auto), AccessMode::Ask);
  EXPECT_EQ(AccessMode(AccessMode::Auto).name(), "auto");

  EXPECT_EQ(AgentStatus::parse("needs_input"), AgentStatus(AgentStatus::NeedsInput));
  for (const char* bad : {"needs-input", "Idle", "stopped"}) EXPECT_FALSE(AgentStatus::parse(bad)) << bad;

  struct Case {
    std::string tag;
    Language want;
  } cases[] = {{"tr", Language::Turkish}, {"TR", Language::Turkish}, {"tR-TR", Language::Turkish},
               {"tr_TR", Language::Turkish}, {"Turkish", Language::English}, {"trx", Language::Turkish},
               {"t", Language::English}, {"", Language::English}, {" tr", Language::English},
               {"en", Language::English}, {"de-DE", Language::English}};
  // The tag is judged by its first two characters, ignoring case. So "trx" is Turkish, but
  // "Turkish" begins with "Tu" and is English, as are a lone "t" and " tr", whose leading space is
  // not trimmed.
  for (const auto& c : cases) EXPECT_EQ(Language::from_tag(c.tag), c.want) << c.tag;
  // Reading follows the same fallback, so an unknown tag such as "fr-FR" is English and no error.
  // A value that is not a string is still refused.
  EXPECT_EQ(json::read_text<Language>(R"("fr-FR")"), Language::English);
  EXPECT_THROW(json::read_text<Language>("5"), json::ReadError);
}

// Covers two reading paths whose errors differ: from a parsed value the message stands alone, from
// text it ends with the line and column.
TEST(AgentRecords, ReadingRulesAndErrors) {
  // Gives the rewritten record on success and the error text on failure, so one expected string
  // per row serves for both outcomes.
  auto spec_err = [](const std::string& v) -> std::string {
    try {
      return json::write_text(json::read_value<AgentSpec>(json::Value::parse(v)));
    } catch (const json::ReadError& e) {
      return e.what();
    }
  };
  // A mode may also be an object with a single key and a null value, `{"full":null}`, and is then
  // written back as the plain string. Optional fields that are absent are written as null.
  struct Case {
    std::string value, want;
  } cases[] = {
      {R"({"provider":"codex","cwd":"/w","mode":"auto"})",
       R"({"provider":"codex","cwd":"/w","mode":"auto","model":null,"effort":null,"title":null,"instructions":null})"},
      {R"({"mode":"auto"})", "missing field `provider`"},
      {R"({"provider":"Codex","cwd":"/w","mode":"auto"})", R"(invalid provider id "Codex")"},
      {R"({"provider":"Gemini","cwd":"/w","mode":"auto"})", R"(invalid provider id "Gemini")"},
      {R"({"provider":"","cwd":"/w","mode":"auto"})", R"(invalid provider id "")"},
      {R"({"provider":"a\"b\n","cwd":"/w","mode":"auto"})", R"(invalid provider id "a\"b\n")"},
      {R"({"provider":5,"cwd":"/w","mode":"auto"})", "invalid type: integer `5`, expected a string"},
      {R"({"provider":null,"cwd":"/w","mode":"auto"})", "invalid type: null, expected a string"},
      {R"({"provider":"my-agent_2","cwd":"/w","mode":{"full":null},"model":null})",
       R"({"provider":"my-agent_2","cwd":"/w","mode":"full","model":null,"effort":null,"title":null,"instructions":null})"},
      {R"({"provider":"claude","cwd":"/w","mode":"Ask"})", "unknown variant `Ask`, expected one of `read_only`, `ask`, `auto`, `full`"},
      {R"({"provider":"claude","cwd":"/w","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"provider":"claude","cwd":"/w","mode":{"ask":null,"auto":null}})", "invalid value: map, expected map with a single key"},
      {R"({"provider":"claude","cwd":"/w","mode":null})", "invalid type: null, expected string or map"},
      {R"({"provider":"claude","cwd":"/w","mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentSpec"},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_err(c.value), c.want) << c.value;

  // The same idea for reading straight from text. `tag` serves just to name the record type; its
  // value is not used.
  auto text_err = [](auto tag, const std::string& text) -> std::string {
    using T = decltype(tag);
    try {
      return json::write_text(json::read_text<T>(text));
    } catch (const json::ReadError& e) {
      return e.what();
    }
  };
  // A missing field is noticed at the closing brace, so the error points there: column 2 of "{}".
  EXPECT_EQ(text_err(UsageTotals{}, "{}"), "missing field `input_tokens` at line 1 column 2");
  // The cost is a floating-point field, so an integer 0 is accepted and written back as 0.0.
  // `cost_unknown_turns` is absent here and stays out of the output.
  EXPECT_EQ(text_err(UsageTotals{}, R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":0,"turns":4})"),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":0.0,"turns":4})");
  // The position is the last character of the refused number: 71 characters come before
  // `"turns":-1`, which takes ten more and ends at column 81.
  EXPECT_EQ(text_err(UsageTotals{}, R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":0,"turns":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 81");
  // A zero that was present is kept, so absent and 0 are different states of this field.
  EXPECT_EQ(text_err(UsageTotals{}, R"({"cost_unknown_turns":0,"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":1.5,"turns":4})"),
            R"({"cost_unknown_turns":0,"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":1.5,"turns":4})");
  EXPECT_EQ(text_err(std::vector<ModelInfo>{}, R"([{"id":"m","label":"M"}])"),
            R"([{"id":"m","label":"M","efforts":[],"default_effort":null,"is_default":false}])");
  // `efforts` may be absent, which reads as an empty list, but an explicit null is refused. Column
  // 60 is the last letter of that null in the second element.
  EXPECT_EQ(text_err(std::vector<ModelInfo>{}, R"([{"id":"m","label":"M"},{"id":"n","label":"N","efforts":null}])"),
            "invalid type: null, expected a sequence at line 1 column 60");
  EXPECT_EQ(text_err(Attention{}, R"({"request_id":"r","kind":"tool","tool_name":"Bash"})"), "missing field `title` at line 1 column 51");
  EXPECT_EQ(text_err(Attention{}, R"({"request_id":"r","kind":"tools","tool_name":"Bash","title":"t"})"),
            "unknown variant `tools`, expected one of `tool`, `plan`, `question` at line 1 column 32");
  // From text, a null for an enumeration fails at its first character, column 26, with a different
  // message from the parsed-value path, which says "expected string or map".
  EXPECT_EQ(text_err(Attention{}, R"({"request_id":"r","kind":null,"tool_name":"Bash","title":"t"})"),
            "expected value at line 1 column 26");
  // Fields are written in declaration order whatever order they came in, and `option_count`
  // appears as 0 although the input lacks it.
  EXPECT_EQ(text_err(Attention{}, R"({"title":"ls -la","digest":"d","command_len":6,"request_id":"r","kind":"tool","tool_name":"Bash"})"),
            R"({"command_len":6,"digest":"d","request_id":"r","kind":"tool","tool_name":"Bash","title":"ls -la","option_count":0})");
  // Three fields are written as null when unset, but `background` is left out when empty. The next
  // case shows that an explicit empty list is dropped in the same way.
  EXPECT_EQ(text_err(LiveState{}, "{}"), R"({"attention":null,"activity":null,"progress":null})");
  EXPECT_EQ(text_err(LiveState{}, R"({"attention":null,"activity":null,"background":[],"progress":[2,5]})"),
            R"({"attention":null,"activity":null,"progress":[2,5]})");
  EXPECT_EQ(text_err(LiveState{}, R"({"background":null})"), "invalid type: null, expected a sequence at line 1 column 18");
  // The unknown key `name` is ignored on reading and so is gone from the output.
  EXPECT_EQ(text_err(std::vector<ImageAttachment>{}, R"([{"media_type":"image/png","data_base64":"AA==","name":"x"}])"),
            R"([{"media_type":"image/png","data_base64":"AA=="}])");
  EXPECT_EQ(text_err(std::vector<ImageAttachment>{}, R"([{"media_type":5,"data_base64":""}])"),
            "invalid type: integer `5`, expected a string at line 1 column 16");
}

TEST(AgentRecords, SummaryInBothForms) {
  AgentSummary s;
  s.id = "0190";
  s.provider = *Provider::parse("my-agent");
  s.title = "T";
  s.cwd = "/w";
  s.mode = AccessMode::Auto;
  s.status = AgentStatus::Idle;
  s.created_at = 1;
  s.updated_at = 2;
  // The four leading empty values are optional counters. They are left out of both written forms
  // below, not written as null.
  s.usage = UsageTotals{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 2, 3, 0.5, 1};
  EXPECT_EQ(json::write_text(s),
            R"({"id":"0190","provider":"my-agent","title":"T","cwd":"/w","model":null,"effort":null,"mode":"auto","status":"idle",)"
            R"("session_ref":null,"preview":null,"last_error":null,"job_id":null,"created_at":1,"updated_at":2,"archived_at":null,)"
            R"("usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":0.5,"turns":1},)"
            R"("attention":null,"activity":null,"progress":null,"queued":[]})");
  // Going through a JSON value sorts the keys at each depth, including those inside `usage`.
  EXPECT_EQ(json::dump(json::to_value(s)),
            R"({"activity":null,"archived_at":null,"attention":null,"created_at":1,"cwd":"/w","effort":null,"id":"0190",)"
            R"("job_id":null,"last_error":null,"mode":"auto","model":null,"preview":null,"progress":null,"provider":"my-agent",)"
            R"("queued":[],"session_ref":null,"status":"idle","title":"T","updated_at":2,)"
            R"("usage":{"cache_read_tokens":3,"cost_usd":0.5,"input_tokens":1,"output_tokens":2,"turns":1}})");
  // The direct sorted writer must give the same bytes as building a value and dumping it. This is
  // checked again below once the optional fields are filled.
  EXPECT_EQ(json::write_sorted_text(s), json::dump(json::to_value(s)));
  s.short_name = "fix";
  s.progress = Progress{2, 5};
  // The last two members are unset and do not appear in the written task, which ends at `status`.
  s.background = {BackgroundTask{"b1", "shell", "d", 5, "sleep 1", "running", std::nullopt, std::nullopt}};
  s.queued = {QueuedMessage{"q1", "hello", 1, 9}};
  std::string t = json::write_text(s);
  // `short_name` sits between the title and the directory when set; the full text above shows that
  // it is omitted when unset.
  EXPECT_NE(t.find(R"("title":"T","short_name":"fix","cwd")"), std::string::npos);
  EXPECT_NE(t.find(R"("progress":[2,5],"queued":[{"id":"q1","text":"hello","image_count":1,"created_at":9}],"background":[{"id":"b1","kind":"shell","description":"d","started_at":5,"command":"sleep 1","status":"running"}]})"),
            std::string::npos);
  EXPECT_EQ(json::write_sorted_text(s), json::dump(json::to_value(s)));
  // Copies are independent: clearing the queue of the copy leaves the one message in the original.
  AgentSummary copy = s;
  copy.queued.clear();
  EXPECT_EQ(s.queued.size(), 1u);

  // Of the three unset values here, two are written as null and one is left out, as the expected
  // text has six keys for seven members.
  ProviderInfo p{Provider::codex(), std::nullopt, true, std::nullopt, "1.0", {}, std::nullopt};
  EXPECT_EQ(json::dump(json::to_value(p)),
            R"({"binary":null,"error":null,"installed":true,"models":[],"provider":"codex","version":"1.0"})");
}

TEST(AgentRecords, PreviewAndActivity) {
  using tw_protocol::timeline::ToolDetail;
  EXPECT_EQ(message_preview("  hello \n\t world  "), "hello world");
  // The bytes E3 80 80 are U+3000, so white space here is Unicode white space, not just ASCII. A
  // text with nothing else gives none, not an empty preview.
  EXPECT_EQ(message_preview(" \n\xE3\x80\x80 "), std::nullopt);
  // The limit is 160 characters, not bytes: 160 times "é" is 320 bytes and passes unchanged. One
  // more character cuts the text to its first 160 and adds an ellipsis, U+2026.
  std::string s160;
  for (int i = 0; i < 160; ++i) s160 += "é";
  EXPECT_EQ(message_preview(s160), s160);
  EXPECT_EQ(message_preview(s160 + "x"), s160 + "\xE2\x80\xA6");
  // A command is shown by its first line, and the carriage return before the line break goes too.
  EXPECT_EQ(activity_of(ToolDetail::Shell{"one\r\ntwo\nthree", {}, {}, {}, {}}), (Activity{"shell", "one"}));
  // The target is cut to 120 characters, and unlike a preview it gets no ellipsis.
  EXPECT_EQ(activity_of(ToolDetail::Shell{std::string(200, 'x'), {}, {}, {}, {}}).target, std::string(120, 'x'));
  EXPECT_EQ(activity_of(ToolDetail::Mcp{"srv", "tool", {}, {}}), (Activity{"mcp", "srv \xC2\xB7 tool"}));
  EXPECT_EQ(activity_of(ToolDetail::Plan{"p"}), (Activity{"plan", ""}));
}
