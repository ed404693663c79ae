// The JSON engine on small records of its own: reading rules, error texts
// with positions, duplicate keys, nesting, the two written forms.
#include <gtest/gtest.h>

#include <cmath>

#include "tw-protocol/src/json/json.hpp"

namespace json = tw_protocol::json;

namespace enginetest {

enum class Color { Red, GreenBlue };
// The texts follow the enumerators' order: the second, "green_blue", stands for GreenBlue.
const json::Enum<Color> kColor{"Color", {"red", "green_blue"}};
TW_JSON_ENUM(Color, kColor)

struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};
const json::Record<Inner> kInner{"Inner", {json::required<&Inner::name>("name")}};
TW_JSON_RECORD(Inner, kInner)

struct Sample {
  std::string id;
  uint32_t count = 0;
  std::optional<std::string> note;     // null when absent
  std::optional<int64_t> extra;        // left out when absent
  std::vector<Inner> inners;           // left out when empty
  Color color = Color::Red;
  double cost = 0;
  int32_t code = 0;
  uint64_t big = 0;
  json::Value input;
  bool operator==(const Sample&) const = default;
};
// Declares one field for each way of treating absence, and its order is the order of written keys.
// Only "id" must be present when reading an object. A missing defaulted field keeps the member's
// initial value and is still written, while "extra" and "inners" vanish from the output when they
// hold nothing.
const json::Record<Sample> kSample{"Sample", {
    json::required<&Sample::id>("id"),
    json::defaulted<&Sample::count>("count"),
    json::nullable<&Sample::note>("note"),
    json::omitted<&Sample::extra>("extra"),
    json::non_empty<&Sample::inners>("inners"),
    json::defaulted<&Sample::color>("color"),
    json::defaulted<&Sample::cost>("cost"),
    json::defaulted<&Sample::code>("code"),
    json::defaulted<&Sample::big>("big"),
    json::defaulted<&Sample::input>("input"),
}};
TW_JSON_RECORD(Sample, kSample)

struct Circle {
  double r = 0;
  bool operator==(const Circle&) const = default;
};
struct Label {
  std::string text;
  std::optional<std::string> font;
  bool operator==(const Label&) const = default;
};
const json::Record<Circle> kCircle{"Circle", {json::required<&Circle::r>("r")}};
const json::Record<Label> kLabel{"Label", {json::required<&Label::text>("text"), json::nullable<&Label::font>("font")}};
struct Shape {
  std::variant<Circle, Label> v;
  bool operator==(const Shape&) const = default;
};
// Pairs each tag text with the record that reads the rest of the object, in the order of the
// variant's alternatives. The table keeps pointers to those records, so they must live at least as
// long as it does. The tag itself is no field of Circle or Label.
const json::Union<decltype(Shape::v)> kShape{"Shape", "type", {{"circle", &kCircle}, {"label", &kLabel}}};
TW_JSON_UNION(Shape, v, kShape)

struct Holder {
  std::vector<Shape> shapes;
  bool operator==(const Holder&) const = default;
};
const json::Record<Holder> kHolder{"Holder", {json::required<&Holder::shapes>("shapes")}};
TW_JSON_RECORD(Holder, kHolder)

// A union whose variant holds a record, for repeated keys below the tag's level.
struct Boxed {
  Label label;
  bool operator==(const Boxed&) const = default;
};
const json::Record<Boxed> kBoxed{"Boxed", {json::required<&Boxed::label>("label")}};
// A union reaches Label through the pointer in its table, but Boxed holds a Label as an ordinary
// field, which is read and written through these functions.
void read_json(json::Reader& r, Label& v) { kLabel.read(r, v); }
void write_json(json::Writer& w, const Label& v) { kLabel.write(w, v); }
struct Parcel {
  std::variant<Boxed> v;
  bool operator==(const Parcel&) const = default;
};
const json::Union<decltype(Parcel::v)> kParcel{"Parcel", "kind", {{"box", &kBoxed}}};
TW_JSON_UNION(Parcel, v, kParcel)

}  // namespace enginetest

