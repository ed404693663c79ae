/*
 * Checks the wording of notifications by building tables of calls with literal expected texts, in
 * English and Turkish, and comparing them in one shared helper. A text is computed while its table
 * is built, so the helper sees finished strings and needs the language just for its failure
 * message. Permission descriptions go through a fake set of safety tests that returns preset
 * answers and logs its arguments, which separates the wording rules from the real path and command
 * checks. Clock times depend on the process time zone, so those cases run in a fixture that pins
 * it to UTC. The end of the file compares the word splitter with what a real bash makes of the
 * same commands.
 */
#include "tw-daemon/src/notify/texts.hpp"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tw-daemon/src/agents/changes.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace TW_UNIT_ID {

namespace texts = tarnwell::notify::texts;
namespace tl = tw_protocol::timeline;
using texts::Language;

namespace {

constexpr Language EN = Language::English;
constexpr Language TR = Language::Turkish;
// The ellipsis character as its three UTF-8 bytes. The length limits in these tables count it as
// one character, so an expected text can be longer in bytes than its limit.
const std::string kEll = "\xE2\x80\xA6";

// One row of a table. English and Turkish rows often share a label, so the language has to be
// given here as well as in the call, or a failure names the wrong one.
struct Case {
  const char* label;
  Language lang;
  std::string got;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so a wrong text does not hide the rows after it.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label << " (" << c.lang.tag() << ")";
}

// Builds a shell detail, which converts to the general detail type on return. Leaving out the
// description and leaving out the folder are cases of their own, hence the optional defaults.
tl::ToolDetail shell(std::string command, std::optional<std::string> description = std::nullopt,
                     std::optional<std::string> cwd = std::nullopt) {
  tl::ToolDetail::Shell s;
  s.command = std::move(command);
  s.description = std::move(description);
  s.cwd = std::move(cwd);
  return s;
}

TEST(NotifyTexts, PermissionTitleAndBody) {
  // A long command is shortened in the middle, not at its end: the 68 characters become 43,
  // keeping "npm run" and the last two words. The tail often says what the command acts on, so it
  // must stay visible.
  const std::string long_cmd = "npm run build -- --watch --verbose --config ./config/production.json";
  const std::string preview = "npm run " + kEll + " --config ./config/production.json";
  // Keeps just the body, the second half of the pair. The title does not vary with the detail and
  // is checked once per language after the table.
  auto body = [](Language lang, std::optional<tl::ToolDetail> d, std::string tool = "Bash") {
    return texts::permission(lang, d, tool).second;
  };
  // The Turkish purpose loses its final period and is completed with "istiyor", so it must be a
  // Turkish verb phrase; "Run the tests" does not fit and the general sentence is used. The
  // clipped purpose keeps 51 characters plus the ellipsis, 52 in all, although it takes more
  // bytes. Clipping falls back to a word boundary, so the single word of 61 letters leaves nothing
  // but the ellipsis.
  check({
      {"shell", EN, body(EN, shell("npm test")), "Wants to run: npm test"},
      {"shell, long command", EN, body(EN, shell(long_cmd)), "Wants to run: " + preview},
      {"shell with a Turkish purpose", TR, body(TR, shell("npm test", "Testleri çalıştırmak.")),
       "Testleri çalıştırmak istiyor: npm test"},
      {"shell with an English description", TR, body(TR, shell("npm test", "Run the tests")),
       "Şu komutu çalıştırmak istiyor: npm test"},
      {"shell without a description", TR, body(TR, shell("ls")), "Şu komutu çalıştırmak istiyor: ls"},
      {"English ignores the purpose", EN, body(EN, shell("ls", "Dosyaları listelemek")), "Wants to run: ls"},
      {"long purpose clipped to 52", TR,
       body(TR, shell("ls", "Bu klasördeki bütün dosyaları ve alt klasörleri tek tek listelemek")),
       "Bu klasördeki bütün dosyaları ve alt klasörleri tek" + kEll + " istiyor: ls"},
      {"edit", EN, body(EN, tl::ToolDetail::Edit{"src/main.cpp", std::nullopt}), "Wants to edit src/main.cpp."},
      {"edit", TR, body(TR, tl::ToolDetail::Edit{"src/main.cpp", std::nullopt}),
       "src/main.cpp dosyasını düzenlemek istiyor."},
      {"write", EN, body(EN, tl::ToolDetail::Write{"a.txt", std::nullopt}), "Wants to create a.txt."},
      {"write", TR, body(TR, tl::ToolDetail::Write{"a.txt", std::nullopt}), "a.txt dosyasını oluşturmak istiyor."},
      {"fetch", EN, body(EN, tl::ToolDetail::Fetch{"https://example.com"}), "Wants to open https://example.com."},
      {"fetch", TR, body(TR, tl::ToolDetail::Fetch{"https://example.com"}),
       "https://example.com adresini açmak istiyor."},
      {"read uses the tool name", EN, body(EN, tl::ToolDetail::Read{"a"}, "Read"), "Wants to use Read."},
      {"no detail", TR, body(TR, std::nullopt, "WebSearch"), "WebSearch aracını kullanmak istiyor."},
      {"tool name clipped to 60", EN, body(EN, std::nullopt, std::string(61, 't')), "Wants to use " + kEll + "."},
  });
  EXPECT_EQ(texts::permission(EN, std::nullopt, "x").first, "Permission requested");
  EXPECT_EQ(texts::permission(TR, std::nullopt, "x").first, "İzin istiyor");
}

// Up to three options are spelled out after the question, with the joining words of the language;
// a fourth makes the list too long and drops it altogether.
TEST(NotifyTexts, QuestionBody) {
  const std::vector<std::string> four = {"A", "B", "C", "D"};
  // Two words of 60 make 121 characters with the space. The second does not fit within 110, so the
  // cut goes back to the space and leaves 60 letters and the ellipsis.
  const std::string long_q = std::string(60, 'q') + " " + std::string(60, 'r');
  // Choices take their room from the question: "Yes or No." is ten characters, which leaves 99 of
  // 109, too few for a first word of 100 letters, so just the ellipsis stands before the choices.
  // The clipped label is "one two three four five", 23 characters, plus the ellipsis, which fills
  // the 24.
  check({
      {"no options", EN, texts::question_body(EN, "Which one?", {}), "Which one?"},
      {"one option", EN, texts::question_body(EN, "Proceed?", {"Yes"}), "Proceed? Yes."},
      {"two options", EN, texts::question_body(EN, "Proceed?", {"Yes", "No"}), "Proceed? Yes or No."},
      {"two options", TR, texts::question_body(TR, "Devam?", {"Evet", "Hayır"}), "Devam? Evet ya da Hayır."},
      {"three options", EN, texts::question_body(EN, "Pick?", {"A", "B", "C"}), "Pick? A, B, or C."},
      {"three options", TR, texts::question_body(TR, "Seç?", {"A", "B", "C"}), "Seç? A, B ya da C."},
      {"four options: the question alone", EN, texts::question_body(EN, "Pick?", four), "Pick?"},
      {"labels clipped to 24", EN, texts::question_body(EN, "Q?", {"one two three four five six seven"}),
       "Q? one two three four five" + kEll + "."},
      {"question within 110 alone", EN, texts::question_body(EN, long_q, four), std::string(60, 'q') + kEll},
      {"question within 109 less the choices", EN, texts::question_body(EN, std::string(100, 'q') + " end", {"Yes", "No"}),
       kEll + " Yes or No."},
  });
}

TEST(NotifyTexts, PlanBody) {
  // Mixes what a step line may look like: a number with a period or a parenthesis, a carriage
  // return at the end, indentation and bold marks. "Plan:" and "Thanks" carry no marker, so they
  // are not counted.
  const std::string three = "Plan:\n1. Add the model\r\n2) Write the **migration**\n  - Update the API\nThanks";
  // The count covers the five steps while the text names the first three, with an ellipsis for the
  // rest. The "10." checks that a number of two digits is a marker too.
  const std::string five = "- Add the model\n- Write the migration\n* Update the API\n10. Test it\n- Ship";
  // A marker needs a space after it, so "-no space" is ordinary text. A step is tested for
  // emptiness after its markup is removed, which is why a pair of backquotes does not count. With
  // no steps at all the plan's own text is shown, clipped.
  check({
      {"no steps", EN, texts::plan_body(EN, "Just refactor the `parser`."), "Just refactor the parser."},
      {"no steps, clipped to 110", EN, texts::plan_body(EN, std::string(200, 'x')), kEll},
      {"three steps", EN, texts::plan_body(EN, three), "3 steps: Add the model, Write the migration, Update the API"},
      {"three steps", TR, texts::plan_body(TR, three), "3 adım: Add the model, Write the migration, Update the API"},
      {"five steps", EN, texts::plan_body(EN, five), "5 steps: Add the model, Write the migration, Update the API" + kEll},
      {"five steps", TR, texts::plan_body(TR, five), "5 adım: Add the model, Write the migration, Update the API" + kEll},
      {"one step", EN, texts::plan_body(EN, "- Only this"), "1 step: Only this"},
      {"empty steps and non-steps are dropped", EN, texts::plan_body(EN, "- ``\n-no space\n1.no space\n* Real"),
       "1 step: Real"},
      {"empty plan", EN, texts::plan_body(EN, ""), ""},
  });
}

TEST(NotifyTexts, PermissionSentence) {
  using K = std::optional<std::string>;
  // A known code decides the text and the given sentence, here "x", is ignored; an unknown code
  // falls back to that sentence. Without a code, a known Turkish sentence is turned into English,
  // but an English one is left as it is even when Turkish is asked for.
  check({
      {"code in English", EN, std::string(texts::permission_sentence(EN, K("network"), "x")),
       "Wants to connect to the internet"},
      {"code in Turkish", TR, std::string(texts::permission_sentence(TR, K("install_package"), "x")),
       "Yeni bir paket kurmak istiyor"},
      {"unknown code", EN, std::string(texts::permission_sentence(EN, K("teleport"), "Teleports")), "Teleports"},
      {"Turkish sentence translated", EN,
       std::string(texts::permission_sentence(EN, std::nullopt, "Proje dışında bir dosyayı değiştirmek istiyor")),
       "Wants to change a file outside the project"},
      {"English sentence unchanged", TR, std::string(texts::permission_sentence(TR, std::nullopt, "Wants to run tests")),
       "Wants to run tests"},
      {"English sentence unchanged", EN, std::string(texts::permission_sentence(EN, std::nullopt, "Wants to run tests")),
       "Wants to run tests"},
      {"free text unchanged", EN, std::string(texts::permission_sentence(EN, std::nullopt, "runs ls")), "runs ls"},
  });
}

// Safety tests that answer what a case tells them and record what they saw.
struct FakeSafety {
  // The defaults are the answers that trigger nothing: no deletion, not a safe test command, path
  // inside the project. A case with an empty initializer is therefore decided by its tool, detail
  // and input alone.
  bool deletes = false;
  bool safe_command = false;
  bool inside = true;
  // The calls in the order they were made, commands and paths together. The deletion test leaves
  // no entry.
  std::vector<std::string> seen;

