// The away records' readers at their edges: absent and null ends, the
// enumeration's object form, array forms, field-less parameters, repeated
// keys, unknown keys and the bounds of counts and times.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tw-protocol/src/away.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace {

namespace away = tw_protocol::away;
namespace json = tw_protocol::json;

// Defers the read until the returned function is called. Reading at once would throw while the
// table below is being built, outside the check. The text is captured by copy, so the function may
// outlive its argument.
template <class T>
std::function<T()> text(std::string t) {
  return [t] { return json::read_text<T>(t); };
}
// The same for a value that is parsed first. The parse also happens inside the call, and it
// silently merges repeated keys, so a repeated key can be tested through `text` but not here.
template <class T>
std::function<T()> value(std::string t) {
  return [t] { return json::read_value<T>(nlohmann::json::parse(t)); };
}

TEST(AwayRecords, ReadersAcceptAndRefuse) {
  struct Case {
    const char* label;
    std::function<void()> read;
    bool ok;
  };
  // Despite its name this judges nothing: it drops the result, so readers of different record
  // types fit the one function type of the table.
  const auto accepts = [](auto f) { return std::function<void()>([f] { (void)f(); }); };
  // Both fragments lack their braces so that a row can append a member before closing the object.
  const std::string state = R"("mode":"meeting","started_at":10,"safe_steps":true,"source":"app")";
  const std::string summary =
      R"("session":null,"ended_at":null,"waiting":[],"done":[],"stopped":[],"auto_allowed":{"edits":1,"tests":2},"sentence":"x")";
  // The number rows sit at the edges: 9223372036854775808 is one past the signed 64-bit maximum,
  // and 4294967295 is the largest unsigned 32-bit value. An array must supply exactly the four
  // fields of SetAway, with null holding the place of `until`. Records without fields take an
  // object or an empty array, but not null.
  const Case cases[] = {
      {"state without until", accepts(text<away::AwayState>("{" + state + "}")), true},
      {"state with null until", accepts(text<away::AwayState>("{" + state + R"(,"until":null})")), true},
      {"state with a repeated key", accepts(text<away::AwayState>("{" + state + R"(,"started_at":11})")), false},
      {"state past the i64 range",
       accepts(text<away::AwayState>(R"({"mode":"sleep","started_at":9223372036854775808,"safe_steps":true,"source":"app"})")),
       false},
      {"set away without until", accepts(value<away::SetAway>(R"({"mode":"sleep","safe_steps":true,"source":"app"})")),
       true},
      {"set away without source", accepts(value<away::SetAway>(R"({"mode":"sleep","safe_steps":true})")), false},
      {"set away with a capital mode",
       accepts(value<away::SetAway>(R"({"mode":"Sleep","safe_steps":true,"source":"app"})")), false},
      {"set away with a number for safe steps",
       accepts(value<away::SetAway>(R"({"mode":"sleep","safe_steps":1,"source":"app"})")), false},
      {"set away with a fractional until",
       accepts(value<away::SetAway>(R"({"mode":"sleep","until":1.5,"safe_steps":true,"source":"app"})")), false},
      {"set away mode as an object with a value",
       accepts(value<away::SetAway>(R"({"mode":{"meeting":1},"safe_steps":true,"source":"app"})")), false},
      {"set away mode as an object of two keys",
       accepts(value<away::SetAway>(R"({"mode":{"meeting":null,"sleep":null},"safe_steps":true,"source":"app"})")),
       false},
      {"set away as four values", accepts(value<away::SetAway>(R"(["meeting",null,true,"focus"])")), true},
      {"set away as three values", accepts(value<away::SetAway>(R"(["meeting",null,true])")), false},
      {"set away as five values", accepts(value<away::SetAway>(R"(["meeting",null,true,"app",1])")), false},
      {"set away as null", accepts(value<away::SetAway>("null")), false},
      {"get away from an empty object", accepts(value<away::GetAway>("{}")), true},
      {"get away from any object", accepts(value<away::GetAway>(R"({"x":1})")), true},
      {"get away from an empty array", accepts(value<away::GetAway>("[]")), true},
      {"get away from null", accepts(value<away::GetAway>("null")), false},
      {"get away from a string", accepts(value<away::GetAway>(R"("x")")), false},
      {"get away from a non-empty array", accepts(value<away::GetAway>("[1]")), false},
      {"end away from null", accepts(value<away::EndAway>("null")), false},
      {"summary parameters from an object", accepts(value<away::GetAwaySummary>(R"({"lang":"en"})")), true},
      {"summary with an unknown key", accepts(text<away::AwaySummary>("{" + summary + R"(,"later":true})")), true},
      {"summary without auto_allowed",
       accepts(text<away::AwaySummary>(
           R"({"session":null,"ended_at":null,"waiting":[],"done":[],"stopped":[],"sentence":"x"})")),
       false},
      {"counts at the u32 top", accepts(text<away::AwayCounts>(R"({"edits":4294967295,"tests":0})")), true},
      {"counts past the u32 top", accepts(text<away::AwayCounts>(R"({"edits":4294967296,"tests":0})")), false},
      {"negative counts", accepts(text<away::AwayCounts>(R"({"edits":-1,"tests":0})")), false},
  };
  for (const auto& c : cases) {
    // Just the fact of a throw is checked, not its type or text, so a refused row would also pass
    // if it failed for another reason. Keep each one wrong in a single way.
    if (c.ok)
      EXPECT_NO_THROW(c.read()) << c.label;
    else
      EXPECT_ANY_THROW(c.read()) << c.label;
  }
}

TEST(AwayRecords, ReadValues) {
  // One value combines three leniencies: the mode as an object with a null value, `until` left
  // out, and the unknown key `x`.
  const auto s = json::read_value<away::SetAway>(
      nlohmann::json::parse(R"({"mode":{"meeting":null},"safe_steps":false,"source":"focus","x":1})"));
  EXPECT_EQ(s.mode, away::AwayMode::Meeting);
  EXPECT_EQ(s.until, std::nullopt);
  EXPECT_EQ(s.source, away::AwaySource::Focus);
  // A parsed value has kept only the last of a repeated key.
  const auto last = json::read_value<away::SetAway>(
      nlohmann::json::parse(R"({"mode":"sleep","mode":"meeting","safe_steps":true,"source":"app"})"));
  EXPECT_EQ(last.mode, away::AwayMode::Meeting);

  // The mode is written in snake case as "short_break", and the unset end appears as null instead
  // of being left out.
  away::AwayState st{away::AwayMode::ShortBreak, 10, std::nullopt, true, away::AwaySource::App};
  EXPECT_EQ(json::write_text(st),
            R"({"mode":"short_break","started_at":10,"until":null,"safe_steps":true,"source":"app"})");
  // That null reads back as no end, so the record survives the round trip unchanged.
  EXPECT_EQ(json::read_text<away::AwayState>(json::write_text(st)), st);
}

}  // namespace