using enginetest::Sample;
using enginetest::Shape;

namespace {

// Reads straight from text, so what() includes the line and column. A text that reads gives "ok",
// which lets one table hold good and bad input.
std::string text_error(std::string_view text) {
  try {
    json::read_text<Sample>(text);
  } catch (const json::ReadError& e) {
    return e.what();
  }
  return "ok";
}

// Reads by way of a parsed tree. The tree has neither positions nor repeated keys, so the same
// input can give another message than text_error, or none.
std::string value_error(std::string_view text) {
  try {
    json::read_value<Sample>(json::Value::parse(text));
  } catch (const json::ReadError& e) {
    return e.what();
  }
  return "ok";
}

}  // namespace

TEST(JsonEngine, TextErrors) {
  // Columns count from 1 and mostly name the last character consumed: in {"id":5} the 5 is column
  // 7, a missing field is reported at the closing brace and a duplicate at the end of the repeated
  // key. The numbers sit just past each type's range: 4294967296 is 2^32, 2147483648 is 2^31. 2^64
  // fits no integer and becomes a float, so its error is one of type, not of value. A float is
  // refused for an integer field even when whole, as 2.0 or 1e3.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"id":"a"})", "ok"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {"{\n  \"count\": 1\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","count":null})", "invalid type: null, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","code":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
      {R"({"id":"a","code":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 28"},
      {R"({"id":"a","big":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36"},
      {R"({"id":"a","color":"blue"})", "unknown variant `blue`, expected `red` or `green_blue` at line 1 column 24"},
      {R"({"id":"a","color":3})", "expected value at line 1 column 19"},
      {R"({"id":"a","inners":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"a","inners":[{}]})", "missing field `name` at line 1 column 22"},
      {R"({"id":"a","inners":[1]})", "invalid type: integer `1`, expected struct Inner at line 1 column 21"},
      {R"({"id":"a","cost":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {R"({"id":"a"}{})", "trailing characters at line 1 column 11"},
      {"{\"id\":\"a\"}\n \t\r\n", "ok"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "x":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a","count":01})", "invalid number at line 1 column 20"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.want) << c.text;
}

TEST(JsonEngine, ValueErrorsHaveNoPositionAndKeepLastOfRepeatedKeys) {
  // For a repeated "id" only the last value counts, so a bad first one is harmless and a bad last
  // one fails. The enumeration accepts a string or a map of one key holding null, and here the
  // map's faults are told apart: an empty map is a wrong value, {"red":1} a wrong type.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"a","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":7,"id":"a"})", "ok"},
      {R"({"id":"a","color":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"id":"a","color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","color":{"red":null}})", "ok"},
      {R"({"id":"a","color":{"red":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"([1])", "invalid type: integer `1`, expected a string"},  // the array form: element 0 is `id`
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.want) << c.text;
  // The same rule on text when asked for.
  auto s = json::read_text<Sample>(R"({"id":"a","id":"b"})", json::Options{json::Duplicates::LastWins});
  EXPECT_EQ(s.id, "b");
}

TEST(JsonEngine, DefaultsNullsAndOmissions) {
  auto s = json::read_text<Sample>(R"({"id":"a","note":null,"extra":null,"unknown":{"x":[1,{"y":2}]}})");
  // A null for "note" or "extra" equals leaving the key out, and the unknown key with its nested
  // value leaves no trace.
  EXPECT_EQ(s, Sample{.id = "a"});
  EXPECT_EQ(json::write_text(s), R"({"id":"a","count":0,"note":null,"color":"red","cost":0.0,"code":0,"big":0,"input":null})");
  // The fields now get values that are easy to damage: text that needs escapes, an integer too
  // large for a double to hold exactly, and a tree whose keys were given as b, a. The tree keeps
  // its keys sorted, so even the declared-order text below shows a before b.
  s.extra = -5;
  s.inners = {{"x"}};
  s.note = "n\"\n";
  s.color = enginetest::Color::GreenBlue;
  s.cost = 0.1;
  s.big = UINT64_MAX;
  s.input = json::Value::parse(R"({"b":1,"a":[true,null,"é"]})");
  std::string text = json::write_text(s);
  EXPECT_EQ(text,
            R"({"id":"a","count":0,"note":"n\"\n","extra":-5,"inners":[{"name":"x"}],"color":"green_blue","cost":0.1,)"
            R"("code":0,"big":18446744073709551615,"input":{"a":[true,null,"é"],"b":1}})");
  EXPECT_EQ(json::read_text<Sample>(text), s);
  // The tree form sorts keys at every depth, and so does sorted writing.
  EXPECT_EQ(json::write_sorted_text(s), json::dump(json::to_value(s)));
  // In sorted form "inners" comes before "input", as n precedes p, and the keys within "input" are
  // sorted too.
  EXPECT_EQ(json::dump(json::to_value(s)),
            R"({"big":18446744073709551615,"code":0,"color":"green_blue","cost":0.1,"count":0,"extra":-5,"id":"a",)"
            R"("inners":[{"name":"x"}],"input":{"a":[true,null,"é"],"b":1},"note":"n\"\n"})");
}

