// Shared-session records: one reader table per record family (input, the
// record written back or the exact error), golden texts of the snapshot and
// of every link message, the share mark inside stored timeline rows, the
// share methods' params, and write -> read -> write over generated records.
#include <gtest/gtest.h>

#include <random>

#include "tw-protocol/src/rpc/records.hpp"
#include "tw-protocol/src/share.hpp"

namespace json = tw_protocol::json;
namespace rpc = tw_protocol::rpc;
namespace tl = tw_protocol::timeline;
using namespace tw_protocol::share;

namespace {

// "ok <the record written back>" or "err <the error without position>",
// read from stored text (repeated keys refused).
template <class T>
std::string rd(std::string_view text) {
  // Reading and writing share one try block, so the result is a single string: either the
  // rewritten record or the refusal. Only ReadError is turned into text; another exception type
  // leaves the function and fails the test that called it.
  try {
    return "ok " + json::write_text(json::read_text<T>(text));
  } catch (const json::ReadError& e) {
    // Leaving the position out keeps the expected messages independent of where in the input the
    // reader stopped, so a row can be reordered or given extra keys without touching its error
    // text.
    return "err " + e.bare();
  }
}

using ReadFn = std::string (*)(std::string_view);

// The record type is hidden behind a plain function pointer: rd<Where> and rd<Grants> have the
// same signature once instantiated, so rows for different records can sit in one vector.
struct ReadCase {
  ReadFn read;
  std::string input;
  // The shorthand fits only an input already in written form, with keys in the writer's order,
  // optional keys present as null and no extra spaces. Other accepted inputs spell out the
  // rewritten text after "ok ".
  std::string want;  // "ok" alone: the input written back unchanged
};

// Runs each row through its own reader and compares whole strings. The checks are EXPECT, so a
// failing row does not hide the ones after it, and the input is printed to tell which row it was.
void run_table(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    // Expands the shorthand before comparing. For the input "here" in quotes, a want of ok becomes
    // ok followed by a space and that same quoted text, which is what rd returns for a clean round
    // trip.
    std::string want = c.want == "ok" ? "ok " + c.input : c.want;
    EXPECT_EQ(c.read(c.input), want) << c.input;
  }
}

// Serves both as input and as expected output, so its key order must stay the order in which
// Grants is written: read, edit, command, git, delete, network, screen. It is also the text that a
// default Grants{} must give.
const std::string kOff =
    R"({"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"})";
// The 25 tag names as the unknown-variant error lists them, in the order of the Wire alternatives.
// Unlike the lists below, it lacks the leading "one of", which the rows using it add themselves. A
// new message kind has to be added here at its place in that order.
const std::string kWireKindList =
    "`join`, `challenge`, `rejected`, `reveal`, `verified`, `offer`, `abort`, `accept`, `opened`, `resume`, "
    "`resumed`, `entry`, `prompt`, `prompt_reply`, `withdraw`, `grants`, `rules`, `repo`, `extend`, "
    "`extend_reply`, `extended`, `log`, `ping`, `pong`, `bye`";
// Shared by rows for a bare ShareEnd and for the bye and abort messages, since the nested reason
// is refused with the same text as the value on its own.
const std::string kEndList =
    "one of `ended`, `expired`, `invite_closed`, `mismatch`, `declined`, `refused`, `link_lost`";
// Compared as part of the exact error text, so a new log event must be added at the position where
// the reader lists it, not simply at the end.
const std::string kEventList =
    "one of `invite_created`, `invite_failed`, `joined`, `mismatch`, `key_changed`, `accepted`, "
    "`rules_changed`, `grants_changed`, `asked`, `allowed`, `denied`, `expired`, `withdrawn`, `blocked`, "
    "`trust_skipped`, `file_read`, `file_changed`, `command_run`, `extended`, `link_lost`, `link_back`, `ended`";
// Level names as they appear in the error for a bad grant. Names match exactly, so `Off` is
// refused in the same way as a word that is no level.
const std::string kLevelList = "one of `off`, `ask`, `allow`";

}  // namespace

// Pins what the readers of the small records accept and the wording of each refusal. Two-name
// enums say "expected `a` or `b`" while longer ones say "expected one of". Numeric rows sit on
// both sides of a limit: 4294967295 is the largest u32 and passes, 4294967296 is refused.
TEST(ShareRead, SnapshotPartsTermsAndRequests) {
  // Leaves out `description` and `deadline` on purpose: the row that reads it expects both back as
  // null, which shows that an absent optional key and an explicit null end up as the same record.
  const std::string req = R"({"request_id":"q","capability":"command","command":"make","state":"waiting"})";
  // Besides objects, the struct readers take arrays by position, which is why an empty array for
  // RepoState fails on its length (0 of 5 elements) and not on its type. Extra object keys are
  // skipped, even with nested values, but a repeated known key is refused.
  run_table({
      // Names are compared exactly.
      {rd<Where>, R"("here")", "ok"},
      {rd<Where>, R"("there")", "ok"},
      {rd<Where>, R"("Here")", "err unknown variant `Here`, expected `here` or `there`"},
      {rd<ShareSide>, R"("guest")", "ok"},
      {rd<ShareSide>, R"("HOST")", "err unknown variant `HOST`, expected `host` or `guest`"},
      {rd<ShareDuration>, R"("eight_hours")", "ok"},
      {rd<ShareDuration>, R"("eight-hours")",
       "err unknown variant `eight-hours`, expected one of `hour`, `eight_hours`, `today`"},
      {rd<ShareEnd>, R"("link_lost")", "ok"},
      {rd<ShareEnd>, R"("timeout")", "err unknown variant `timeout`, expected " + kEndList},
      {rd<ShareEnd>, "1", "err expected value"},
      // ShareAgent: both keys, extra keys skipped.
      {rd<ShareAgent>, R"({"provider":"claude","name":"Claude Code"})", "ok"},
      {rd<ShareAgent>, R"({"name":"n","x":{"deep":[1]},"provider":"codex"})", R"(ok {"provider":"codex","name":"n"})"},
      {rd<ShareAgent>, R"({"provider":"claude"})", "err missing field `name`"},
      {rd<ShareAgent>, R"({"provider":"claude","name":"a","name":"b"})", "err duplicate field `name`"},
      {rd<ShareAgent>, R"({"provider":5,"name":"n"})", "err invalid type: integer `5`, expected a string"},
      {rd<ShareAgent>, R"("claude")", R"(err invalid type: string "claude", expected struct ShareAgent)"},
      // RepoState: only `dirty` is needed; absent keys come back as null.
      {rd<RepoState>, R"({"dirty":false})", R"(ok {"remote":null,"branch":null,"commit":null,"ahead":null,"dirty":false})"},
      {rd<RepoState>, R"({"remote":null,"ahead":null,"dirty":true,"branch":"main"})",
       R"(ok {"remote":null,"branch":"main","commit":null,"ahead":null,"dirty":true})"},
      {rd<RepoState>, R"({"remote":"o","branch":"b","commit":"c","ahead":4294967295,"dirty":true})", "ok"},
      {rd<RepoState>, R"({"ahead":1})", "err missing field `dirty`"},
      {rd<RepoState>, R"({"ahead":-1,"dirty":false})", "err invalid value: integer `-1`, expected u32"},
      {rd<RepoState>, R"({"ahead":4294967296,"dirty":false})", "err invalid value: integer `4294967296`, expected u32"},
      {rd<RepoState>, R"({"dirty":null})", "err invalid type: null, expected a boolean"},
      {rd<RepoState>, R"({"dirty":false,"dirty":true})", "err duplicate field `dirty`"},
      {rd<RepoState>, "[]", "err invalid length 0, expected struct RepoState with 5 elements"},
      {rd<RepoState>, R"(true)", "err invalid type: boolean `true`, expected struct RepoState"},
      // Terms.
      {rd<Grants>, kOff, "ok"},
      {rd<Grants>, R"({"screen":"ask","read":"allow","edit":"off","command":"off","git":"off","delete":"off","network":"off"})",
       R"(ok {"read":"allow","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"ask"})"},
      {rd<Grants>, R"({"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off"})",
       "err missing field `screen`"},
      {rd<Grants>, R"({"read":"off","edit":"off","command":"off","git":"off","network":"off","screen":"off"})",
       "err missing field `delete`"},
      {rd<Grants>, R"({"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off","admin":"allow"})",
       "ok " + kOff},
      {rd<Grants>, R"({"read":"Off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"})",
       "err unknown variant `Off`, expected " + kLevelList},
      {rd<Grants>, R"({"read":"never","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"})",
       "err unknown variant `never`, expected " + kLevelList},
      {rd<Grants>, R"({"read":"off","read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"})",
       "err duplicate field `read`"},
      {rd<Grants>, "null", "err invalid type: null, expected struct Grants"},
      {rd<Level>, R"("ask")", "ok"},
      {rd<Capability>, R"("screen")", "ok"},
      {rd<Capability>, R"("Git")",
       "err unknown variant `Git`, expected one of `read`, `edit`, `command`, `git`, `delete`, `network`, `screen`"},
      {rd<SessionRules>, R"({"version":0,"text":"be kind","updated_at":-5})", "ok"},
      {rd<SessionRules>, R"({"updated_at":1,"text":"t","version":4294967295})",
       R"(ok {"version":4294967295,"text":"t","updated_at":1})"},
      {rd<SessionRules>, R"({"version":-1,"text":"t","updated_at":1})", "err invalid value: integer `-1`, expected u32"},
      {rd<SessionRules>, R"({"version":1,"text":"t","updated_at":"1"})", R"(err invalid type: string "1", expected i64)"},
      {rd<SessionRules>, R"({"text":"t","updated_at":1})", "err missing field `version`"},
      {rd<SessionRules>, "[1]", "err invalid length 1, expected struct SessionRules with 3 elements"},
      {rd<SessionRules>, R"("t")", R"(err invalid type: string "t", expected struct SessionRules)"},
      // Capability requests.
      {rd<ShareRequest>, req,
       R"(ok {"request_id":"q","capability":"command","command":"make","description":null,"state":"waiting","deadline":null})"},
      {rd<ShareRequest>, R"({"request_id":"q","capability":"git","command":"c","description":"d","state":"blocked","deadline":-1,"extra":1})",
       R"(ok {"request_id":"q","capability":"git","command":"c","description":"d","state":"blocked","deadline":-1})"},
      {rd<ShareRequest>, R"({"request_id":"q","capability":"git","command":"c","state":"Waiting"})",
       "err unknown variant `Waiting`, expected one of `queued`, `waiting`, `suspended`, `allowed`, `denied`, "
       "`expired`, `withdrawn`, `blocked`"},
      {rd<ShareRequest>, R"({"request_id":"q","capability":"sudo","command":"c","state":"queued"})",
       "err unknown variant `sudo`, expected one of `read`, `edit`, `command`, `git`, `delete`, `network`, `screen`"},
      {rd<ShareRequest>, R"({"request_id":"q","capability":"git","state":"queued"})", "err missing field `command`"},
      {rd<ShareRequest>, R"({"request_id":"q","request_id":"r","capability":"git","command":"c","state":"queued"})",
       "err duplicate field `request_id`"},
  });
}

