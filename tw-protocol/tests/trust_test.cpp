/*
 * Table tests for three string rules on shell commands: folding white space, spotting shell
 * control characters, and deciding whether a command falls under a rule. The match table repeats
 * cases from the other two: uneven white space still matches, while a control character refuses a
 * command that otherwise begins with the rule.
 */
#include "tw-protocol/src/trust.hpp"

#include <gtest/gtest.h>

namespace {

namespace trust = tw_protocol::trust;

// Two bytes in UTF-8, so a check of single ASCII bytes would miss this space.
const std::string kNbsp = "\xC2\xA0";
const std::string kIdeoSpace = "\xE3\x80\x80";

TEST(TrustRules, NormalizeTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"npm test", "npm test"},
      {"  npm \t test\n", "npm test"},
      {"npm" + kNbsp + "test", "npm test"},
      {kIdeoSpace + "ls" + kIdeoSpace + "-la" + kIdeoSpace, "ls -la"},
      {" \t\r\n" + kNbsp, ""},
      {"", ""},
      {"echo 'a  b'", "echo 'a b'"},  // quotes are not words of their own here
      {"caf\xC3\xA9 x", "caf\xC3\xA9 x"},
      {"bad\xFF  byte", "bad\xFF byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trust::normalize_command(c.in), c.out);
  }
}

TEST(TrustRules, ShellControlTable) {
  struct Case {
    std::string in;
    bool control;
  };
  // Quotes give no protection: the quoted ";" counts as control. "$" and "(" count only together,
  // so $HOME and (x) pass.
  const Case cases[] = {
      {"npm test", false}, {"a; b", true}, {"a & b", true}, {"a | b", true}, {"echo `id`", true},
      {"echo $(id)", true}, {"echo $HOME", false}, {"a > f", true}, {"a < f", true}, {"a\nb", true},
      {"a\rb", true}, {"echo ';'", true}, {"echo (x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trust::has_shell_control(c.in), c.control);
  }
}

TEST(TrustRules, MatchTable) {
  struct Case {
    std::string rule, command;
    bool match;
  };
  // A rule matches whole leading words: "npm test" takes "npm test --watch" but not "npm tests".
  // An empty rule matches nothing, even an empty command.
  const Case cases[] = {
      {"npm test", "npm test", true},
      {"npm test", "npm   test", true},
      {"npm test", "npm\ttest --watch", true},
      {"npm test", "npm" + kNbsp + "test", true},
      {"npm test", "npm tests", false},
      {"npm test", "npm", false},
      {"npm test", "npm test; rm -rf /", false},
      {"npm test", "npm test > out.txt", false},
      {"npm test", "npm test && ls", false},
      {"git status", "git  status -s", true},
      {"git status", "git statusx", false},
      {"ls", "ls -la", true},
      {"", "ls", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " / " + c.command);
    EXPECT_EQ(trust::command_matches(c.rule, c.command), c.match);
  }
}

}  // namespace