TEST(JsonEngine, Floats) {
  // A whole number keeps ".0" so that it reads back as a float. Plain digits are used up to 1e15
  // and down to 1e-5; 1e16 and 1e-6 switch to an exponent. Zero keeps its sign. NaN and infinity
  // have no JSON form and become null, so they do not survive a round trip.
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {1.5, "1.5"}, {0.1, "0.1"}, {100.0, "100.0"},
      {1e16, "1e16"}, {1e15, "1000000000000000.0"}, {123456.789, "123456.789"}, {1e-5, "0.00001"},
      {1e-6, "1e-6"}, {1.25e-7, "1.25e-7"}, {1e300, "1e300"}, {1.8446744073709552e19, "1.8446744073709552e19"},
      {NAN, "null"}, {INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.v), c.want) << c.v;
  // Values whose shortest text must still restore the same bits, including the smallest and the
  // largest finite double; the comparison is exact on purpose.
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456789.125}) {
    auto back = json::parse(json::format_double(d));
    EXPECT_EQ(back.get<double>(), d);
  }
}

TEST(JsonEngine, UnionsTagAnywhereAndErrors) {
  // The tag's place changes where an error is found. With the tag first, members are checked as
  // they come, so a second "r" fails at its key, column 37. With the tag last, the members must
  // wait until the variant is known, and the same fault shows at the closing brace, column 40. A
  // repeated tag is caught at its key either way. Unknown members of a variant are ignored,
  // whatever their depth.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"shapes":[{"type":"circle","r":2}]})", "ok"},
      {R"({"shapes":[{"r":2,"type":"circle"}]})", "ok"},
      {R"({"shapes":[{"type":"label","text":"t","r":{"deep":[1]}}]})", "ok"},
      {R"({"shapes":[{"r":2}]})", "missing field `type` at line 1 column 18"},
      {R"({"shapes":[{}]})", "missing field `type` at line 1 column 13"},
      {R"({"shapes":[{"type":"square"}]})", "unknown variant `square`, expected `circle` or `label` at line 1 column 27"},
      {R"({"shapes":[{"type":"Circle"}]})", "unknown variant `Circle`, expected `circle` or `label` at line 1 column 27"},
      {R"({"shapes":[{"type":3}]})", "invalid type: integer `3`, expected variant identifier at line 1 column 20"},
      {R"({"shapes":[{"type":"circle","r":1,"type":"circle"}]})", "duplicate field `type` at line 1 column 40"},
      {R"({"shapes":[{"r":1,"type":"circle","type":"circle"}]})", "duplicate field `type` at line 1 column 40"},
      {R"({"shapes":[{"type":"circle","r":1,"r":2}]})", "duplicate field `r` at line 1 column 37"},
      {R"({"shapes":[{"r":1,"r":2,"type":"circle"}]})", "duplicate field `r` at line 1 column 40"},
      {R"({"shapes":[{"type":"circle"}]})", "missing field `r` at line 1 column 28"},
      {R"({"shapes":[{"text":"t","type":"label","font":5}]})", "invalid type: integer `5`, expected a string at line 1 column 47"},
      {R"({"shapes":["circle"]})", "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 19"},
      {R"({"shapes":null})", "invalid type: null, expected a sequence at line 1 column 14"},
  };
  for (const auto& c : cases) {
    std::string got = "ok";
    try {
      json::read_text<enginetest::Holder>(c.text);
    } catch (const json::ReadError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  auto h = json::read_text<enginetest::Holder>(R"({"shapes":[{"text":"t","type":"label"},{"r":2,"type":"circle"}]})");
  // Both inputs had the tag last, yet it is written first, followed by the variant's fields in
  // declared order.
  EXPECT_EQ(json::write_text(h), R"({"shapes":[{"type":"label","text":"t","font":null},{"type":"circle","r":2.0}]})");
  // The tree sorts "type" behind "font", "text" and "r", so this trip also reads a tag that comes
  // last.
  EXPECT_EQ(json::read_value<enginetest::Holder>(json::to_value(h)), h);
}

// Sorted writing equals the value tree's text whatever order a writer
// emits keys in: hand-written writers, repeated keys (the last stays, as a
// tree keeps it), escaped and non-ASCII keys, raw text, nesting.
TEST(JsonEngine, SortedWriterMatchesValueTree) {
  using Write = void (*)(json::Writer&);
  // Each writer is run twice, once in its own order and once sorted, so it must not depend on
  // state outside the Writer it is given.
  struct Case {
    const char* name;
    Write write;
  } cases[] = {
      {"declared order kept when sorted", [](json::Writer& w) {
         w.begin_object(); w.plain_key("a"); w.number(int64_t{1}); w.plain_key("b"); w.null(); w.end_object(); }},
      {"reversed", [](json::Writer& w) {
         w.begin_object(); w.plain_key("z"); w.string("1"); w.plain_key("y"); w.boolean(true); w.plain_key("x");
         w.begin_array(); w.end_array(); w.end_object(); }},
      {"repeated key keeps the last", [](json::Writer& w) {
         // The first k has already been written when the second arrives; the sorted result must be
         // {"a":2,"k":3}, without the 1.
         w.begin_object(); w.plain_key("k"); w.number(int64_t{1}); w.plain_key("a"); w.number(int64_t{2});
         w.plain_key("k"); w.number(int64_t{3}); w.end_object(); }},
      {"escaped and non-ASCII keys", [](json::Writer& w) {
         w.begin_object(); w.key("\xC3\xA9"); w.number(int64_t{1}); w.key("q\"\n"); w.number(int64_t{2});
         w.key("Z"); w.number(int64_t{3}); w.key(std::string("\x01")); w.number(int64_t{4}); w.end_object(); }},
      {"nested objects in arrays", [](json::Writer& w) {
         // Objects inside an array are sorted each on its own, while the array keeps its elements
         // in place, including the empty object.
         w.begin_object(); w.plain_key("list"); w.begin_array();
         w.begin_object(); w.plain_key("b"); w.number(int64_t{1}); w.plain_key("a"); w.begin_object();
         w.plain_key("d"); w.number(int64_t{1}); w.plain_key("c"); w.number(int64_t{2}); w.end_object(); w.end_object();
         w.begin_object(); w.end_object(); w.end_array(); w.plain_key("first"); w.number(0.5); w.end_object(); }},
      {"raw text sorted too", [](json::Writer& w) {
         // Raw text cannot be copied through in sorted mode: its objects have to be sorted at
         // every depth, also within arrays, while [3,1] stays as it is.
         w.begin_object(); w.plain_key("v"); w.raw(R"({"z":{"y":1,"x":[{"b":1,"a":2}]},"a":"s"})"); w.plain_key("u");
         w.raw("[3,1]"); w.end_object(); }},
      {"value trees", [](json::Writer& w) {
         w.begin_array(); w.value(json::parse(R"({"b":{"d":1,"c":2},"a":null})")); w.string("x"); w.end_array(); }},
  };
  for (const auto& c : cases) {
    std::string declared, sorted;
    json::Writer d(declared);
    c.write(d);
    json::Writer s(sorted, json::Writer::Order::Sorted);
    c.write(s);
    // Parsing the declared text builds a tree with sorted keys and the last of repeated ones, and
    // its dump is the reference for the sorted writer.
    EXPECT_EQ(sorted, json::dump(json::parse(declared))) << c.name;
  }
  enginetest::Holder h = json::read_text<enginetest::Holder>(
      R"({"shapes":[{"text":"t","type":"label"},{"r":2,"type":"circle"}]})");
  // The tag gets no special place in sorted writing: "type" comes after "text" or "r" by its name.
  EXPECT_EQ(json::write_sorted_text(h), R"({"shapes":[{"font":null,"text":"t","type":"label"},{"r":2.0,"type":"circle"}]})");
}

// A repeated key fails (or, when asked, is read as its last value) at any
// depth, whether the union's tag comes first or last.
TEST(JsonEngine, RepeatedKeysWhereverTheTagStands) {
  struct Case {
    std::string members;  // the union's members other than the tag
    std::string refused;  // the bare error on stored text
    std::string last_wins;  // the record read with the last of repeated keys
  } cases[] = {
      {R"("label":{"text":"a","text":"b"})", "duplicate field `text`", R"({"kind":"box","label":{"text":"b","font":null}})"},
      {R"("label":{"text":"a","font":"f"},"label":{"text":"b"})", "duplicate field `label`",
       R"({"kind":"box","label":{"text":"b","font":null}})"},  // replaced whole, not merged
      {R"("label":{"text":"a","font":"f","font":null})", "duplicate field `font`",
       R"({"kind":"box","label":{"text":"a","font":null}})"},
  };
  for (const auto& c : cases) {
    // The same members are tried behind the tag and in front of it, because the reader treats
    // members it meets before the tag differently.
    for (const std::string& text : {R"({"kind":"box",)" + c.members + "}", "{" + c.members + R"(,"kind":"box"})"}) {
      SCOPED_TRACE(text);
      std::string got = "ok";
      try {
        json::read_text<enginetest::Parcel>(text);
      } catch (const json::ReadError& e) {
        // The position depends on where the tag stands, so only the bare message can be the same
        // for both texts.
        got = e.bare();
      }
      EXPECT_EQ(got, c.refused);
      auto last = json::read_text<enginetest::Parcel>(text, json::Options{json::Duplicates::LastWins});
      EXPECT_EQ(json::write_text(last), c.last_wins);
      // Parsing to a tree has already dropped the earlier of the repeated keys, so this read must
      // match the text read that was told to do the same.
      EXPECT_EQ(json::read_value<enginetest::Parcel>(json::parse(text)), last);
    }
  }
}

TEST(JsonEngine, NestingLimitAndDeepUnknownKeys) {
  // Builds n arrays, one inside the other, with the innermost empty: nest(2) is [[]].
  auto nest = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
  // The record is level 1: 126 more levels inside a known value read, 127 fail.
  EXPECT_EQ(json::read_text<Sample>(R"({"id":"a","input":)" + nest(126) + "}").id, "a");
  // The brackets start at column 19, so the 127th stands at 18 + 127 = 145. With the record around
  // them it would open level 128, and the reader stops right there.
  EXPECT_EQ(text_error(R"({"id":"a","input":)" + nest(127) + "}"),
            "recursion limit exceeded at line 1 column 145");
  // Unknown keys are skipped at any depth without recursion.
  std::string deep = R"({"id":"a","junk":)" + nest(200000) + "}";
  // 200000 levels would exhaust the stack if skipping recursed, so the limit for known values does
  // not apply to keys that are passed over.
  EXPECT_EQ(json::read_text<Sample>(deep).id, "a");
  // Without a record around it the tree parser draws the same line: 127 levels read, 128 fail.
  EXPECT_THROW(json::parse(nest(128)), json::ReadError);
  EXPECT_NO_THROW(json::parse(nest(127)));
}

TEST(JsonEngine, StringsEscapesAndInvalidUtf8) {
  auto v = json::parse(R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "\u0001"])");
  EXPECT_EQ(v[0].get<std::string>(), "é😀/\b\f\n\r\t\"\\");
  EXPECT_EQ(json::dump(v), "[\"é😀/\\b\\f\\n\\r\\t\\\"\\\\\",\"\\u0001\"]");
  // A byte that starts no character is written as U+FFFD, so the text reads back.
  std::string out;
  // The literal is split after \xff because b is a hex digit and would become part of the escape.
  // The last two bytes begin a three-byte character that never ends, and each of them is replaced
  // separately, giving three replacements in all.
  json::append_escaped(out, "a\xff" "b\xe2\x82");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_NO_THROW(json::parse(out));
  // Half a surrogate pair names no character and is refused when reading, as is an escape JSON
  // does not know.
  EXPECT_THROW(json::parse(R"("\ud83d")"), json::ReadError);
  EXPECT_THROW(json::parse(R"("\x")"), json::ReadError);
  EXPECT_EQ(json::debug_quoted("a\"b\\\n\x01"), R"("a\"b\\\n\u{1}")");
}