// Covers SharedEntry and the tagged union inside it. The `type` tag selects the variant, and the
// remaining keys are then read by that variant's rules, so `asked_by` is needed by a step yet
// skipped on a person.
TEST(ShareRead, RelayedEntries) {
  // A bare key and value without surrounding braces, so it can be spliced between other keys of an
  // object. The rows supply the commas on either side.
  const std::string agent = R"("agent":{"provider":"claude","name":"Claude"})";
  const std::string req = R"({"request_id":"q","capability":"command","command":"make","state":"waiting"})";
  // Wraps a kind in the outer keys, already in written order and with `turn` filled in, so an
  // accepted kind in written form may use the "ok" shorthand. Rows about missing or null outer
  // keys write the whole entry themselves.
  auto entry = [](const std::string& kind) { return R"({"id":"i1","at":5,"turn":"t1","kind":)" + kind + "}"; };
  // The tag may follow the fields it governs: text before type is read correctly and written back
  // with the tag first. A second `type` is refused even when it names another variant, so neither
  // the first nor the last one silently wins.
  run_table({
      {rd<SharedEntry>, entry(R"({"type":"person","text":"hi"})"), "ok"},
      {rd<SharedEntry>, entry(R"({"text":"hi","type":"person"})"), "ok " + entry(R"({"type":"person","text":"hi"})")},
      {rd<SharedEntry>, R"({"kind":{"type":"note","code":"c","text":"t"},"at":-1,"id":"i"})",
       R"(ok {"id":"i","at":-1,"turn":null,"kind":{"type":"note","code":"c","text":"t"}})"},
      {rd<SharedEntry>, R"({"id":"i","at":1,"turn":null,"kind":{"type":"person","text":"x"}})", "ok"},
      {rd<SharedEntry>, R"({"id":"i","at":1.5,"kind":{"type":"person","text":"x"}})",
       "err invalid type: floating point `1.5`, expected i64"},
      {rd<SharedEntry>, R"({"id":"i","at":"1","kind":{"type":"person","text":"x"}})",
       R"(err invalid type: string "1", expected i64)"},
      {rd<SharedEntry>, R"({"id":"i","at":9223372036854775808,"kind":{"type":"person","text":"x"}})",
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {rd<SharedEntry>, R"({"id":"i","kind":{"type":"person","text":"x"}})", "err missing field `at`"},
      {rd<SharedEntry>, R"({"id":"i","at":1})", "err missing field `kind`"},
      // The kind's tag.
      {rd<SharedEntry>, entry(R"({"type":"notice","text":"x"})"),
       "err unknown variant `notice`, expected one of `person`, `agent`, `step`, `request`, `note`"},
      {rd<SharedEntry>, entry(R"({"text":"x"})"), "err missing field `type`"},
      {rd<SharedEntry>, entry(R"({"type":"person","type":"person","text":"x"})"), "err duplicate field `type`"},
      {rd<SharedEntry>, entry(R"({"text":"x","type":"person","type":"note"})"), "err duplicate field `type`"},
      {rd<SharedEntry>, entry(R"({"type":"person","text":"x","text":"y"})"), "err duplicate field `text`"},
      // Keys a variant does not have are skipped.
      {rd<SharedEntry>, entry(R"({"type":"person",)" + agent + R"(,"asked_by":"there","text":"x"})"),
       "ok " + entry(R"({"type":"person","text":"x"})")},
      {rd<SharedKind>, R"({"type":"agent",)" + agent + R"(,"asked_by":"there","text":"done"})", "ok"},
      {rd<SharedKind>, R"({"type":"agent",)" + agent + R"(,"asked_by":"There","text":"done"})",
       "err unknown variant `There`, expected `here` or `there`"},
      {rd<SharedKind>, R"({"type":"agent","agent":{"provider":"claude"},"asked_by":"here","text":"x"})",
       "err missing field `name`"},
      {rd<SharedKind>,
       R"({"type":"step",)" + agent + R"(,"asked_by":"here","tool":"shell","title":"Run","detail":"ls","status":"completed"})",
       "ok"},
      {rd<SharedKind>, R"({"type":"step",)" + agent + R"(,"asked_by":"here","tool":"shell","title":"Run","status":"completed"})",
       "err missing field `detail`"},
      {rd<SharedKind>,
       R"({"type":"step",)" + agent + R"(,"asked_by":"here","tool":"x","title":"t","detail":"d","status":"done"})",
       "err unknown variant `done`, expected one of `running`, `completed`, `failed`, `canceled`"},
      {rd<SharedKind>, R"({"type":"request",)" + agent + R"(,"asked_by":"here","request":)" + req + "}",
       R"(ok {"type":"request",)" + agent +
           R"(,"asked_by":"here","ask_text":null,"request":{"request_id":"q","capability":"command","command":"make","description":null,"state":"waiting","deadline":null}})"},
      {rd<SharedKind>, R"({"type":"request",)" + agent + R"(,"asked_by":"here","ask_text":"p"})",
       "err missing field `request`"},
      {rd<SharedKind>, R"({"type":"note","code":"c"})", "err missing field `text`"},
      {rd<SharedKind>, R"(["person","x"])", "err invalid type: sequence, expected internally tagged enum SharedKind"},
  });
}

// Log entries are accepted in two shapes, an object or an array of nine values in field order, and
// are written back as an object either way.
TEST(ShareRead, LogRecords) {
  // These fillers only give the fields realistic lengths. The reader does not check length or
  // content here: a later row is accepted with `p`, `h` and `g` in place of prev, hash and sig.
  const std::string hash(64, 'a');
  const std::string sig(128, 'b');
  // Keys stand in written order, so this text is its own expected output. It is used again below
  // inside a page, where it has to reappear byte for byte.
  const std::string line = R"({"session_id":"s","seq":3,"at":-7,"on":"there","event":"joined","detail":"","prev":"",)"
                           R"("hash":")" + hash + R"(","sig":")" + sig + R"("})";
  // Holds the same nine values as `line`, without names. The rows below vary its length: a tenth
  // element is one too many, and eight elements leave the last one, sig, without a value.
  const std::string array = R"(["s",3,-7,"there","joined","","",")" + hash + R"(",")" + sig + R"("])";
  // The integer rows separate two ranges: `seq` is unsigned and takes 18446744073709551615 but not
  // -1, while `at` is signed and takes -7. Event names match to the last character, so `joined`
  // with a trailing space is refused.
  run_table({
      {rd<ShareLogEntry>, line, "ok"},
      {rd<ShareLogEntry>, array, "ok " + line},
      {rd<ShareLogEntry>, R"(["s",3,-7,"there","joined","","",")" + hash + R"(",")" + sig + R"(",1])",
       "err invalid length 10, expected fewer elements in array"},
      {rd<ShareLogEntry>, R"(["s",3,-7,"there","joined","","",")" + hash + R"("])",
       "err invalid length 8, expected struct ShareLogEntry with 9 elements"},
      {rd<ShareLogEntry>, R"({"session_id":"s","seq":18446744073709551615,"at":1,"on":"here","event":"ended","detail":"refused","prev":"p","hash":"h","sig":"g","x":[]})",
       R"(ok {"session_id":"s","seq":18446744073709551615,"at":1,"on":"here","event":"ended","detail":"refused","prev":"p","hash":"h","sig":"g"})"},
      {rd<ShareLogEntry>, R"({"session_id":"s","seq":1,"at":1,"on":"here","event":"joined","detail":"","prev":"","hash":"h"})",
       "err missing field `sig`"},
      {rd<ShareLogEntry>, R"({"session_id":"s","seq":-1,"at":1,"on":"here","event":"joined","detail":"","prev":"","hash":"h","sig":"g"})",
       "err invalid value: integer `-1`, expected u64"},
      {rd<ShareLogEntry>, R"({"session_id":"s","seq":1,"at":1,"on":"Here","event":"joined","detail":"","prev":"","hash":"h","sig":"g"})",
       "err unknown variant `Here`, expected `here` or `there`"},
      {rd<ShareLogEntry>, R"({"session_id":"s","seq":1,"at":1,"on":"here","event":"Joined","detail":"","prev":"","hash":"h","sig":"g"})",
       "err unknown variant `Joined`, expected " + kEventList},
      {rd<ShareLogEntry>, R"({"session_id":"s","seq":1,"at":1,"on":"here","event":"joined ","detail":"","prev":"","hash":"h","sig":"g"})",
       "err unknown variant `joined `, expected " + kEventList},
      {rd<ShareLogEntry>, R"({"session_id":"s","seq":1,"seq":2,"at":1,"on":"here","event":"joined","detail":"","prev":"","hash":"h","sig":"g"})",
       "err duplicate field `seq`"},
      {rd<LogFilter>, R"("blocked")", "ok"},
      {rd<LogFilter>, R"("none")", "err unknown variant `none`, expected one of `all`, `there`, `blocked`"},
  });
  // A page with no entries still writes its three keys, and `intact` starts out true, so a default
  // page does not report a broken log.
  ShareLogPage empty;
  EXPECT_EQ(json::write_text(empty), R"({"entries":[],"has_older":false,"intact":true})");
  // Both flags are the opposite of their defaults, so a writer that ignored them or swapped them
  // would give a different text than the one expected below.
  ShareLogPage page{{json::read_text<ShareLogEntry>(line)}, true, false};
  EXPECT_EQ(json::write_text(page), R"({"entries":[)" + line + R"(],"has_older":true,"intact":false})");
  EXPECT_EQ(parse_log_event("key_changed"), LogEvent::KeyChanged);
  // An unknown name gives an empty optional here, not an exception, unlike the JSON reader that
  // refuses such a name with ReadError.
  EXPECT_EQ(parse_log_event("unknown"), std::nullopt);
  EXPECT_EQ(to_string(LogEvent::Ended), "ended");
}

// Checks how link messages are read: the tag `t` is looked for wherever it stands, then the fields
// are read by the rules of the chosen kind. Accepted messages are compared in rewritten form,
// which puts the tag first, drops unknown keys and fills absent optional ones.
TEST(ShareWire, ReadTable) {
  // A log entry in written form. It is the expected output for two rows, one that carries the
  // entry as an object and one that carries it as a nine-element array.
  const std::string line = R"({"session_id":"s","seq":1,"at":2,"on":"here","event":"link_back","detail":"","prev":"","hash":"h","sig":"g"})";
  // Does for whole messages what rd does for single records. It goes through read_wire and
  // write_wire, the entry points for link messages, so their handling of the tag is tested along
  // with the fields.
  auto rw = [](std::string_view text) -> std::string {
    try {
      return "ok " + write_wire(read_wire(text));
    } catch (const json::ReadError& e) {
      return "err " + e.bare();
    }
  };
  // Rows come in pairs around a rule. For pong, 18446744073709551615 still fits a u64, but one
  // more no longer fits an integer at all and is reported as a floating point number. For
  // `remembered`, an absent key means false in reveal, an explicit null is refused, and challenge
  // requires the key.
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"t":"verified"})", R"(ok {"t":"verified"})"},
      {R"({"x":1,"t":"verified","y":{"z":[1,2]}})", R"(ok {"t":"verified"})"},
      {R"({"n":7,"t":"ping"})", R"(ok {"t":"ping","n":7})"},
      {R"({"t":"ping","n":7,"t":"ping"})", "err duplicate field `t`"},
      {R"({"n":7,"t":"ping","t":"ping"})", "err duplicate field `t`"},
      {R"({"t":"ping","n":7,"n":8})", "err duplicate field `n`"},
      {R"({"n":7})", "err missing field `t`"},
      {R"({})", "err missing field `t`"},
      {R"({"t":"Join"})", "err unknown variant `Join`, expected one of " + kWireKindList},
      {R"({"t":"PING","n":1})", "err unknown variant `PING`, expected one of " + kWireKindList},
      {R"({"t":7})", "err invalid type: integer `7`, expected variant identifier"},
      {R"(["ping",1])", "err invalid type: sequence, expected internally tagged enum Wire"},
      {R"("ping")", R"(err invalid type: string "ping", expected internally tagged enum Wire)"},
      {R"({"t":"ping"})", "err missing field `n`"},
      {R"({"t":"ping","n":18446744073709551615})", R"(ok {"t":"ping","n":18446744073709551615})"},
      {R"({"t":"pong","n":18446744073709551615})", R"(ok {"t":"pong","n":18446744073709551615})"},
      {R"({"t":"pong","n":18446744073709551616})", "err invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"t":"pong","n":-1})", "err invalid value: integer `-1`, expected u64"},
      // join: protocol is a u32.
      {R"({"t":"join","protocol":4294967295,"code":"ABCD2345","name":"n","commit":"c","session_key":"k","session_sig":"s"})",
       R"(ok {"t":"join","protocol":4294967295,"code":"ABCD2345","name":"n","commit":"c","session_key":"k","session_sig":"s"})"},
      {R"({"t":"join","protocol":4294967296,"code":"c","name":"n","commit":"c","session_key":"k","session_sig":"s"})",
       "err invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"join","protocol":-1,"code":"c","name":"n","commit":"c","session_key":"k","session_sig":"s"})",
       "err invalid value: integer `-1`, expected u32"},
      {R"({"t":"join","protocol":1,"code":"c","name":"n","commit":"c","session_key":"k"})", "err missing field `session_sig`"},
      // remembered: optional in reveal, required in challenge.
      {R"({"t":"reveal","nonce":"n"})", R"(ok {"t":"reveal","nonce":"n","remembered":false})"},
      {R"({"remembered":true,"nonce":"n","t":"reveal"})", R"(ok {"t":"reveal","nonce":"n","remembered":true})"},
      {R"({"t":"reveal","nonce":"n","remembered":null})", "err invalid type: null, expected a boolean"},
      {R"({"t":"challenge","session_id":"s","nonce":"n","name":"h","session_key":"k","session_sig":"g"})",
       "err missing field `remembered`"},
      // agent and reason: absent or null mean none and are written null.
      {R"({"t":"offer","rules":{"version":1,"text":"r","updated_at":2},"grants":)" + kOff +
           R"(,"folder":"p","ends_at":9,"duration":"today"})",
       R"(ok {"t":"offer","rules":{"version":1,"text":"r","updated_at":2},"grants":)" + kOff +
           R"(,"folder":"p","ends_at":9,"duration":"today","agent":null})"},
      {R"({"t":"offer","agent":null,"rules":{"version":1,"text":"r","updated_at":2},"grants":)" + kOff +
           R"(,"folder":"p","ends_at":9,"duration":"today"})",
       R"(ok {"t":"offer","rules":{"version":1,"text":"r","updated_at":2},"grants":)" + kOff +
           R"(,"folder":"p","ends_at":9,"duration":"today","agent":null})"},
      {R"({"t":"offer","rules":{"version":1,"text":"r","updated_at":2},"grants":)" + kOff +
           R"(,"folder":"p","ends_at":9,"duration":"day"})",
       "err unknown variant `day`, expected one of `hour`, `eight_hours`, `today`"},
      {R"({"t":"accept","rules_version":1,"grants":)" + kOff + R"(,"sig":"s"})",
       R"(ok {"t":"accept","rules_version":1,"grants":)" + kOff + R"(,"agent":null,"sig":"s"})"},
      {R"({"t":"accept","rules_version":1,"grants":{"read":"off"},"sig":"s"})", "err missing field `edit`"},
      {R"({"t":"prompt_reply","id":"p","accepted":false})", R"(ok {"t":"prompt_reply","id":"p","accepted":false,"reason":null})"},
      {R"({"t":"prompt_reply","id":"p","accepted":false,"reason":null})",
       R"(ok {"t":"prompt_reply","id":"p","accepted":false,"reason":null})"},
      {R"({"t":"prompt_reply","id":"p","accepted":true,"reason":"busy"})",
       R"(ok {"t":"prompt_reply","id":"p","accepted":true,"reason":"busy"})"},
      // Closed sets.
      {R"({"t":"bye","reason":"refused"})", R"(ok {"t":"bye","reason":"refused"})"},
      {R"({"t":"bye","reason":"gone"})", "err unknown variant `gone`, expected " + kEndList},
      {R"({"t":"abort","reason":"Declined"})", "err unknown variant `Declined`, expected " + kEndList},
      {R"({"t":"rejected","reason":"rate_limited"})", R"(ok {"t":"rejected","reason":"rate_limited"})"},
      {R"({"t":"rejected","reason":"BadCode"})",
       "err unknown variant `BadCode`, expected one of `bad_code`, `rate_limited`, `blocked`, `busy`, `incompatible`"},
      // Nested records are read by their own rules, repeated keys refused at depth.
      {R"({"t":"entry","entry":{"id":"i","at":1,"kind":{"type":"person","text":"x","text":"y"}}})",
       "err duplicate field `text`"},
      {R"({"entry":{"id":"i","at":1,"kind":{"text":"x","type":"person"}},"t":"entry"})",
       R"(ok {"t":"entry","entry":{"id":"i","at":1,"turn":null,"kind":{"type":"person","text":"x"}}})"},
      {R"({"t":"log","entry":)" + line + "}", R"(ok {"t":"log","entry":)" + line + "}"},
      {R"({"t":"log","entry":["s",1,2,"here","link_back","","","h","g"]})", R"(ok {"t":"log","entry":)" + line + "}"},
      {R"({"t":"repo","repo":{"dirty":true}})",
       R"(ok {"t":"repo","repo":{"remote":null,"branch":null,"commit":null,"ahead":null,"dirty":true}})"},
      {R"({"t":"extend","id":"e","minutes":30,"prior_end":-1})", R"(ok {"t":"extend","id":"e","minutes":30,"prior_end":-1})"},
      {R"({"t":"extended","id":"e","ends_at":1.0})", "err invalid type: floating point `1.0`, expected i64"},
      {R"({"t":"resume","session_id":"s","at":1,"sig":"g"} x)", "err trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(rw(c.input), c.want) << c.input;
  // display_name gives the enumerator's spelling, while the JSON form of the same value is in
  // snake case, as the bad_code check below shows. The two must not be interchanged: the reader
  // refuses `BadCode`.
  EXPECT_EQ(display_name(WireReject::RateLimited), "RateLimited");
  EXPECT_EQ(display_name(WireReject::Incompatible), "Incompatible");
  EXPECT_EQ(json::write_text(WireReject::BadCode), R"("bad_code")");
  EXPECT_EQ(json::read_text<WireReject>(R"("busy")"), WireReject::Busy);
}

