// Notification preferences: reading and writing the records, and the
// category switches with their defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tw-protocol/src/notify.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace json = tw_protocol::json;
namespace notify = tw_protocol::notify;
namespace rpc = tw_protocol::rpc;

namespace {

// "ok <written record>" or "err <reader message without position>".
template <class T>
std::string stored(std::string_view text) {
  // Reading and writing share one try, so a single string covers both directions: the text must
  // first become a `T`, and what that `T` holds is then written out again. A key left out of the
  // input therefore shows up in the output with its default.
  try {
    return "ok " + json::write_text(json::read_text<T>(text));
  } catch (const json::ReadError& e) {
    return "err " + e.bare();
  }
}

// Runs the same round trip as `stored`, but through `rpc::decode_params`, so both readers can be
// held against the same input. The rows show where they part: errors here gain the prefix "invalid
// params: ", and a repeated `timezone` is refused by `stored` while here the later value wins.
template <class P>
std::string params(std::string_view text) {
  try {
    // `RawText` is given a `std::string`, and a `string_view` does not convert to one implicitly,
    // hence the spelled-out copy.
    return "ok " + json::write_text(rpc::decode_params<P>(json::RawText{std::string(text)}));
  } catch (const rpc::RpcFailure& f) {
    return "err " + f.error().message;
  }
}

// `got` is computed while the table is being built, before any comparison runs. That is why the
// helpers turn their expected exceptions into text: one that escaped would end the test with no
// row compared.
struct Row {
  const char* label;
  std::string got;
  std::string want;
};

// Whole strings are compared, so the rows pin the field order quiet, timezone, categories along
// with the values. The array form takes its fields by position in that same order, and a short
// array such as `[null]` leaves the remaining fields at their defaults.
TEST(NotifyPrefs, ReadAndWrite) {
  // The minutes are held to the u32 range and to nothing narrower: 4294967295 is accepted and
  // 4294967296 is refused. Nothing ties the end to the start either, so 1320 to 420 is kept as it
  // stands.
  const std::vector<Row> rows = {
      {"empty object: the defaults", stored<notify::NotifyPrefs>("{}"), R"(ok {"quiet":null,"timezone":"","categories":{}})"},
      {"switches sorted by key", stored<notify::NotifyPrefs>(R"({"categories":{"turn_done":true,"digest":false}})"),
       R"(ok {"quiet":null,"timezone":"","categories":{"digest":false,"turn_done":true}})"},
      {"quiet period kept as given", stored<notify::NotifyPrefs>(R"({"quiet":{"start_min":1320,"end_min":420}})"),
       R"(ok {"quiet":{"start_min":1320,"end_min":420},"timezone":"","categories":{}})"},
      {"quiet may be null", stored<notify::NotifyPrefs>(R"({"quiet":null,"timezone":"UTC"})"),
       R"(ok {"quiet":null,"timezone":"UTC","categories":{}})"},
      {"timezone may not be null", stored<notify::NotifyPrefs>(R"({"timezone":null})"),
       "err invalid type: null, expected a string"},
      {"unknown keys ignored", stored<notify::NotifyPrefs>(R"({"sound":true,"timezone":"X"})"),
       R"(ok {"quiet":null,"timezone":"X","categories":{}})"},
      {"a key given twice", stored<notify::NotifyPrefs>(R"({"timezone":"A","timezone":"B"})"),
       "err duplicate field `timezone`"},
      {"array form", stored<notify::NotifyPrefs>(R"([[60,120],"Europe/Istanbul",{"disk":false}])"),
       R"(ok {"quiet":{"start_min":60,"end_min":120},"timezone":"Europe/Istanbul","categories":{"disk":false}})"},
      {"short array form", stored<notify::NotifyPrefs>(R"([null])"), R"(ok {"quiet":null,"timezone":"","categories":{}})"},
      {"switch values must be booleans", stored<notify::NotifyPrefs>(R"({"categories":{"disk":1}})"),
       "err invalid type: integer `1`, expected a boolean"},
      {"another type", stored<notify::NotifyPrefs>("5"), "err invalid type: integer `5`, expected struct NotifyPrefs"},
      {"quiet of another type", stored<notify::NotifyPrefs>(R"({"quiet":"22:00"})"),
       R"(err invalid type: string "22:00", expected struct QuietHours)"},
      {"quiet without its end", stored<notify::QuietHours>(R"({"start_min":1})"), "err missing field `end_min`"},
      {"quiet without its start", stored<notify::QuietHours>(R"({"end_min":1})"), "err missing field `start_min`"},
      {"quiet as a pair", stored<notify::QuietHours>("[1,2]"), R"(ok {"start_min":1,"end_min":2})"},
      {"quiet, negative", stored<notify::QuietHours>(R"({"start_min":-1,"end_min":2})"),
       "err invalid value: integer `-1`, expected u32"},
      {"quiet, past 32 bits", stored<notify::QuietHours>(R"({"start_min":4294967296,"end_min":2})"),
       "err invalid value: integer `4294967296`, expected u32"},
      {"quiet, largest", stored<notify::QuietHours>(R"({"start_min":4294967295,"end_min":0,"x":1})"),
       R"(ok {"start_min":4294967295,"end_min":0})"},
      // The params of notify.set_prefs are the preferences object itself.
      {"params: empty object", params<notify::SetNotifyPrefs>("{}"), R"(ok {"quiet":null,"timezone":"","categories":{}})"},
      {"params: null", params<notify::SetNotifyPrefs>("null"),
       "err invalid params: invalid type: null, expected struct SetNotifyPrefs"},
      {"params: a string", params<notify::SetNotifyPrefs>(R"("x")"),
       R"(err invalid params: invalid type: string "x", expected struct SetNotifyPrefs)"},
      {"params: a repeated key keeps its last value", params<notify::SetNotifyPrefs>(R"({"timezone":"A","timezone":"B"})"),
       R"(ok {"quiet":null,"timezone":"B","categories":{}})"},
      {"params: timezone null", params<notify::SetNotifyPrefs>(R"({"timezone":null})"),
       "err invalid params: invalid type: null, expected a string"},
      {"test params: any object", params<notify::SendTestNotification>(R"({"x":1})"), "ok {}"},
      {"test params: empty array", params<notify::SendTestNotification>("[]"), "ok {}"},
      {"test params: non-empty array", params<notify::SendTestNotification>("[1]"),
       "err invalid params: invalid length 1, expected fewer elements in array"},
      {"test params: a number", params<notify::SendTestNotification>("1"),
       "err invalid params: invalid type: integer `1`, expected struct SendTestNotification"},
      {"test result without reason", json::write_text(notify::TestNotificationResult{true, std::nullopt}),
       R"({"sent":true,"reason":null})"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the label tells
  // which one failed.
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.label;
}

// Checks how stored switches and built-in defaults combine in `is_on`. A name found in
// `categories` overrides the default of its index, and a name that matches no switch is read
// without error and has no effect.
TEST(NotifyPrefs, Switches) {
  struct Case {
    const char* label;
    const char* json;
    // Index 0 is the lowest bit. The default 0x7ed7 has bits 3, 5 and 8 clear, so those three
    // indexes start off and the other twelve below 15 start on.
    std::uint16_t mask;  // bit n: index n on
  };
  // The masks can be checked by hand. Setting `turn_done` adds bit 3 (0x0008) and clearing
  // `digest` removes bit 12 (0x1000), which turns 0x7ed7 into 0x6edf. With all named switches off,
  // 0x0200 remains, which is bit 9 alone: neither a name in that list nor the key "9" reaches it.
  const std::vector<Case> cases = {
      {"defaults", "{}", 0x7ed7},
      {"turn_done on, digest off", R"({"categories":{"turn_done":true,"digest":false}})", 0x6edf},
      {"a switch named 9 changes nothing", R"({"categories":{"9":false}})", 0x7ed7},
      {"unknown names change nothing", R"({"categories":{"Disk":false,"done":false}})", 0x7ed7},
      {"every named switch off: index 9 stays on", R"({"categories":{"permission":false,"question":false,
        "reminder":false,"turn_done":false,"agent_error":false,"rate_limit":false,"job_output":false,
        "job_failed":false,"job_missed":false,"host_status":false,"disk":false,"digest":false,
        "live_activity":false,"update":false}})", 0x0200},
      {"every named switch on", R"({"categories":{"turn_done":true,"rate_limit":true,"job_missed":true}})", 0x7fff},
  };
  for (const auto& c : cases) {
    const auto prefs = json::read_text<notify::NotifyPrefs>(c.json);
    // The index is a `uint8_t`, which a stream would print as a character, so the message converts
    // it to `int`.
    for (std::uint8_t i = 0; i < 15; ++i) EXPECT_EQ(prefs.is_on(i), ((c.mask >> i) & 1) != 0) << c.label << " index " << int(i);
  }
  // Indexes past the table have no switch.
  EXPECT_FALSE(notify::NotifyPrefs{}.is_on(15));
}

}  // namespace