// The string writer copies plain runs in blocks: each byte that needs care
// (escape, multi-byte character, invalid byte) is placed at every offset of
// a block and next to its edges; nlohmann's own writer is the reference for
// valid text.
TEST(JsonEngine, StringEscapesAtEveryOffset) {
  // The zero byte needs the count constructor, since a string made from the literal "\0" would be
  // empty. 0x7f and the multi-byte characters are here to show that they pass through unescaped.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", std::string(1, '\0'), "\x7f", "\xC3\xA9",
                                  "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& sp : specials)
    for (size_t len : {0, 1, 7, 8, 15, 16, 17, 31, 33}) {
      // Running up to and including len also puts the special at the very end, and a len of 0
      // tests it alone.
      for (size_t at = 0; at <= len; ++at) {
        std::string text(len, 'a');
        text.insert(at, sp);
        std::string out;
        json::append_escaped(out, text);
        // nlohmann's dump throws on invalid UTF-8, so the specials have to be valid text; a bad
        // byte is checked separately below.
        ASSERT_EQ(out, nlohmann::json(text).dump()) << "offset " << at << " of " << len;
      }
    }
  // An invalid byte at a block edge still becomes U+FFFD.
  std::string bad = std::string(15, 'a') + "\xff" + std::string(16, 'b');
  std::string out;
  // The bad byte is the 16th, with plain runs on both sides, so the copy has to stop before it and
  // resume after it without losing a neighbour.
  json::append_escaped(out, bad);
  EXPECT_EQ(out, "\"" + std::string(15, 'a') + "\xEF\xBF\xBD" + std::string(16, 'b') + "\"");
}

TEST(JsonEngine, IntegersStayExact) {
  // 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour, and the first
  // two are the ends of the unsigned and signed 64-bit ranges. -0 has no integer form that keeps
  // its sign, so it turns into the float -0.0, and 2.0 stays a float.
  auto v = json::parse("[18446744073709551615,-9223372036854775808,9007199254740993,-0,2.0]");
  EXPECT_EQ(json::dump(v), "[18446744073709551615,-9223372036854775808,9007199254740993,-0.0,2.0]");
}
