// The array form of records and the two-name enumeration text.
#include <gtest/gtest.h>

#include "tw-protocol/src/json/json.hpp"

namespace json = tw_protocol::json;

namespace {

enum class Side { Left, Right };
struct Shape {
  std::optional<std::string> label;  // may be left off
  std::string id;                    // needed
  std::optional<std::string> note;   // optional, but needed in the array form
  std::vector<int64_t> points;       // may be left off
  bool filled = false;               // may be left off
  Side side = Side::Left;
};
void read_json(json::Reader& r, Side& v);
void write_json(json::Writer& w, Side v);
void read_json(json::Reader& r, Shape& v);
void write_json(json::Writer& w, const Shape& v);

// Names stand in the order of the enumerators, so "left" is Side::Left. Reordering one list
// without the other would change what stored text means.
const json::Enum<Side> kSide{"Side", {"left", "right"}};
// The order here is both the order of written keys and the position in the array form. An array
// must reach the last field that cannot be left off, which is "note" at position 3; everything
// after it may be missing.
const json::Record<Shape> kShape{"Shape", {
    json::defaulted_optional<&Shape::label>("label"),
    json::required<&Shape::id>("id"),
    json::nullable<&Shape::note>("note"),
    json::defaulted<&Shape::points>("points"),
    json::defaulted<&Shape::filled>("filled"),
    json::defaulted<&Shape::side>("side"),
}};
TW_JSON_ENUM(Side, kSide)
TW_JSON_RECORD(Shape, kShape)

std::string value_path(std::string_view text) {
  try {
    return json::write_text(json::read_value<Shape>(json::parse(text)));
  } catch (const json::ReadError& e) {
    return "err " + e.message();
  }
}

TEST(JsonArrayForm, ValuePathTable) {
  // The length reported is where reading stopped for want of a value: in [] the label may be
  // absent but id may not, hence 1 and not 0; [null,"a"] stops at note, hence 2. Too long an array
  // reports its full length, 7 or 8. A field that may be left off still refuses null: the fourth
  // element must be a list.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"[]", "err invalid length 1, expected struct Shape with 6 elements"},
      {R"([null,"a"])", "err invalid length 2, expected struct Shape with 6 elements"},
      {R"([null,"a",null])", R"({"label":null,"id":"a","note":null,"points":[],"filled":false,"side":"left"})"},
      {R"(["l","a","n",[1,2],true,"right"])", R"({"label":"l","id":"a","note":"n","points":[1,2],"filled":true,"side":"right"})"},
      {R"(["l","a","n",[],true,"right",0])", "err invalid length 7, expected fewer elements in array"},
      {R"(["l","a","n",[],true,"right",0,[[1]]])", "err invalid length 8, expected fewer elements in array"},
      {R"([null,"a",null,null])", "err invalid type: null, expected a sequence"},
      {R"({"id":"a","side":"up"})", "err unknown variant `up`, expected `left` or `right`"},
      {R"({"id":"a","label":null})", R"({"label":null,"id":"a","note":null,"points":[],"filled":false,"side":"left"})"},
      {"null", "err invalid type: null, expected struct Shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_path(c.in), c.want) << c.in;
}

TEST(JsonArrayForm, TextPathCarriesPositions) {
  try {
    json::read_text<Shape>(R"( ["l", "a"] )");
    ADD_FAILURE();
  } catch (const json::ReadError& e) {
    // Column 11 is the closing bracket, counting the leading space as column 1; the array is known
    // to be short only there.
    EXPECT_EQ(e.message(), "invalid length 2, expected struct Shape with 6 elements at line 1 column 11");
    EXPECT_EQ(e.bare(), "invalid length 2, expected struct Shape with 6 elements");
  }
  EXPECT_EQ(json::read_text<Shape>(R"([null,"x",null,[3]])").points, std::vector<int64_t>{3});
}

TEST(JsonArrayForm, OneFieldRecordsSaySingularElement) {
  struct One {
    std::string id;
  };
  // Static, so the lambda below can use it without a capture.
  static const json::Record<One> kOne{"One", {json::required<&One::id>("id")}};
  One o;
  try {
    // One is local and has no read_json of its own, so its record is driven through an untyped
    // pointer that the callback casts back. The pointer must be to a One.
    json::read_value_with(*std::make_unique<json::Value>(json::parse("[]")), &o,
                          [](json::Reader& r, void* p) { kOne.read(r, *static_cast<One*>(p)); });
    ADD_FAILURE();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "invalid length 0, expected struct One with 1 element");
  }
}

}  // namespace