// Holds one sample per message kind, in the order of the variant's alternatives, and checks the
// text both ways. The samples are built by position, so reordering the fields of a message struct
// changes what these rows mean.
TEST(ShareWire, EveryKindWritesTagFirstAndKeysInOrder) {
  const SessionRules rules{2, "kibar olun", 1700000000000};
  // Starts with each capability off; only `screen` is raised. The offer and grants messages
  // therefore carry a text that differs from kOff in its last key, which would expose a writer
  // that always sent the defaults.
  Grants ask;
  ask.screen = Level::Ask;
  const std::string g = R"({"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"ask"})";
  const ShareAgent agent{"claude", "Claude Code"};
  // Initialised by position: session_id, seq 4, at 5, on, event, detail, prev, hash, sig. The
  // empty `prev` must still be written, as an empty string and not as null.
  const ShareLogEntry entry{"s", 4, 5, Where::There, LogEvent::Extended, "30", "", "h", "g"};
  struct Case {
    Wire m;
    std::string want;
  } cases[] = {
      {wire::Join{1, "ABCD2345", "mac", "c0", "k0", "s0"},
       R"({"t":"join","protocol":1,"code":"ABCD2345","name":"mac","commit":"c0","session_key":"k0","session_sig":"s0"})"},
      {wire::Challenge{"sid", "n0", "host", "k1", "s1", true},
       R"({"t":"challenge","session_id":"sid","nonce":"n0","name":"host","session_key":"k1","session_sig":"s1","remembered":true})"},
      {wire::Rejected{WireReject::Incompatible}, R"({"t":"rejected","reason":"incompatible"})"},
      {wire::Reveal{"n1", false}, R"({"t":"reveal","nonce":"n1","remembered":false})"},
      {wire::Verified{}, R"({"t":"verified"})"},
      {wire::Offer{rules, ask, "proj", 9, ShareDuration::EightHours, agent},
       R"({"t":"offer","rules":{"version":2,"text":"kibar olun","updated_at":1700000000000},"grants":)" + g +
           R"(,"folder":"proj","ends_at":9,"duration":"eight_hours","agent":{"provider":"claude","name":"Claude Code"}})"},
      {wire::Abort{ShareEnd::InviteClosed}, R"({"t":"abort","reason":"invite_closed"})"},
      {wire::Accept{2, Grants{}, std::nullopt, "sg"},
       R"({"t":"accept","rules_version":2,"grants":)" + kOff + R"(,"agent":null,"sig":"sg"})"},
      {wire::Opened{1, 2, "sg"}, R"({"t":"opened","started_at":1,"ends_at":2,"sig":"sg"})"},
      {wire::Resume{"sid", -3, "sg"}, R"({"t":"resume","session_id":"sid","at":-3,"sig":"sg"})"},
      {wire::Resumed{4, "sg"}, R"({"t":"resumed","at":4,"sig":"sg"})"},
      {wire::Entry{SharedEntry{"i", 7, std::nullopt, KindNote{"c", "t"}}},
       R"({"t":"entry","entry":{"id":"i","at":7,"turn":null,"kind":{"type":"note","code":"c","text":"t"}}})"},
      {wire::Prompt{"p", "merhaba"}, R"({"t":"prompt","id":"p","text":"merhaba"})"},
      {wire::PromptReply{"p", true, std::nullopt}, R"({"t":"prompt_reply","id":"p","accepted":true,"reason":null})"},
      {wire::Withdraw{"q"}, R"({"t":"withdraw","request_id":"q"})"},
      {wire::GrantsChange{ask}, R"({"t":"grants","grants":)" + g + "}"},
      {wire::RulesChange{rules}, R"({"t":"rules","rules":{"version":2,"text":"kibar olun","updated_at":1700000000000}})"},
      {wire::Repo{RepoState{"origin", "main", "abc", 0, false}},
       R"({"t":"repo","repo":{"remote":"origin","branch":"main","commit":"abc","ahead":0,"dirty":false}})"},
      {wire::Extend{"e", 15, 100}, R"({"t":"extend","id":"e","minutes":15,"prior_end":100})"},
      {wire::ExtendReply{"e", false}, R"({"t":"extend_reply","id":"e","accept":false})"},
      {wire::Extended{"e", 200}, R"({"t":"extended","id":"e","ends_at":200})"},
      {wire::Log{entry},
       R"({"t":"log","entry":{"session_id":"s","seq":4,"at":5,"on":"there","event":"extended","detail":"30","prev":"","hash":"h","sig":"g"}})"},
      {wire::Ping{0}, R"({"t":"ping","n":0})"},
      {wire::Pong{18446744073709551615ull}, R"({"t":"pong","n":18446744073709551615})"},
      {wire::Bye{ShareEnd::Ended}, R"({"t":"bye","reason":"ended"})"},
  };
  // A kind added to the variant without a row here stops the build, so no message can go without a
  // golden text.
  static_assert(std::size(cases) == std::variant_size_v<Wire::Variant>);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Together with the size check above, this shows that each kind has exactly one row: equal
    // counts alone would still allow one kind twice and another not at all.
    EXPECT_EQ(c.m.value.index(), i) << "cases follow the kinds' order";
    EXPECT_EQ(write_wire(c.m), c.want);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with the tag. For a Ping the prefix is the opening brace, the key `t` and
    // the value ping; kind() must agree with the written name.
    EXPECT_EQ(c.want.rfind(R"({"t":")" + std::string(c.m.kind()) + "\"", 0), 0u) << c.want;
    // Reads the golden text, not the text just written, so the reader is held to the fixed format
    // on its own and must rebuild a value equal to the sample.
    EXPECT_EQ(read_wire(c.want), c.m) << c.want;
  }
}