  // The returned functions hold a pointer to this object, so it must stay alive and in place while
  // they are used. Changing a flag later changes their answers.
  texts::Safety tests() {
    return texts::Safety{
        [this](const tl::PermissionItem&) { return deletes; },
        [this](const std::string& c, const std::string& f, const std::optional<std::string>& cwd) {
          // A missing working folder is written as "-", so it can be told apart from an empty
          // project folder, which leaves a blank between the bars.
          seen.push_back("command " + c + " | " + f + " | " + cwd.value_or("-"));
          return safe_command;
        },
        [this](const std::string& f, const std::string& p) {
          seen.push_back("inside " + f + " | " + p);
          return inside;
        },
    };
  }
};

// Flattens the result into one comparable line, with "-" for a missing code. The effect is printed
// only when it has a kind, so an effect without one does not show up in the line at all.
std::string describe(const tl::PermissionHuman& h) {
  std::string out = h.kind.value_or("-") + " | " + h.sentence;
  if (h.effect_kind) out += " | " + *h.effect_kind + " | " + h.effect.value_or("-");
  return out;
}

TEST(NotifyTexts, HumanDescriptions) {
  struct HumanCase {
    const char* label;
    Language lang;
    std::string tool;
    std::optional<tl::ToolDetail> detail;
    tw_protocol::json::Value input;
    // The answers for this row alone. A row names just the flag it changes, as in {.inside =
    // false}, and the others keep their defaults.
    FakeSafety safety;
    std::string want;
  };
  const auto obj = tw_protocol::json::Value::object();
  // Input that names an application. The computer tools need it for their sentence, and another
  // tool given the same input must ignore it.
  const tw_protocol::json::Value app = {{"app", "Safari"}};
  // The effect part as describe() prints it, with its leading bar, so that it can be appended to
  // the expected sentence of an install row.
  const std::string install_en =
      " | download_and_update_config | Downloads the package and updates the project configuration file.";
  const std::string install_tr = " | download_and_update_config | İnternetten indirir, proje ayar dosyası güncellenir.";
  // The path is fixed because the fake decides whether it is inside the project; the rows differ
  // in the diff, where a deletion is recognized.
  auto edit = [](std::string diff) { return tl::ToolDetail(tl::ToolDetail::Edit{"src/a.txt", std::move(diff)}); };
  // The rows also fix the order of the rules. The deletion test comes before the install rule, so
  // "npm i x" becomes delete_files when the fake says so. Matching works on whole shell words
  // after quotes and backslashes are resolved: r\m counts as rm, while rm-x does not. "git push"
  // is found after "cd app &&", but its two words must be adjacent, and an installer behind sudo
  // is not matched. A command that cannot be split has no words and gets the general description.
  std::vector<HumanCase> cases = {
      {"computer view", EN, "computer_view", std::nullopt, app, {}, "- | Wants to view Safari"},
      {"computer view", TR, "computer_view", std::nullopt, app, {}, "- | Safari penceresini okumak istiyor"},
      {"computer control", EN, "computer_control", std::nullopt, app, {}, "- | Wants to control Safari"},
      {"computer control", TR, "computer_control", std::nullopt, app, {}, "- | Safari uygulamasını kontrol etmek istiyor"},
      {"computer tool without an app", EN, "computer_view", std::nullopt, obj, {}, "run_command | Wants to run a command"},
      {"app given to another tool", EN, "Bash", shell("ls"), app, {}, "run_command | Wants to run a command"},
      {"the deletion test wins", EN, "Bash", shell("npm i x"), obj, {.deletes = true}, "delete_files | Wants to delete files"},
      {"rm", TR, "Bash", shell("rm -rf build"), obj, {}, "delete_files | Dosya silmek istiyor"},
      {"rmdir", EN, "Bash", shell("rmdir out"), obj, {}, "delete_files | Wants to delete files"},
      {"unlink", EN, "Bash", shell("unlink x"), obj, {}, "delete_files | Wants to delete files"},
      {"rm inside quotes is still the word rm", EN, "Bash", shell("echo 'rm'"), obj, {}, "delete_files | Wants to delete files"},
      {"rm part of a word", EN, "Bash", shell("echo rm-x"), obj, {}, "run_command | Wants to run a command"},
      {"a backslash inside a word", EN, "Bash", shell("r\\m x"), obj, {}, "delete_files | Wants to delete files"},
      {"push after cd", EN, "Bash", shell("cd app && git push origin main"), obj, {}, "push_changes | Wants to push changes"},
      {"push", TR, "Bash", shell("git push"), obj, {}, "push_changes | Değişiklikleri göndermek istiyor"},
      {"git not directly followed by push", EN, "Bash", shell("git -C x push"), obj, {}, "run_command | Wants to run a command"},
      {"quoted push still a word", EN, "Bash", shell("git \"push\""), obj, {}, "push_changes | Wants to push changes"},
      {"npm i", EN, "Bash", shell("npm i lodash"), obj, {}, "install_package | Wants to install a package" + install_en},
      {"pip3 install", TR, "Bash", shell("pip3 install requests"), obj, {},
       "install_package | Yeni bir paket kurmak istiyor" + install_tr},
      {"yarn add", EN, "Bash", shell("yarn add react"), obj, {}, "install_package | Wants to install a package" + install_en},
      {"bun upgrade", EN, "Bash", shell("bun upgrade"), obj, {}, "install_package | Wants to install a package" + install_en},
      {"pip without install", EN, "Bash", shell("pip list"), obj, {}, "run_command | Wants to run a command"},
      {"npm alone", EN, "Bash", shell("npm"), obj, {}, "run_command | Wants to run a command"},
      {"install not second", EN, "Bash", shell("sudo npm install"), obj, {}, "run_command | Wants to run a command"},
      {"git fetch", EN, "Bash", shell("git fetch"), obj, {}, "network | Wants to connect to the internet"},
      {"curl", TR, "Bash", shell("curl -s https://x"), obj, {}, "network | İnternete bağlanmak istiyor"},
      {"wget", EN, "Bash", shell("wget x"), obj, {}, "network | Wants to connect to the internet"},
      {"safe test run", EN, "Bash", shell("npm test", std::nullopt, "/p/sub"), obj, {.safe_command = true},
       "run_tests | Wants to run tests"},
      {"safe test run", TR, "Bash", shell("npm test"), obj, {.safe_command = true},
       "run_tests | Testleri çalıştırmak istiyor"},
      {"other command", EN, "Bash", shell("make"), obj, {}, "run_command | Wants to run a command"},
      {"an unclosed quote has no words", EN, "Bash", shell("echo 'rm -rf /"), obj, {},
       "run_command | Wants to run a command"},
      {"a trailing backslash has no words", EN, "Bash", shell("rm x \\"), obj, {}, "run_command | Wants to run a command"},
      {"edit outside", EN, "Edit", edit(""), obj, {.inside = false},
       "outside_project | Wants to change a file outside the project"},
      {"edit outside", TR, "Edit", edit("/dev/null"), obj, {.inside = false},
       "outside_project | Proje dışında bir dosyayı değiştirmek istiyor"},
      {"edit to /dev/null", EN, "Edit", edit("--- a/x\n+++ /dev/null\n"), obj, {}, "delete_files | Wants to delete files"},
      {"apply-patch deletion", EN, "Edit", edit("*** Begin Patch\n*** Delete File: x\n"), obj, {},
       "delete_files | Wants to delete files"},
      {"deletion marker in another case", EN, "Edit", edit("*** delete file: x"), obj, {},
       "run_command | Wants to run a command"},
      {"edit without diff", EN, "Edit", tl::ToolDetail(tl::ToolDetail::Edit{"a", std::nullopt}), obj, {},
       "run_command | Wants to run a command"},
      {"write outside", EN, "Write", tl::ToolDetail(tl::ToolDetail::Write{"/etc/x", std::nullopt}), obj,
       {.inside = false}, "outside_project | Wants to change a file outside the project"},
      {"write inside", EN, "Write", tl::ToolDetail(tl::ToolDetail::Write{"x", std::nullopt}), obj, {},
       "run_command | Wants to run a command"},
      {"fetch", EN, "WebFetch", tl::ToolDetail(tl::ToolDetail::Fetch{"https://x"}), obj, {},
       "network | Wants to connect to the internet"},
      {"read", EN, "Read", tl::ToolDetail(tl::ToolDetail::Read{"/etc/passwd"}), obj, {},
       "run_command | Wants to run a command"},
      {"search", EN, "Grep", tl::ToolDetail(tl::ToolDetail::Search{"x", "grep"}), obj, {},
       "run_command | Wants to run a command"},
      {"sub-agent", EN, "Task", tl::ToolDetail(tl::ToolDetail::SubAgent{"d", std::nullopt}), obj, {},
       "run_command | Wants to run a command"},
      {"mcp", EN, "mcp__x", tl::ToolDetail(tl::ToolDetail::Mcp{"s", "t", std::nullopt, std::nullopt}), obj, {},
       "run_command | Wants to run a command"},
      {"plan", EN, "ExitPlanMode", tl::ToolDetail(tl::ToolDetail::Plan{"p"}), obj, {},
       "run_command | Wants to run a command"},
      {"other", EN, "X", tl::ToolDetail(tl::ToolDetail::Other{}), obj, {}, "run_command | Wants to run a command"},
      {"no detail", TR, "X", std::nullopt, obj, {}, "run_command | Bir komut çalıştırmak istiyor"},
  };
  // The reference is not const because tests() is not a const method, and the functions it returns
  // point into this very row.
  for (auto& c : cases) {
    tl::PermissionItem item;
    item.tool_name = c.tool;
    item.detail = c.detail;
    item.input = c.input;
    EXPECT_EQ(describe(texts::human(c.lang, item, "/p", c.safety.tests())), c.want)
        << c.label << " (" << c.lang.tag() << ")";
  }
}

TEST(NotifyTexts, HumanPassesTheFoldersToTheSafetyTests) {
  // Collects the calls of three descriptions in one log. The returned descriptions are ignored,
  // since only the arguments matter here.
  FakeSafety fake{.safe_command = true};
  tl::PermissionItem item;
  item.detail = shell("pytest -q", std::nullopt, "/p/sub");
  texts::human(EN, item, "/p", fake.tests());
  item.detail = shell("pytest");
  // Neither a project folder nor a working folder is given; the command test must receive the
  // empty folder unchanged instead of a made-up one.
  texts::human(EN, item, "", fake.tests());
  item.detail = tl::ToolDetail::Edit{"../x", std::nullopt};
  texts::human(EN, item, "/p", fake.tests());
  // The exact list also proves that the command test is not asked about an edit, nor the path test
  // about a command. Note the argument order: command first and folder second for one, folder
  // first and path second for the other.
  EXPECT_EQ(fake.seen, (std::vector<std::string>{"command pytest -q | /p | /p/sub", "command pytest |  | -",
                                                 "inside /p | ../x"}));
}

TEST(NotifyTexts, HumanWithTheStandardTests) {
  // Away mode's own tests: a relative path inside the folder is inside, one
  // that climbs out is not, and an unknown folder contains nothing.
  tl::PermissionItem item;
  item.detail = tl::ToolDetail::Write{"notes.txt", std::nullopt};
  EXPECT_EQ(texts::human(EN, item, "/tmp").kind, "run_command");
  item.detail = tl::ToolDetail::Write{"../etc/passwd", std::nullopt};
  EXPECT_EQ(texts::human(EN, item, "/tmp").kind, "outside_project");
  EXPECT_EQ(texts::human(EN, item, "").kind, "outside_project");
}

TEST(NotifyTexts, LegacyPermissionCodes) {
  struct LegacyCase {
    const char* label;
    Language lang;
    // Filled by position in the table: the first value is the code, the third the sentence and the
    // fourth the effect. A new field or another order in that type would shift these values.
    tl::PermissionHuman in;
    std::string want;
  };
  const std::string effect_tr = "İnternetten indirir, proje ayar dosyası güncellenir.";
  // A missing code is looked up from the sentence in the table of the given language only, so an
  // English sentence under Turkish stays without one. A code that is already there wins, even when
  // the sentence says something else. In the last row describe() leaves out the effect, which
  // shows that it was given no kind.
  const std::vector<LegacyCase> cases = {
      {"code from the Turkish sentence", TR, {std::nullopt, std::nullopt, "Dosya silmek istiyor", std::nullopt},
       "delete_files | Dosya silmek istiyor"},
      {"English sentence, Turkish table", TR, {std::nullopt, std::nullopt, "Wants to delete files", std::nullopt},
       "- | Wants to delete files"},
      {"English sentence, English table", EN, {std::nullopt, std::nullopt, "Wants to push changes", std::nullopt},
       "push_changes | Wants to push changes"},
      {"a present code is kept", TR, {"network", std::nullopt, "Dosya silmek istiyor", std::nullopt},
       "network | Dosya silmek istiyor"},
      {"install effect gets its kind", TR,
       {std::nullopt, std::nullopt, "Yeni bir paket kurmak istiyor", effect_tr},
       "install_package | Yeni bir paket kurmak istiyor | download_and_update_config | " + effect_tr},
      {"another effect stays without kind", TR, {std::nullopt, std::nullopt, "x", "something"}, "- | x"},
  };
  // Each row is copied because the function fills in the codes in place and the table is const.
  for (auto c : cases) {
    texts::legacy_permission_codes(c.lang, c.in);
    EXPECT_EQ(describe(c.in), c.want) << c.label;
  }
}

TEST(NotifyTexts, TrustedNotice) {
  // 150 letters, a space and 60 more make 211 characters, past the limit of 200, so the second
  // word goes and the ellipsis follows the first.
  const std::string long_cmd = std::string(150, 'a') + " " + std::string(60, 'b');
  check({
      {"short", TR, texts::trusted_notice(TR, "npm test"), "Güvenilen komut sormadan çalıştırıldı: npm test"},
      {"short", EN, texts::trusted_notice(EN, "npm test"), "Trusted command ran without asking: npm test"},
      {"clipped to 200", EN, texts::trusted_notice(EN, long_cmd),
       "Trusted command ran without asking: " + std::string(150, 'a') + kEll},
  });
}

TEST(NotifyTexts, FinishedAndFailedTurns) {
  using S = std::optional<std::string>;
  // A summary is cut to its first sentence, its closing marks ("?!:" as well) are replaced by one
  // period, and the file count is added unless it is zero. A blank summary or an empty error
  // counts as missing. The head of 80 and 30 letters is 111 characters with its space, so the
  // second word is dropped. An error gives its first line that has text, without the trailing
  // dots; one of 91 characters is cut back to its first 70 letters to stay within 79.
  check({
      {"subtitle without duration", EN, texts::done_subtitle(EN, std::nullopt), "Done"},
      {"subtitle without duration", TR, texts::done_subtitle(TR, std::nullopt), "Bitti"},
      {"subtitle", EN, texts::done_subtitle(EN, 65'000), "Done \xC2\xB7 1m"},
      {"subtitle", TR, texts::done_subtitle(TR, 5'400'000), "Bitti \xC2\xB7 1 sa 30 dk"},
      {"exclamation, no files", EN, texts::done_body(EN, S("All done!"), 0), "All done."},
      {"exclamation, two files", EN, texts::done_body(EN, S("All done!"), 2), "All done. 2 files changed."},
      {"one file", EN, texts::done_body(EN, S("All done!"), 1), "All done. 1 file changed."},
      {"first sentence only", EN, texts::done_body(EN, S("Fixed the login redirect. Also tidied."), 3),
       "Fixed the login redirect. 3 files changed."},
      {"Turkish", TR, texts::done_body(TR, S("Hepsi tamam?!:"), 3), "Hepsi tamam. 3 dosya değişti."},
      {"no summary", EN, texts::done_body(EN, std::nullopt, 0), "Turn finished."},
      {"blank summary", TR, texts::done_body(TR, S(" \n "), 1), "Tur bitti. 1 dosya değişti."},
      {"head clipped to 109 less the tail", EN, texts::done_body(EN, S(std::string(80, 'a') + " " + std::string(30, 'b')), 12),
       std::string(80, 'a') + kEll + ". 12 files changed."},
      {"failed without error", EN, texts::failed_turn_body(EN, std::nullopt), "Turn failed. Reply to restart."},
      {"failed without error", TR, texts::failed_turn_body(TR, S("")), "Tur başarısız bitti. Yanıtlarsan yeniden başlar."},
      {"first line of the error", EN, texts::failed_turn_body(EN, S("\n  boom...  \nstack")), "boom. Reply to restart."},
      {"error clipped to 79", EN, texts::failed_turn_body(EN, S(std::string(70, 'e') + " " + std::string(20, 'f'))),
       std::string(70, 'e') + kEll + ". Reply to restart."},
      {"usage limit", EN, texts::rate_body(EN, "Claude Code", std::nullopt), "Claude Code reached its usage limit."},
      {"usage limit with resume", EN, texts::rate_body(EN, "Codex", S("14:30")),
       "Codex reached its usage limit. Resumes at 14:30."},
      {"usage limit with resume", TR, texts::rate_body(TR, "Claude Code", S("09:05")),
       "Claude Code kullanım sınırına ulaştı. 09:05\xE2\x80\x99te kendiliğinden devam eder."},
      {"label clipped to 35", EN, texts::rate_body(EN, std::string(40, 'x'), std::nullopt),
       kEll + " reached its usage limit."},
  });
}

// Pins the time zone, because the expected clock times are local times. The setting belongs to the
// whole process, so it has to be put back for the tests that run afterwards.
class NotifyTextsUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (tz) saved_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed variable at once; the reentrant time functions are not
    // required to do so themselves.
    tzset();
  }
  void TearDown() override {
    // An unset variable must be removed again, not set to an empty text: unset means the machine's
    // own zone, while an empty value is commonly read as UTC.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(NotifyTextsUtc, Routines) {
  using S = std::optional<std::string>;
  // In full this is 22:13:20; the seconds are dropped, not rounded.
  const std::int64_t next = 1'700'000'000'000;  // 22:13 UTC
  const std::string long_error = std::string(100, 'e') + " " + std::string(20, 'f');
  // The arguments after the error are canceled, timed out, the time limit in seconds and the next
  // attempt in milliseconds. Canceled beats timed out, and both replace the error text. The long
  // error shows how the next attempt takes room: its 100-letter word fits within 109, but with a
  // next attempt the limit is 80 and just the ellipsis is left. A single skipped run is named by
  // its time, several by their count and the latest time.
  check({
      {"output", EN, texts::routine_output(EN, S("**Report** ready")), "Report ready"},
      {"no output", EN, texts::routine_output(EN, std::nullopt), "Routine finished."},
      {"blank output", TR, texts::routine_output(TR, S(" ** ")), "Rutin başarıyla tamamlandı."},
      {"canceled", EN, texts::routine_failure(EN, S("x"), true, true, 60, std::nullopt), "Canceled."},
      {"canceled", TR, texts::routine_failure(TR, std::nullopt, true, false, 60, std::nullopt), "İptal edildi."},
      {"timed out", EN, texts::routine_failure(EN, S("timed out after 3600s"), false, true, 3600, std::nullopt),
       "Timed out (1h)."},
      {"timed out", TR, texts::routine_failure(TR, std::nullopt, false, true, 21'600, std::nullopt),
       "Zaman aşımına uğradı (6 sa)."},
      {"error line", EN, texts::routine_failure(EN, S("\nexit status 2...\ntrace"), false, false, 0, std::nullopt),
       "exit status 2."},
      {"no error", EN, texts::routine_failure(EN, std::nullopt, false, false, 0, std::nullopt), "Routine failed."},
      {"no error", TR, texts::routine_failure(TR, S(""), false, false, 0, std::nullopt), "Rutin hatayla bitti."},
      {"error clipped to 109", EN, texts::routine_failure(EN, S(long_error), false, false, 0, std::nullopt),
       std::string(100, 'e') + kEll + "."},
      {"next attempt", EN, texts::routine_failure(EN, std::nullopt, true, false, 0, next),
       "Canceled. Next attempt at 22:13."},
      {"next attempt", TR, texts::routine_failure(TR, std::nullopt, false, false, 0, next),
       "Rutin hatayla bitti. Sonraki deneme 22:13."},
      {"next attempt clips to 80", EN, texts::routine_failure(EN, S(long_error), false, false, 0, next),
       kEll + " Next attempt at 22:13."},
      {"one skipped", EN, texts::skipped_body(EN, 1, "09:00"),
       "Skipped the 09:00 run because the previous run was still active."},
      {"one skipped", TR, texts::skipped_body(TR, 1, "09:00"),
       "Önceki çalışma hâlâ sürdüğü için 09:00 çalışması başlatılmadı."},
      {"two skipped", EN, texts::skipped_body(EN, 2, "09:00"),
       "Skipped 2 runs because the previous run was still active. Latest: 09:00."},
      {"two skipped", TR, texts::skipped_body(TR, 2, "09:00"),
       "Önceki çalışma hâlâ sürdüğü için 2 çalışma başlatılmadı (son: 09:00)."},
  });
  EXPECT_EQ(tarnwell::notify::local_hhmm(next), "22:13");
  // One millisecond before the epoch belongs to the minute before midnight. Dividing toward zero
  // would give 00:00 instead, so the conversion has to round down.
  EXPECT_EQ(tarnwell::notify::local_hhmm(-1), "23:59");
  // The largest value gives an empty text, so a caller can get no time at all and must cope with
  // that.
  EXPECT_EQ(tarnwell::notify::local_hhmm(std::numeric_limits<std::int64_t>::max()), "");
}

TEST(NotifyTexts, HostAndLiveSummary) {
  // Turns a missing summary into a visible mark, so that it cannot be mistaken for an empty text.
  auto live = [](Language l, std::optional<std::uint64_t> ms, std::uint64_t files) {
    return texts::live_summary(l, ms, files).value_or("<none>");
  };
  // With no agents the online text still has a sentence, while the offline text is empty. The live
  // summary shows at least one second and rounds down, so 59,999 ms is 59 seconds. From a minute
  // on it counts whole minutes without hours: 5,400,000 ms is 90 minutes, unlike the durations
  // tested further down.
  check({
      {"online 0", EN, texts::online_body(EN, 0), "0 agents are running."},
      {"online 1", EN, texts::online_body(EN, 1), "1 agent is running."},
      {"online 2", EN, texts::online_body(EN, 2), "2 agents are running."},
      {"online 1", TR, texts::online_body(TR, 1), "1 ajan devam ediyor."},
      {"offline 0", EN, texts::offline_body(EN, 0), ""},
      {"offline 0", TR, texts::offline_body(TR, 0), ""},
      {"offline 1", EN, texts::offline_body(EN, 1), "1 agent was working when it went offline."},
      {"offline 2", EN, texts::offline_body(EN, 2), "2 agents were working when it went offline."},
      {"offline 2", TR, texts::offline_body(TR, 2), "Bağlantı koptuğunda 2 ajan çalışıyordu."},
      {"nothing", EN, live(EN, std::nullopt, 0), "<none>"},
      {"0 ms", EN, live(EN, 0, 0), "1 s"},
      {"59,999 ms", TR, live(TR, 59'999, 0), "59 sn"},
      {"60,000 ms", EN, live(EN, 60'000, 0), "1 min"},
      {"an hour and a half", TR, live(TR, 5'400'000, 0), "90 dk"},
      {"one file", EN, live(EN, std::nullopt, 1), "1 file"},
      {"both", EN, live(EN, 180'000, 2), "3 min \xC2\xB7 2 files"},
      {"both", TR, live(TR, 180'000, 2), "3 dk \xC2\xB7 2 dosya"},
  });
}

TEST(NotifyTexts, Digest) {
  // The numbers are finished turns, errors, changed files, tokens and cost. Tokens are shortened
  // from 1000 on, so 12,345 becomes 12.3K. The costs pin the rounding: 0.125 is exact in binary
  // and its half goes to the even digit, $0.12, while 12.345 is stored slightly above the half and
  // gives $12.35. Adding a half before cutting would change the first of them.
  check({
      {"1 token", EN, texts::digest_body(EN, 1, 0, 1, 1, 0.0),
       "1 turn finished, 0 errors. 1 file changed. 1 token \xC2\xB7 $0.00"},
      {"999 tokens", EN, texts::digest_body(EN, 2, 1, 0, 999, 1.5),
       "2 turns finished, 1 error. 0 files changed. 999 tokens \xC2\xB7 $1.50"},
      {"1000 tokens", EN, texts::digest_body(EN, 0, 2, 3, 1000, 0.125),
       "0 turns finished, 2 errors. 3 files changed. 1.0K tokens \xC2\xB7 $0.12"},
      {"12,345 tokens", EN, texts::digest_body(EN, 3, 0, 2, 12'345, 12.345),
       "3 turns finished, 0 errors. 2 files changed. 12.3K tokens \xC2\xB7 $12.35"},
      {"1 token", TR, texts::digest_body(TR, 1, 0, 1, 1, 0.0),
       "1 tur bitti, 0 hata. 1 dosya değişti. 1 token \xC2\xB7 $0.00"},
      {"12,345 tokens", TR, texts::digest_body(TR, 3, 1, 2, 12'345, 1.5),
       "3 tur bitti, 1 hata. 2 dosya değişti. 12.3K token \xC2\xB7 $1.50"},
      {"subtitle", EN, texts::digest_subtitle(EN, 1, 2), "1 agent \xC2\xB7 2 routines"},
      {"subtitle", EN, texts::digest_subtitle(EN, 0, 1), "0 agents \xC2\xB7 1 routine"},
      {"subtitle", TR, texts::digest_subtitle(TR, 2, 1), "2 ajan \xC2\xB7 1 rutin"},
  });
}

// Builds a release note with the given number of items, titled from 1 upward in Turkish and, with
// one exception, in English.
tw_protocol::system::ReleaseNote note(std::size_t items) {
  tw_protocol::system::ReleaseNote n;
  for (std::size_t i = 0; i < items; ++i) {
    tw_protocol::system::ReleaseItem item;
    item.title = "Yenilik " + std::to_string(i + 1);
    // The second item gets no English title, so the English text has to fall back to its Turkish
    // one.
    if (i != 1) item.title_en = "Feature " + std::to_string(i + 1);
    n.items.push_back(item);
  }
  return n;
}

TEST(NotifyTexts, Notices) {
  // Sizes are counted in binary units although the texts say MB and GB: half of this is 512 MB.
  const std::uint64_t gib = 1ULL << 30;
  auto long_note = note(1);
  // 50 and 20 letters with a space are 71 characters, past the 60 allowed for a title.
  long_note.items[0].title_en = std::string(50, 'x') + " " + std::string(20, 'y');
  // Two titles are named and the rest counted, so five items end in "3 more". Sizes have one
  // decimal below 10 and none from there on; 10.5 becomes 11, where rounding to even would give
  // 10. The unit is chosen before rounding: 999.5 GiB still prints as 1000 GB, and 1000 GiB, not
  // 1024, is already shown in TB. Turkish takes a decimal comma and puts the percent sign in
  // front.
  check({
      {"no items", EN, texts::updated_body(EN, note(0)), "The new version is running."},
      {"no items", TR, texts::updated_body(TR, note(0)), "Yeni sürüm çalışıyor."},
      {"one item", EN, texts::updated_body(EN, note(1)), "Feature 1"},
      {"two items, one without English", EN, texts::updated_body(EN, note(2)), "Feature 1 \xC2\xB7 Yenilik 2"},
      {"three items", EN, texts::updated_body(EN, note(3)), "Feature 1 \xC2\xB7 Yenilik 2 \xC2\xB7 1 more"},
      {"five items", EN, texts::updated_body(EN, note(5)), "Feature 1 \xC2\xB7 Yenilik 2 \xC2\xB7 3 more"},
      {"five items", TR, texts::updated_body(TR, note(5)), "Yenilik 1 \xC2\xB7 Yenilik 2 \xC2\xB7 3 yenilik daha"},
      {"titles clipped to 60", EN, texts::updated_body(EN, long_note), std::string(50, 'x') + kEll},
      {"half a GiB", EN, texts::bytes(EN, gib / 2), "512 MB"},
      {"half a GiB", TR, texts::bytes(TR, gib / 2), "512 MB"},
      {"nothing", EN, texts::bytes(EN, 0), "0 MB"},
      {"1.5 GiB", EN, texts::bytes(EN, gib + gib / 2), "1.5 GB"},
      {"1.5 GiB", TR, texts::bytes(TR, gib + gib / 2), "1,5 GB"},
      {"9.5 GiB", EN, texts::bytes(EN, 9 * gib + gib / 2), "9.5 GB"},
      {"9.5 GiB", TR, texts::bytes(TR, 9 * gib + gib / 2), "9,5 GB"},
      {"10.5 GiB rounds half away", EN, texts::bytes(EN, 10 * gib + gib / 2), "11 GB"},
      {"999.5 GiB", EN, texts::bytes(EN, 999 * gib + gib / 2), "1000 GB"},
      {"999.5 GiB", TR, texts::bytes(TR, 999 * gib + gib / 2), "1000 GB"},
      {"1000 GiB", EN, texts::bytes(EN, 1000 * gib), "1.0 TB"},
      {"1000 GiB", TR, texts::bytes(TR, 1000 * gib), "1,0 TB"},
      {"disk", EN, texts::disk_body(EN, 94, gib + gib / 2), "94% full, 1.5 GB free."},
      {"disk", TR, texts::disk_body(TR, 94, gib + gib / 2), "%94 dolu, 1,5 GB boş alan kaldı."},
  });
}

// Without a kind the task is simply one that finished, stopped or waits for something unspecified.
tw_protocol::away::AwayTask task(std::string name, std::optional<tl::PermissionKind> kind = std::nullopt) {
  tw_protocol::away::AwayTask t;
  t.short_name = std::move(name);
  t.request_kind = kind;
  return t;
}

TEST(NotifyTexts, AwayMode) {
  tw_protocol::away::AwaySummary empty;
  tw_protocol::away::AwaySummary one;
  one.done = {task("Login fix")};
  tw_protocol::away::AwaySummary full;
  full.done = {task("A"), task("B"), task("C")};
  // Three waiting tasks of different kinds, the last with none. The expected body names the plan
  // alone, and the stopped task is not mentioned either, so the text stays short.
  full.waiting = {task("Plan X", tl::PermissionKind::Plan), task("Tool Y", tl::PermissionKind::Tool), task("Z")};
  full.stopped = {task("S")};
  // The body names tasks, while the summary sentence takes bare counts in the order finished,
  // waiting, stopped. Zero counts are kept in that sentence, but an empty summary gives an empty
  // body.
  check({
      {"empty", EN, texts::away_body(EN, empty), ""},
      {"one done", EN, texts::away_body(EN, one), "Login fix finished."},
      {"one done", TR, texts::away_body(TR, one), "Login fix bitti."},
      {"done and a plan", EN, texts::away_body(EN, full),
       "A and B and C finished. Plan X is waiting for plan approval."},
      {"done and a plan", TR, texts::away_body(TR, full), "A ve B ve C bitti. Plan X planını onaylamanı bekliyor."},
      {"ones", EN, texts::summary_sentence(EN, 1, 1, 1),
       "1 task finished, 1 task is waiting for your decision, 1 task stopped."},
      {"zeros and many", EN, texts::summary_sentence(EN, 0, 2, 3),
       "0 tasks finished, 2 tasks are waiting for your decision, 3 tasks stopped."},
      {"Turkish", TR, texts::summary_sentence(TR, 0, 2, 3), "0 görev bitti, 2 görev kararını bekliyor, 3 görev durdu."},
  });
}

TEST(NotifyTexts, Durations) {
  // Zero is raised to one second and fractions are dropped. From a minute on the seconds
  // disappear, and a part that is zero is left out: 3,600,000 ms is "1h", while 3,660,000 ms is 61
  // minutes and so "1h 1m".
  check({
      {"0 ms", EN, texts::duration(EN, 0), "1s"},
      {"0 ms", TR, texts::duration(TR, 0), "1 sn"},
      {"59,999 ms", EN, texts::duration(EN, 59'999), "59s"},
      {"60,000 ms", EN, texts::duration(EN, 60'000), "1m"},
      {"60,000 ms", TR, texts::duration(TR, 60'000), "1 dk"},
      {"one hour", EN, texts::duration(EN, 3'600'000), "1h"},
      {"one hour", TR, texts::duration(TR, 3'600'000), "1 sa"},
      {"an hour and a minute", EN, texts::duration(EN, 3'660'000), "1h 1m"},
      {"an hour and a minute", TR, texts::duration(TR, 3'660'000), "1 sa 1 dk"},
      {"an hour and a half", EN, texts::duration(EN, 5'400'000), "1h 30m"},
      {"an hour and a half", TR, texts::duration(TR, 5'400'000), "1 sa 30 dk"},
  });
}

// The words bash itself makes of a command (globs and expansions off: the
// commands below use none), one per NUL-terminated record.
std::optional<std::vector<std::string>> bash_words(const std::string& command) {
  // The command becomes the arguments of printf, which repeats its format for each of them, so npm
  // or git is not run. That holds just for commands without operators: the part after a semicolon
  // or && would really be executed.
  std::string script = "set -f; printf '%s\\0' " + command;
  std::string quoted = "'";
  // popen hands the line to sh first, so the script is wrapped in single quotes to reach bash
  // unchanged. A quote inside closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // Startup files are kept out so that a user's settings cannot change the result. The error
  // stream is dropped because the unbalanced commands make bash complain.
  FILE* p = popen(("bash --norc --noprofile -c " + quoted + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  // Filled by byte count, since the output contains NUL bytes at which a plain C string would end.
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A syntax error makes bash exit with a nonzero status, which is how a refused command is told
  // from one with no words. A bash that cannot be started looks the same.
  if (pclose(p) != 0) return std::nullopt;
  std::vector<std::string> words;
  std::size_t start = 0;
  // Two NUL bytes in a row give an empty word, so "" is kept as an argument. The comma ties both
  // steps to the condition: the word is stored, then the start moves past its NUL.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\0') words.push_back(out.substr(start, i - start)), start = i + 1;
  return words;
}

TEST(NotifyTexts, WordSplitterAgreesWithBash) {
  // The less obvious rules are here: inside double quotes a backslash escapes only certain
  // characters, so \n stays two characters, while single quotes keep it literally. Adjacent quoted
  // parts join, so ""'' is one empty word, and echo ""'' x "" has four words in all.
  const std::vector<std::string> commands = {
      "npm i lodash",
      "git commit -m 'fix the parser' --amend",
      R"(echo "a b" 'c d' e\ f)",
      R"(echo "it's" 'say "hi"')",
      R"(echo "back\\slash \"quoted\" \$x \n")",
      R"(echo a\\b c\'d)",
      R"(echo 'no\escape')",
      R"(echo ""'' x "")",
      "echo  \t spaced   out",
      R"(pip3 install "requests>=2")",
  };
  for (const auto& c : commands) {
    const auto theirs = bash_words(c);
    // Ends the test when bash gives no answer. A machine without bash thus fails here, before the
    // refusals below could pass for the wrong reason.
    ASSERT_TRUE(theirs) << c;
    EXPECT_EQ(tw::split_words(c), theirs) << c;
  }
  // Unbalanced quotes: bash refuses, the splitter gives no words.
  for (const std::string c : {"echo 'open", "echo \"open", "echo \"a\" 'b"}) {
    // The result must be missing, not an empty list, so that a caller can tell a broken command
    // from an empty one.
    EXPECT_FALSE(tw::split_words(c)) << c;
    EXPECT_FALSE(bash_words(c)) << c;
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