namespace {

// Sets only the fields a new host session needs and leaves the rest at their defaults. The golden
// text below thus also pins those defaults: empty folders, duration `hour`, a link that is not
// connected, and null for the parts not there yet.
ShareState new_snapshot() {
  ShareState s;
  s.session_id = "0190c0de-7e57-7000-8000-000000000001";
  s.side = ShareSide::Host;
  s.stage = ShareStage::Inviting;
  s.computer_name = "atolye";
  s.rules = SessionRules{1, "r", 1000};
  return s;
}

}  // namespace

// A snapshot has two text forms. write_state_text keeps the declared key order, while the
// json::Value form sorts the keys by name at each level. Both carry the same 26 keys, with null
// for an absent part.
TEST(ShareSnapshot, GoldenTextAndValueForms) {
  const std::string off = kOff;
  ShareState s = new_snapshot();
  // Adding, renaming or moving a snapshot field changes this text, the sorted text further down
  // and the two key counts, so these have to be updated together.
  const std::string text =
      R"({"session_id":"0190c0de-7e57-7000-8000-000000000001","side":"host","stage":"inviting","agent_id":null,)"
      R"("computer_name":"atolye","folder":"","host_folder":"","invite":null,"peer":null,"sas":null,"key_change":null,)"
      R"("rules":{"version":1,"text":"r","updated_at":1000},"here":)" + off + R"(,"there":)" + off +
      R"(,"duration":"hour","started_at":null,"ends_at":null,)"
      R"("link":{"connected":false,"path":null,"latency_ms":null,"down_since":null},"extension":null,)"
      R"("agent_here":null,"agent_there":null,"repo_here":null,"repo_there":null,"protections":null,)"
      R"("ended":null,"ended_by":null})";
  EXPECT_EQ(write_state_text(s), text);
  json::Value v = json::to_value(s);
  // Stops the test on a mismatch, because the next two lines dereference the first and the last
  // element and need a value that is not empty. Parts that are absent count too, since they are
  // present as null.
  ASSERT_EQ(v.size(), 26u);
  EXPECT_EQ(v.begin().key(), "agent_here");
  EXPECT_EQ((--v.end()).key(), "there");
  // The sorted text can be written straight from the struct or by dumping the value form. Both
  // routes must give the same bytes, and the literal below then fixes what those bytes are.
  EXPECT_EQ(json::dump(v), json::write_sorted_text(s));
  EXPECT_EQ(json::dump(v),
            R"({"agent_here":null,"agent_id":null,"agent_there":null,"computer_name":"atolye","duration":"hour",)"
            R"("ended":null,"ended_by":null,"ends_at":null,"extension":null,"folder":"","here":{"command":"off",)"
            R"("delete":"off","edit":"off","git":"off","network":"off","read":"off","screen":"off"},"host_folder":"",)"
            R"("invite":null,"key_change":null,"link":{"connected":false,"down_since":null,"latency_ms":null,"path":null},)"
            R"("peer":null,"protections":null,"repo_here":null,"repo_there":null,"rules":{"text":"r","updated_at":1000,)"
            R"("version":1},"sas":null,"session_id":"0190c0de-7e57-7000-8000-000000000001","side":"host",)"
            R"("stage":"inviting","started_at":null,"there":{"command":"off","delete":"off","edit":"off","git":"off",)"
            R"("network":"off","read":"off","screen":"off"}})");

  // Every part filled: an ended guest session.
  ShareState f = s;
  // From here on the copy gets values unlike the defaults, so a field that is written wrongly or
  // left out shows up. `agent_here` and `repo_here` stay null to check that each side of those
  // pairs is written independently.
  f.side = ShareSide::Guest;
  f.stage = ShareStage::Ended;
  // Gives `share-` followed by the session id, which the first expected fragment below spells out
  // in full.
  f.agent_id = "share-" + f.session_id;
  f.host_folder = "proj";
  f.invite = ShareInviteInfo{"tarnwell://share/X", "ABCD-2345", 300000, "<svg/>"};
  f.peer = SharePeer{std::string(64, 'f'), "FFFF FFFF \xE2\x80\xA6 FFFF", "", "host", false, false, false, 0, 5, std::nullopt};
  f.sas = "1234 5678 9012";
  f.key_change = KeyChange{"eski", "AAAA AAAA \xE2\x80\xA6 AAAA", "BBBB BBBB \xE2\x80\xA6 BBBB", std::nullopt};
  f.duration = ShareDuration::Today;
  f.started_at = 10;
  f.ends_at = 20;
  // Fields by position are connected, path, latency_ms and down_since. An empty latency beside a
  // known path is allowed and is written as null; the key does not disappear.
  f.link = ShareLink{false, LinkPath::Relay, std::nullopt, 15};
  f.extension = ShareExtension{"x1", 30, Where::There, 12};
  f.agent_there = ShareAgent{"codex", "Codex"};
  f.repo_there = RepoState{std::nullopt, "main", std::nullopt, 2, true};
  // The two values come out as `trust_rules_suspended` 3 and `mode_before` ask, so the access mode
  // from the agent records is written by name here and not as a number.
  f.protections = Protections{3, tw_protocol::agent::AccessMode::Ask};
  f.ended = ShareEnd::LinkLost;
  f.ended_by = Where::There;
  std::string ft = write_state_text(f);
  // Each fragment spans several neighbouring keys, so finding it proves their order as well as
  // their values. Searching for pieces instead of one long text makes a failure point to the part
  // that changed.
  for (const char* part :
       {R"("side":"guest","stage":"ended","agent_id":"share-0190c0de-7e57-7000-8000-000000000001")",
        R"("host_folder":"proj","invite":{"uri":"tarnwell://share/X","code":"ABCD-2345","expires_at":300000,"qr_svg":"<svg/>"})",
        R"("peer":{"key":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","fingerprint":"FFFF FFFF … FFFF","nickname":"","claimed_name":"host","known":false,"remembered":false,"blocked":false,"sessions":0,"first_seen":5,"last_session":null})",
        R"("sas":"1234 5678 9012","key_change":{"nickname":"eski","known_fingerprint":"AAAA AAAA … AAAA","new_fingerprint":"BBBB BBBB … BBBB","last_session":null})",
        R"("duration":"today","started_at":10,"ends_at":20,"link":{"connected":false,"path":"relay","latency_ms":null,"down_since":15})",
        R"("extension":{"id":"x1","minutes":30,"asked_by":"there","asked_at":12},"agent_here":null,"agent_there":{"provider":"codex","name":"Codex"})",
        R"("repo_here":null,"repo_there":{"remote":null,"branch":"main","commit":null,"ahead":2,"dirty":true})",
        R"("protections":{"trust_rules_suspended":3,"mode_before":"ask"},"ended":"link_lost","ended_by":"there"})"})
    EXPECT_NE(ft.find(part), std::string::npos) << part << "\n" << ft;
  // Filling parts in does not alter the number of keys: what was null before is replaced in place.
  EXPECT_EQ(json::to_value(f).size(), 26u);

  // The event carries the compact text; null once the session is dismissed.
  EXPECT_EQ(rpc::write_event(share_changed(&s)), R"({"type":"share_changed","share":)" + text + "}");
  // A null pointer means that there is no session any more. The event still carries the `share`
  // key with an explicit null, so a receiver can tell a dismissal from a missing field.
  EXPECT_EQ(rpc::write_event(share_changed(nullptr)), R"({"type":"share_changed","share":null})");
  // A copy shares nothing with its source.
  ShareState copy = f;
  // Changes the source after the copy was made, once by assignment and once by clearing. If the
  // copied peer or invite were only shared, the two checks below would see `changed` and an empty
  // uri.
  f.peer->nickname = "changed";
  f.invite->uri.clear();
  EXPECT_EQ(copy.peer->nickname, "");
  EXPECT_EQ(copy.invite->uri, "tarnwell://share/X");
}

TEST(ShareSnapshot, KnownComputersAndTerms) {
  // Fields by position are key, fingerprint, nickname, claimed name, three flags, session count,
  // first_seen 7 and last_session. An empty nickname is written as an empty string, while a
  // missing last session is written as null.
  SharePeer met{std::string(64, 'a'), "AAAA AAAA \xE2\x80\xA6 AAAA", "", "laptop", false, false, false, 0, 7, std::nullopt};
  EXPECT_EQ(json::write_text(met),
            R"({"key":")" + std::string(64, 'a') +
                R"(","fingerprint":"AAAA AAAA … AAAA","nickname":"","claimed_name":"laptop","known":false,"remembered":false,"blocked":false,"sessions":0,"first_seen":7,"last_session":null})");
  // The counterpart to the null case in the full snapshot above: a last session that is known is
  // written as the plain number 99.
  KeyChange kc{"ofis", "A", "B", 99};
  EXPECT_EQ(json::write_text(kc), R"({"nickname":"ofis","known_fingerprint":"A","new_fingerprint":"B","last_session":99})");
  // Capability numbers and level bytes are fixed.
  Grants g;
  g.read = Level::Allow;
  // The trailing underscore is there because `delete` is a C++ keyword; in the JSON text the key
  // is plain `delete`.
  g.delete_ = Level::Ask;
  g.screen = Level::Allow;
  // One byte per capability in written order. Allow on read gives 2 at index 0, ask on delete
  // gives 1 at index 4 and allow on screen gives 2 at index 6, with zeros elsewhere. Reordering
  // the capabilities or the levels would change these bytes.
  EXPECT_EQ(g.bytes(), (std::array<uint8_t, 7>{2, 0, 0, 0, 1, 0, 2}));
  // Access by capability must reach the same storage as the named member, since `delete_` was set
  // by name just above.
  EXPECT_EQ(g.at(Capability::Delete), Level::Ask);
  EXPECT_FALSE(g.all_off());
  EXPECT_TRUE(Grants{}.all_off());
  EXPECT_EQ(json::write_text(Grants{}), kOff);
  // Raises one capability at a time, which ties three things together for each index: the
  // enumerator's number, its place in bytes() and the key it is written under. The cast relies on
  // the enumerators running from 0 to kCapabilityCount - 1 without gaps.
  for (size_t i = 0; i < kCapabilityCount; ++i) {
    Grants one;
    one.at(Capability(i)) = Level::Allow;
    EXPECT_EQ(one.bytes()[i], 2) << i;
    // Compares the offset of the raised key with its offset in the all-off text. The keys before
    // it are still off, so the offsets must agree: `edit` starts at 14 in both, after the brace
    // and the 13 characters of the read entry with its comma. A level written under another key
    // would move the match.
    EXPECT_EQ(json::write_text(one).find(std::string("\"") + std::string(to_string(Capability(i))) + "\":\"allow\""),
              json::write_text(Grants{}).find(std::string("\"") + std::string(to_string(Capability(i))) + "\":"))
        << i;
  }
  // Fixed because bytes() stores these numbers directly. Off must stay 0 for a zero byte to mean
  // no permission, as in the byte array checked above.
  EXPECT_EQ(static_cast<int>(Level::Off), 0);
  EXPECT_EQ(static_cast<int>(Level::Ask), 1);
  EXPECT_EQ(static_cast<int>(Level::Allow), 2);
  EXPECT_EQ(reversed(Where::Here), Where::There);
  EXPECT_EQ(parse_share_end("link_lost"), ShareEnd::LinkLost);
  // The plain parsers are as strict about case as the JSON readers, but answer with an empty
  // optional in place of an exception.
  EXPECT_EQ(parse_share_duration("Today"), std::nullopt);
  EXPECT_EQ(parse_share_side("guest"), ShareSide::Guest);
}

// The mark is an optional part of a stored row and follows another rule than the snapshot: its
// absent keys are left out, not written as null. Rows without a mark therefore come back
// unchanged, with no `share` key added.
TEST(ShareMarkRows, StoredTimelineRows) {
  // Deliberately lacks the closing brace, so that each row can append a `share` key or close the
  // object at once. It is in written order, which lets it serve as the start of the expected
  // output too.
  const std::string head = R"({"id":"i1","agent_id":"share-s","seq":1,"pos":1,"turn_id":null,"created_at":1,"updated_at":2,"kind":{"type":"assistant_message","text":"ok","streaming":false})";
  // Goes through read_item and write_item, so the mark is tested as part of a whole timeline row.
  // A mark that cannot be read makes the entire item fail; it is not dropped with the rest kept.
  auto row = [](const std::string& text) -> std::string {
    try {
      return "ok " + tl::write_item(tl::read_item(text));
    } catch (const json::ReadError& e) {
      return "err " + e.bare();
    }
  };
  // The null description is kept in the output: leaving out empty keys applies to the mark's own
  // fields, not to those of the request nested in it.
  const std::string req = R"({"request_id":"q","capability":"edit","command":"vim a","description":null,"state":"expired","deadline":44})";
  struct Case {
    std::string input, want;
  } cases[] = {
      // No key, or null: no mark, and none written.
      {head + "}", "ok " + head + "}"},
      {head + R"(,"share":null})", "ok " + head + "}"},
      // A mark with `on` alone writes exactly one key.
      {head + R"(,"share":{"on":"there"}})", "ok " + head + R"(,"share":{"on":"there"}})"},
      {head + R"(,"share":{"on":"here","asked_by":null,"agent":null,"ask_text":null,"request":null}})",
       "ok " + head + R"(,"share":{"on":"here"}})"},
      {head + R"(,"share":{"request":)" + req + R"(,"ask_text":"fix it","agent":{"name":"Claude","provider":"claude"},"asked_by":"there","on":"there","x":1}})",
       "ok " + head + R"(,"share":{"on":"there","asked_by":"there","agent":{"provider":"claude","name":"Claude"},"ask_text":"fix it","request":)" +
           req + "}}"},
      // A bad mark refuses the whole item.
      {head + R"(,"share":{"on":"Here"}})", "err unknown variant `Here`, expected `here` or `there`"},
      {head + R"(,"share":{"asked_by":"here"}})", "err missing field `on`"},
      {head + R"(,"share":{"on":"here","on":"there"}})", "err duplicate field `on`"},
      {head + R"(,"share":{"on":"here","agent":{"provider":"claude"}}})", "err missing field `name`"},
      {head + R"(,"share":{"on":"here","request":{"request_id":"q"}}})", "err missing field `capability`"},
      {head + R"(,"share":"here"})", R"(err invalid type: string "here", expected struct ShareMark)"},
  };
  for (const auto& c : cases) EXPECT_EQ(row(c.input), c.want) << c.input;
  // The value form (timeline pages) leaves the same keys out.
  auto item = tl::read_item(head + R"(,"share":{"on":"there","ask_text":"a"}})");
  // The value form sorts its keys, so `ask_text` comes before `on` although the text form writes
  // `on` first. The unset asked_by, agent and request must be missing here as well, not null.
  EXPECT_EQ(json::to_value(item)["share"].dump(), R"({"ask_text":"a","on":"there"})");
  EXPECT_FALSE(json::to_value(tl::read_item(head + "}")).contains("share"));
}

// Feeds method names and params through the same lookup and decoding by name that a call needs,
// and compares the decoded struct written back as JSON. Absent optional params thus show their
// defaults, such as `minutes` 0 and `accept` null for an empty share.extend.
TEST(ShareParams, ReadTable) {
  // The `parsed` flag picks the form in which the params are handed over, raw text or a
  // json::Value. Refusals come back as text with the "invalid params" prefix that RpcFailure
  // carries.
  auto decode = [](std::string_view method, std::string_view params, bool parsed) -> std::string {
    auto m = rpc::find_method(method);
    // Returned as ordinary text, so a misspelt or unregistered method name fails the comparison
    // with a readable message and never reaches the dereference below.
    if (!m) return "no such method";
    try {
      // Calls the lambda with a type_identity naming the params struct that belongs to the method,
      // so P is deduced from a name known only at run time. One decoder can then serve every row
      // without a table of types in the test.
      return rpc::with_params_type(*m, [&]<class P>(std::type_identity<P>) {
        // Both branches must give the same P. The raw branch makes its own string from the view,
        // and the other branch parses first, which is where a repeated key is reduced to its last
        // value; the raw route has to match that.
        P p = parsed ? rpc::decode_params<P>(json::parse(params)) : rpc::decode_params<P>(json::RawText{std::string(params)});
        return "ok " + json::write_text(p);
      });
    } catch (const rpc::RpcFailure& f) {
      // Checked on each refusal, so a row can pass only when its message and its error code are
      // both right. The code is not part of the returned text.
      EXPECT_EQ(f.error().code, rpc::ErrorCode::BadRequest);
      return "err " + f.error().message;
    }
  };
  const std::string off = kOff;
  // Common result of three rows: `rules` absent, `rules` null, and a positional array of three
  // elements. They must be indistinguishable after decoding.
  const std::string invite_ok = R"(ok {"agent_id":"a","grants":)" + off + R"(,"duration":"hour","rules":null})";
  // Array params may stop early only where the rest is optional: three elements are enough for
  // share.invite, two fail for want of a duration, and five are one too many. In the repeated-key
  // row the last value counts, so agent_id ends as `b` and read as off, where the readers for
  // stored text would refuse it.
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"share.invite", R"({"agent_id":"a","grants":)" + off + R"(,"duration":"hour"})", invite_ok},
      {"share.invite", R"({"agent_id":"a","grants":)" + off + R"(,"duration":"hour","rules":null})", invite_ok},
      {"share.invite", R"(["a",)" + off + R"(,"hour"])", invite_ok},
      {"share.invite", R"(["a",)" + off + R"(,"hour","r"])",
       R"(ok {"agent_id":"a","grants":)" + off + R"(,"duration":"hour","rules":"r"})"},
      {"share.invite", R"(["a",)" + off + R"(,"hour",null,1])", "err invalid params: invalid length 5, expected fewer elements in array"},
      {"share.invite", R"(["a",)" + off + R"(])", "err invalid params: invalid length 2, expected struct ShareInvite with 4 elements"},
      {"share.invite", R"({"agent_id":"a","grants":)" + off + R"(,"duration":"day"})",
       "err invalid params: unknown variant `day`, expected one of `hour`, `eight_hours`, `today`"},
      {"share.invite", R"({"agent_id":"a","grants":{"read":"off","edit":"off","command":"off","git":"off","delete":"maybe","network":"off","screen":"off"},"duration":"hour"})",
       "err invalid params: unknown variant `maybe`, expected one of `off`, `ask`, `allow`"},
      {"share.invite", R"({"agent_id":"a","grants":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off"},"duration":"hour"})",
       "err invalid params: missing field `screen`"},
      {"share.invite", R"({"agent_id":"a","grants":"off","duration":"hour"})",
       R"(err invalid params: invalid type: string "off", expected struct Grants)"},
      {"share.invite", R"({"agent_id":"a","duration":"hour"})", "err invalid params: missing field `grants`"},
      {"share.invite", "null", "err invalid params: invalid type: null, expected struct ShareInvite"},
      {"share.invite", R"("a")", R"(err invalid params: invalid type: string "a", expected struct ShareInvite)"},
      // Params arrive parsed: a repeated key keeps its last value, at every depth.
      {"share.invite",
       R"({"agent_id":"a","agent_id":"b","grants":{"read":"allow","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off","read":"off"},"duration":"hour"})",
       R"(ok {"agent_id":"b","grants":)" + off + R"(,"duration":"hour","rules":null})"},
      {"share.join", R"({"invite":"tarnwell://share/X"})", R"(ok {"invite":"tarnwell://share/X"})"},
      {"share.join", "{}", "err invalid params: missing field `invite`"},
      {"share.verify", R"({"matches":false})", R"(ok {"matches":false,"nickname":null,"remember":false})"},
      {"share.verify", R"({"nickname":"n"})", "err invalid params: missing field `matches`"},
      {"share.verify", R"({"matches":true,"remember":null})", "err invalid params: invalid type: null, expected a boolean"},
      {"share.accept", R"({"rules_version":1,"grants":)" + off + "}",
       R"(ok {"rules_version":1,"grants":)" + off + R"(,"folder":null,"provider":null})"},
      {"share.accept", R"({"rules_version":1,"grants":)" + off + R"(,"folder":"/x","provider":null})",
       R"(ok {"rules_version":1,"grants":)" + off + R"(,"folder":"/x","provider":null})"},
      {"share.accept", R"({"rules_version":4294967296,"grants":)" + off + "}",
       "err invalid params: invalid value: integer `4294967296`, expected u32"},
      {"share.accept", R"([1,)" + off + R"(,null,null,null])", "err invalid params: invalid length 5, expected fewer elements in array"},
      {"share.extend", "{}", R"(ok {"minutes":0,"accept":null,"id":null})"},
      {"share.extend", R"({"minutes":null})", "err invalid params: invalid type: null, expected u32"},
      {"share.extend", R"({"accept":true,"id":"x"})", R"(ok {"minutes":0,"accept":true,"id":"x"})"},
      {"share.set_rules", R"({"text":"t"})", R"(ok {"text":"t"})"},
      {"share.set_rules", R"({"text":1})", "err invalid params: invalid type: integer `1`, expected a string"},
      {"share.log", R"({"filter":"all"})", R"(ok {"session_id":null,"filter":"all","before":null,"limit":null})"},
      {"share.log", R"({"session_id":"s","filter":"there","before":18446744073709551615,"limit":50})",
       R"(ok {"session_id":"s","filter":"there","before":18446744073709551615,"limit":50})"},
      {"share.log", R"({"session_id":"s"})", "err invalid params: missing field `filter`"},
      {"share.log", R"({"filter":"All"})", "err invalid params: unknown variant `All`, expected one of `all`, `there`, `blocked`"},
      {"share.log", R"({"filter":"all","limit":-1})", "err invalid params: invalid value: integer `-1`, expected u32"},
      {"share.log", R"([null,"blocked"])", R"(ok {"session_id":null,"filter":"blocked","before":null,"limit":null})"},
      {"share.peer_update", R"({"key":"k"})", R"(ok {"key":"k","nickname":null,"remembered":null,"blocked":null,"forget":false})"},
      {"share.peer_update", R"({"forget":true})", "err invalid params: missing field `key`"},
      {"share.peer_update", R"({"key":"k","forget":null})", "err invalid params: invalid type: null, expected a boolean"},
      {"share.end", R"({"why":"any","n":[1]})", "ok {}"},
      {"share.end", "[]", "ok {}"},
      {"share.dismiss", "[1]", "err invalid params: invalid length 1, expected fewer elements in array"},
      {"share.state", "null", "err invalid params: invalid type: null, expected struct GetShare"},
      {"share.peers", "{}", "ok {}"},
  };
  for (const auto& c : cases) {
    // Each row runs twice with the same expectation, first as raw text and then as a parsed value.
    // A difference between the two decoding routes fails one of the runs, and the suffix in the
    // second message tells which.
    EXPECT_EQ(decode(c.method, c.params, false), c.want) << c.method << " " << c.params;
    EXPECT_EQ(decode(c.method, c.params, true), c.want) << c.method << " " << c.params << " (parsed)";
  }
}

// write -> read -> write gives the same bytes, and the value reads back
// equal, for generated records of every kind.
TEST(ShareRoundTrip, GeneratedRecordsOfEveryKind) {
  // The fixed seed makes each run produce the same records, so a failure can be repeated. Adding
  // or moving a draw shifts the values of the records generated after it.
  std::mt19937_64 rng(59);
  // Gives a number from 0 to n - 1; n must not be zero. The enum generators below pass the number
  // of enumerators, so those counts have to follow the enums.
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Joins 0 to 9 pieces chosen to strain string escaping: a quote, a backslash, a newline, a
  // control character and characters of two to four UTF-8 bytes. The pieces are whole characters,
  // so the result is valid UTF-8. The index bound 10 is the size of the array and must change with
  // it.
  auto text = [&]() {
    static const char* parts[] = {"a", "ş", "\n", "\"", "\\", "€", "\x01", "😀", " ", "Z"};
    std::string s;
    for (uint64_t i = 0, n = pick(10); i < n; ++i) s += parts[pick(10)];
    return s;
  };
  // Can give an empty string as well as no string, since text() may join zero pieces. The two must
  // stay apart through the round trip, as an empty string and null.
  auto opt = [&]() -> std::optional<std::string> { return pick(2) ? std::optional(text()) : std::nullopt; };
  // Takes the full 64 bits, so about half of the values are negative and many are too large for a
  // double to hold exactly. A reader that went through floating point would change them.
  auto i64 = [&]() { return static_cast<int64_t>(rng()); };
  auto u32 = [&]() { return static_cast<uint32_t>(rng()); };
  // Draws a level for each capability independently, so mixed grants are tested besides the
  // uniform ones in the golden texts.
  auto grants = [&]() {
    Grants g;
    for (size_t i = 0; i < kCapabilityCount; ++i) g.at(Capability(i)) = Level(pick(3));
    return g;
  };
  auto rules = [&]() { return SessionRules{u32(), text(), i64()}; };
  auto agent = [&]() { return ShareAgent{text(), text()}; };
  auto opt_agent = [&]() -> std::optional<ShareAgent> { return pick(2) ? std::optional(agent()) : std::nullopt; };
  auto where = [&]() { return Where(pick(2)); };
  // The bounds are the 7 capabilities and the 8 request states. The deadline is present in about
  // half of the requests, which covers both its number and its null form.
  auto request = [&]() {
    return ShareRequest{text(), Capability(pick(7)), text(), opt(), RequestState(pick(8)),
                        pick(2) ? std::optional(i64()) : std::nullopt};
  };
  // Starts with a default kind and replaces it in the switch; the default branch produces a note,
  // so each entry ends up with one of the five kinds. The 4 in the step case is the number of tool
  // statuses.
  auto shared_entry = [&]() {
    SharedEntry e{text(), i64(), opt(), {}};
    switch (pick(5)) {
      case 0: e.kind = KindPerson{text()}; break;
      case 1: e.kind = KindAgent{agent(), where(), text()}; break;
      case 2: e.kind = KindStep{agent(), where(), text(), text(), text(), tl::ToolStatus(pick(4))}; break;
      case 3: e.kind = KindRequest{agent(), where(), opt(), request()}; break;
      default: e.kind = KindNote{text(), text()}; break;
    }
    return e;
  };
  auto log_entry = [&]() {
    // `seq` takes a raw 64-bit draw and so uses the whole unsigned range, beyond what a signed
    // number could hold. The event bound comes from kLogEventCount, which lets new events join in
    // without an edit here.
    return ShareLogEntry{text(), rng(), i64(), where(), LogEvent(pick(kLogEventCount)), text(), text(), text(), text()};
  };
  // Builds a message for a given alternative. The case numbers must follow the order of the
  // variant, and Bye, the last kind, is the default. A kind added to the variant needs its own
  // case, because otherwise its number would just yield another Bye.
  auto message = [&](size_t kind) -> Wire {
    switch (kind) {
      case 0: return wire::Join{u32(), text(), text(), text(), text(), text()};
      case 1: return wire::Challenge{text(), text(), text(), text(), text(), pick(2) == 1};
      case 2: return wire::Rejected{WireReject(pick(5))};
      case 3: return wire::Reveal{text(), pick(2) == 1};
      case 4: return wire::Verified{};
      case 5: return wire::Offer{rules(), grants(), text(), i64(), ShareDuration(pick(3)), opt_agent()};
      case 6: return wire::Abort{ShareEnd(pick(7))};
      case 7: return wire::Accept{u32(), grants(), opt_agent(), text()};
      case 8: return wire::Opened{i64(), i64(), text()};
      case 9: return wire::Resume{text(), i64(), text()};
      case 10: return wire::Resumed{i64(), text()};
      case 11: return wire::Entry{shared_entry()};
      case 12: return wire::Prompt{text(), text()};
      case 13: return wire::PromptReply{text(), pick(2) == 1, opt()};
      case 14: return wire::Withdraw{text()};
      case 15: return wire::GrantsChange{grants()};
      case 16: return wire::RulesChange{rules()};
      case 17: return wire::Repo{RepoState{opt(), opt(), opt(), pick(2) ? std::optional(u32()) : std::nullopt, pick(2) == 1}};
      case 18: return wire::Extend{text(), u32(), i64()};
      case 19: return wire::ExtendReply{text(), pick(2) == 1};
      case 20: return wire::Extended{text(), i64()};
      case 21: return wire::Log{log_entry()};
      case 22: return wire::Ping{rng()};
      case 23: return wire::Pong{rng()};
      default: return wire::Bye{ShareEnd(pick(7))};
    }
  };
  // Cycles through the kinds by remainder instead of drawing them, so none is left to chance: with
  // 25 kinds, 1000 rounds give 40 messages of each, and the random draws vary only the contents.
  for (int i = 0; i < 1000; ++i) {
    Wire m = message(static_cast<size_t>(i) % std::variant_size_v<Wire::Variant>);
    std::string t = write_wire(m);
    Wire back = read_wire(t);
    // Comparing values catches a field lost in writing, which the text check after it could not: a
    // field dropped on both ways would still give identical bytes. ASSERT ends the run at the
    // first bad record and prints its text.
    ASSERT_EQ(back, m) << t;
    ASSERT_EQ(write_wire(back), t);
    ASSERT_EQ(t.find(R"({"t":")" + std::string(m.kind()) + "\""), 0u) << t;

    // Only the id, the kind and the mark are set; the other fields keep their defaults, because
    // the share mark is what this half of the loop is about.
    tl::TimelineItem it;
    it.id = text();
    it.kind = tl::KindAssistantMessage{text(), false};
    // By position: on, asked_by, agent, ask_text, request. `on` is always set because a mark
    // without it is refused, while the other four are filled independently here and below, so
    // their 16 combinations of present and absent can all occur.
    tl::ShareMark mark{where(), std::nullopt, std::nullopt, opt(), std::nullopt};
    if (pick(2)) mark.asked_by = where();
    if (pick(2)) mark.agent = agent();
    if (pick(2)) mark.request = request();
    it.share = mark;
    std::string row = tl::write_item(it);
    ASSERT_EQ(tl::read_item(row), it) << row;
    // Shows that a row read from storage and written again does not change, even though the mark
    // leaves out its empty keys.
    ASSERT_EQ(tl::write_item(tl::read_item(row)), row);
  }
}
