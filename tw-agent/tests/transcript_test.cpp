// Text rules of the session readers and the Claude Code session reader, on
// small hand-made logs under a temporary home folder.
#include "tw-agent/src/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tw-agent/tests/test_files.hpp"

#include "platform/src/run_tool.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace tw_agent::transcript {
namespace {

using tw_agent_test::put;
using tw_agent_test::run_command;

using nlohmann::json;
namespace tl = tw_protocol::timeline;
using TD = tl::ToolDetail;

// Sets the modification time to `ms` milliseconds after the epoch.
void set_mtime(const fs::path& p, int64_t ms) {
  // Times are split into whole seconds and a nanosecond remainder, so 1'700'000'000'123 becomes
  // 1'700'000'000 s and 123'000'456 ns. A negative `ms` with a part below one second would give a
  // negative tv_nsec, which utimensat refuses.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  // The extra 456 ns put the file time between two milliseconds, so a reader that compares or
  // returns more than whole milliseconds shows up in the tests that expect exactly `ms` back.
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000 + 456;
  // A fatal assertion leaves only this helper; the calling test runs on with whatever time the
  // file had.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Ends each line with a line feed, the last one included. Tests that need a log with an unfinished
// last line append that text to the result.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Going through the JSON library escapes the text and gives compact output without blanks after
// colons. No entrypoint is written, so sessions made from these lines have no origin, and no
// timestamp, so their items take the file's modification time.
std::string user_line(const std::string& text, const std::string& cwd = "/w") {
  return json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
}

// ---- text rules ----------------------------------------------------------

TEST(TranscriptText, TitleLine) {
  // One hundred characters of two bytes each, 200 bytes in all. The expected title is the first
  // 160 bytes, which shows that the limit of 80 counts characters and not bytes and never splits
  // one.
  const std::string two_byte_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // The title is the first line that is not blank, trimmed of Unicode white space at both ends and
  // cut to 80 characters. Input with nothing but white space gives no title rather than an empty
  // one.
  const std::vector<Case> cases = {
      {"Fix the build", "Fix the build"},
      {"\n\n  \n  Fix the build  \nsecond line", "Fix the build"},
      {"first\r\nsecond", "first"},
      {"first \r\nsecond", "first"},
      {two_byte_100, two_byte_100.substr(0, 160)},
      {std::string(81, 'a'), std::string(80, 'a')},
      {"\xe3\x80\x80\xc2\xa0 title \xe2\x80\xa8", "title"},  // ideographic space, no-break space, line separator
      // Trailing bytes that do not form white space end the title as they are.
      {"title\x80", "title\x80"},
      {"title \xe2\x80", "title \xe2\x80"},            // a cut-off sequence
      {"title\xe2\x80\xa8\x80 ", "title\xe2\x80\xa8\x80"},  // a stray continuation byte after a space
      {"title \xc2\xa0\xc2", "title \xc2\xa0\xc2"},
      {"\x80\x80\x80\x80\x80 ", "\x80\x80\x80\x80\x80"},
      {"\xe3\x80\x80", std::nullopt},
      {"   \n\t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(title_line(c.in), c.want);
  }
}

TEST(TranscriptText, OwnerText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Leading editor and reminder blocks are taken off one after another, then the rest is trimmed
  // and judged. In the case with two blocks, the diagnostics go first, then the reminder with its
  // attribute, and "owner words" is left. An opened block without its end swallows the rest, while
  // a tag that merely starts with a known name, or that is cut before its name ends, counts as
  // plain text. The command markers are looked for only at the start of what remains.
  const std::vector<Case> cases = {
      {"  plain words \n", "plain words"},
      {"<ide_opened_file>The user opened a.rs</ide_opened_file>\n\nplease fix", "please fix"},
      {"<system-reminder>remember</system-reminder>", std::nullopt},
      {"<system-reminder>remember</system-reminder>   \n ", std::nullopt},
      {"<ide_selection file=\"a\">lines 1-3", std::nullopt},
      {"<ide_opened_filex>keep all</ide_opened_filex>", "<ide_opened_filex>keep all</ide_opened_filex>"},
      {"<ide_diagnostics>x</ide_diagnostics>\n <system-reminder a>y</system-reminder>\n owner words", "owner words"},
      {"<ide_selection>a</ide_selection><command-name>/x</command-name>", std::nullopt},
      {"<command-name>/clear</command-name>", std::nullopt},
      {"<command-message>x", std::nullopt},
      {"<command-args>x", std::nullopt},
      {"<local-command-stdout>x", std::nullopt},
      {"<bash-input>ls</bash-input>", std::nullopt},
      {"<bash-stdout>x", std::nullopt},
      {"<bash-stderr>x", std::nullopt},
      {"<user-prompt-submit-hook>x", std::nullopt},
      {"<task-notification>x", std::nullopt},
      {"<agent-message from=x>", std::nullopt},
      {"Caveat: the messages below", std::nullopt},
      {"caveat: lower case is kept", "caveat: lower case is kept"},
      {"[Request interrupted by user]", std::nullopt},
      {"This session is being continued from a previous conversation that ran out", std::nullopt},
      {"words then <command-name>", "words then <command-name>"},
      {"<ide_selection", "<ide_selection"},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(owner_text(c.in), c.want);
  }
}

TEST(TranscriptText, OwnerBlocks) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // The text rule is applied to each block on its own and the survivors are joined by a line feed:
  // "a" stays, the command block drops out, "b" stays, which gives "a\nb". A block needs the exact
  // type "text" and a string in its text member, and a bare JSON string is not a list of blocks.
  const std::vector<Case> cases = {
      {R"([{"type":"image"},{"type":"text","text":"a"},{"type":"text","text":"<command-name>/x"},{"type":"text","text":"b"}])",
       "a\nb"},
      {R"([{"type":"tool_result","content":"out"},{"type":"image"}])", std::nullopt},
      {R"([{"type":"text","text":5},{"type":"Text","text":"x"},"text"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(owner_blocks(json::parse(c.in)), c.want);
  }
}

TEST(TranscriptText, ParseMs) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // The fraction is padded or cut to three digits, never rounded: .5 is 500 ms, .12 is 120 ms and
  // .1239 is 123 ms. It is added to the seconds even before the epoch, so 1969-12-31T23:59:59.999
  // is -1 s, or -1000 ms, plus 999 ms, which is -1. The closing Z may be missing or doubled, but
  // an offset such as +02:00 is refused because its piece is not a number.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00.5Z", 1'709'208'000'500},
      {"2025-01-02T03:04:05.12Z", 1'735'787'045'120},
      {"2025-01-02T03:04:05.12", 1'735'787'045'120},
      {"2025-01-02T03:04:05.12ZZ", 1'735'787'045'120},
      {"2024-01-01T00:00:00.1239Z", 1'704'067'200'123},
      {"2024-01-01T00:00:00.Z", 1'704'067'200'000},
      {"+2024-+01-01T+00:00:00Z", 1'704'067'200'000},
      {"2024-01-01-junkT00:00:00:junk", 1'704'067'200'000},  // pieces after the third are ignored
      {"1969-12-31T23:59:59.999Z", -1},
      {"1970-01-01T00:00:-1Z", -1'000},
      {"0000-03-01T00:00:00Z", -62'162'035'200'000},
      {"2024-01-01T00:00:00+02:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00Z", std::nullopt},
      {"2024-01-1xT00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.1a", std::nullopt},
      {"2024-01-01T00:00:00.-1", std::nullopt},
      {"2024--01-01T00:00:00Z", std::nullopt},
      {"-0001-01-01T00:00:00Z", std::nullopt},  // the first piece is empty
      {"", std::nullopt},
      // The edge of 64 bits.
      {"292278994-08-17T07:12:55.807Z", INT64_MAX},
      {"292278994-08-17T07:12:55.808Z", std::nullopt},
      {"1970-01-01T00:00:9223372036854775.807Z", INT64_MAX},
      {"1970-01-01T00:00:9223372036854775.808Z", std::nullopt},
      {"1970-01-01T00:00:-9223372036854775.808Z", -9'223'372'036'854'774'192},  // the fraction is added
      {"1970-01-01T00:00:-9223372036854776.000Z", std::nullopt},
      {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
      {"9223372036854775808-01-01T00:00:00Z", std::nullopt},
      {"2024-9223372036854775807-01T00:00:00Z", std::nullopt},
      {"2024-01-9223372036854775807T00:00:00Z", std::nullopt},
      {"1970-01-01T9223372036854775807:00:00Z", std::nullopt},
  };
  // The large values probe each multiplication and addition for overflow, which must give no value
  // instead of a wrapped one. For example 9223372036854775 s times 1000 plus 807 is exactly
  // INT64_MAX, and one millisecond more is refused. On the negative side the product is checked
  // before the fraction is added, so -9223372036854775 s with .808 ends at
  // -9'223'372'036'854'774'192.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_ms(c.in), c.want);
  }
}

// Fields beyond their calendar ranges are carried by the arithmetic into the
// neighbouring fields.
TEST(TranscriptText, ParseMsCarriesOutOfRangeFields) {
  struct Case {
    const char* odd;
    const char* same_as;
  };
  // A month of 13 runs into January of the next year and a month of 0 back into December of the
  // year before. Day 0 of March 2024 is 29 February because 2024 is a leap year, while 29 February
  // 2023 becomes 1 March.
  const std::vector<Case> cases = {
      {"2024-13-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2024-02-30T00:00:00Z", "2024-03-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", "2023-03-01T00:00:00Z"},
      {"2024-01-32T00:00:00Z", "2024-02-01T00:00:00Z"},
      {"2024-03-00T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2024-00-01T00:00:00Z", "2023-12-01T00:00:00Z"},
      {"2024-01-01T25:00:00Z", "2024-01-02T01:00:00Z"},
      {"2024-01-01T00:61:00Z", "2024-01-01T01:01:00Z"},
      {"2024-01-01T00:00:60Z", "2024-01-01T00:01:00Z"},
      {"2024-01-01T-1:00:00Z", "2023-12-31T23:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.odd);
    // Without this check two refused stamps would both be empty and compare equal, and the case
    // would pass without testing anything.
    ASSERT_TRUE(parse_ms(c.same_as).has_value());
    EXPECT_EQ(parse_ms(c.odd), parse_ms(c.same_as));
  }
}

// Random valid times against Python's datetime.
TEST(TranscriptText, ParseMsAgreesWithPython) {
  // The fixed seed makes the number sequence repeatable. Which of the hour, minute and second gets
  // which number still depends on the compiler, since the order in which the snprintf arguments
  // are evaluated is unspecified.
  std::mt19937 rng(13);
  std::vector<std::string> stamps = {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", "2000-02-29T12:34:56.7Z",
                                     "1900-03-01T00:00:00Z", "1600-02-29T00:00:00Z"};
  for (int i = 0; i < 300; ++i) {
    // Years 1 to 9999 are the range datetime accepts, and days up to 28 exist in each month, so
    // Python cannot reject a random stamp. The leap days come from the fixed stamps above.
    const int y = 1 + int(rng() % 9999), m = 1 + int(rng() % 12), d = 1 + int(rng() % 28);
    // The number has no leading zeros and one to six digits, so the random fractions exercise both
    // the padding of short ones and the cutting of long ones.
    std::string frac = std::to_string(rng() % 1000000);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%sZ", y, m, d, int(rng() % 24), int(rng() % 60),
                  int(rng() % 60), frac.c_str());
    stamps.push_back(buf);
  }
  tw::TempDir dir("tw-transcript-py");
  std::string input;
  for (const auto& s : stamps) input += s + "\n";
  put(dir / "in.txt", input);
  // The script keeps to integers so that no rounding creeps into the reference values, and handles
  // the fraction apart from datetime: '7' becomes '700' and '123456' becomes '123'. For times
  // before 1970 timedelta has negative days but non-negative seconds, so -1 day and 86399 s still
  // add up to -1 s.
  put(dir / "ms.py",
      "import datetime, sys\n"
      "epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
      "for line in open(sys.argv[1]):\n"
      "    date, time = line.strip().rstrip('Z').split('T')\n"
      "    y, m, d = map(int, date.split('-'))\n"
      "    hms, frac = time.split('.') if '.' in time else (time, '0')\n"
      "    h, mi, s = map(int, hms.split(':'))\n"
      "    t = datetime.datetime(y, m, d, h, mi, s, tzinfo=datetime.timezone.utc) - epoch\n"
      "    print((t.days * 86400 + t.seconds) * 1000 + int((frac + '00')[:3]))\n");
  std::istringstream out(run_command("python3 " + (dir / "ms.py").string() + " " + (dir / "in.txt").string()));
  size_t n = 0;
  for (std::string line; std::getline(out, line); ++n) {
    // Stops before stamps[n] is read past its end, should the script print more lines than it was
    // given.
    ASSERT_LT(n, stamps.size());
    EXPECT_EQ(parse_ms(stamps[n]), std::stoll(line)) << stamps[n];
  }
  // A script that fails early prints fewer lines or none, and the loop above would then pass
  // without comparing them all. The count catches that.
  EXPECT_EQ(n, stamps.size());
}

TEST(TranscriptText, ModifiedMs) {
  tw::TempDir dir("tw-transcript-mtime");
  put(dir / "f", "x");
  // The file gets 456 ns on top of this time, so the next check also shows that the part below a
  // millisecond is dropped.
  set_mtime(dir / "f", 1'700'000'000'123);
  EXPECT_EQ(modified_ms(dir / "f"), 1'700'000'000'123);
  fs::create_symlink(dir / "f", dir / "link");
  timespec old[2] = {{5, 0}, {5, 0}};
  // AT_SYMLINK_NOFOLLOW changes the link and leaves its target alone. The two times now differ
  // widely, 5 s against 1'700'000'000 s, so reading the wrong one cannot go unnoticed.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(modified_ms(dir / "link"), 1'700'000'000'123);  // the link's own time is not used
  // Ten seconds before the epoch: a time that the file system can hold but that is reported as no
  // value, just like a missing file.
  timespec before[2] = {{-10, 0}, {-10, 0}};
  put(dir / "old", "x");
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), before, 0), 0);
  EXPECT_EQ(modified_ms(dir / "old"), std::nullopt);
  EXPECT_EQ(modified_ms(dir / "missing"), std::nullopt);
}

// ---- Claude Code ---------------------------------------------------------

TEST(ClaudeSessions, ProjectDirName) {
  struct Case {
    const char* cwd;
    const char* want;
  };
  // Each character other than an ASCII letter or digit becomes one dash, however many bytes it
  // takes: after "caf" come an accented letter, a slash, a currency sign and an emoji, which make
  // four dashes. The mapping loses information, as the first two folders share one name, so a
  // folder name alone cannot tell which working folder a log belongs to.
  const std::vector<Case> cases = {
      {"/Users/ana/my_app.web", "-Users-ana-my-app-web"},
      {"/Users/ana/my-app.web", "-Users-ana-my-app-web"},
      {"/home/b c/Proj9", "-home-b-c-Proj9"},
      {"/tmp/caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x98\x80", "-tmp-caf----"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_project_dir_name(c.cwd), c.want) << c.cwd;
}

TEST(ClaudeSessions, ListsTheSessionsOfAFolderNewestFirst) {
  tw::TempDir home("tw-claude-home");
  const fs::path projects = home / ".claude" / "projects";
  const fs::path app = projects / "-Users-ana-my-app-web";
  struct File {
    fs::path path;
    std::string text;
    int64_t ms;
  };
  // The files that must stay out of the lists, the sub-agent log, the two wrong names and the SDK
  // session, are all newer than the valid ones. If one slipped through it would come first and
  // also take a place under a small limit.
  const std::vector<File> files = {
      {app / "aaaa-1.jsonl", lines({user_line("older task", "/Users/ana/my_app.web")}), 1'000'000},
      {app / "aaaa-2.jsonl", lines({user_line("newer task", "/Users/ana/my_app.web")}), 3'000'000},
      {app / "aaaa-3.jsonl", lines({user_line("other folder, same name", "/Users/ana/my-app.web")}), 2'000'000},
      {app / "agent-1a2b.jsonl", lines({user_line("sub-agent", "/Users/ana/my_app.web")}), 4'000'000},
      {app / "aaaa-4.json", lines({user_line("not a log", "/Users/ana/my_app.web")}), 5'000'000},
      {app / ".jsonl", lines({user_line("no extension", "/Users/ana/my_app.web")}), 5'000'000},
      {app / "aaaa-5.jsonl",
       lines({R"({"type":"user","cwd":"/Users/ana/my_app.web","entrypoint":"sdk-cli","message":{"content":"sdk"}})"}),
       6'000'000},
      {projects / "-srv" / "bbbb.jsonl", lines({user_line("server work", "/srv")}), 2'500'000},
  };
  for (const auto& f : files) {
    put(f.path, f.text);
    // The time is set after the text is written, because writing would move it to the present.
    set_mtime(f.path, f.ms);
  }
  // Joins id and title into one string per session, so that a single comparison covers which
  // sessions are listed, their titles and their order.
  auto titles = [](const std::vector<SessionMeta>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id + ": " + m.title);
    return out;
  };
  using V = std::vector<std::string>;
  // The log aaaa-3 lies in the same project folder but records another cwd, so the cwd inside the
  // log decides, not the folder it lies in.
  EXPECT_EQ(titles(claude_list(home.path(), "/Users/ana/my_app.web", 100)),
            (V{"aaaa-2: newer task", "aaaa-1: older task"}));
  // Without a cwd the sessions of all project folders are merged and sorted by time: 3'000'000,
  // 2'500'000, 2'000'000, 1'000'000.
  EXPECT_EQ(titles(claude_list(home.path(), std::nullopt, 100)),
            (V{"aaaa-2: newer task", "bbbb: server work", "aaaa-3: other folder, same name", "aaaa-1: older task"}));
  // The limit counts only sessions that are really listed. The newer SDK session and the sub-agent
  // log use up neither of the two places.
  EXPECT_EQ(titles(claude_list(home.path(), std::nullopt, 2)), (V{"aaaa-2: newer task", "bbbb: server work"}));
  EXPECT_TRUE(claude_list(home.path(), std::nullopt, 0).empty());
  // An unknown working folder or a home without any projects gives an empty list, not an error.
  // Reading a session by its id is stricter and throws.
  EXPECT_TRUE(claude_list(home.path(), "/nowhere", 10).empty());
  EXPECT_TRUE(claude_list(home / "missing", std::nullopt, 10).empty());

  auto listed = claude_list(home.path(), "/srv", 1);
  ASSERT_EQ(listed.size(), 1u);
  // Compares every field at once. The origin is empty because user_line writes no entrypoint, and
  // the time is back to whole milliseconds.
  EXPECT_EQ(listed[0], (SessionMeta{"bbbb", "/srv", "server work", std::nullopt, 2'500'000}));

  // Sessions started through the SDK are not listed, yet they can be read.
  auto sdk = claude_read(home.path(), "aaaa-5");
  EXPECT_EQ(sdk.meta.origin, "sdk-cli");
  EXPECT_EQ(sdk.user_messages, 1u);
}

// Each case is the log of one session, and the title that claude_list gives it shows which record
// won.
TEST(ClaudeSessions, Titles) {
  const std::string first = R"({"type":"user","cwd":"/w","entrypoint":"cli","message":{"content":"owner words"}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> title;  // none: not listed
  };
  // The order is custom title, AI title, summary, then the first usable text of the owner. A blank
  // or non-text title falls through to the next source. A title record is recognised by the exact
  // bytes of its type member, so a blank after the colon hides it, and by the type itself, so the
  // word "custom-title" in a note does not count. The cwd and the owner's text may come from
  // different lines, but a session lacking the cwd or any title is not listed.
  const std::vector<Case> cases = {
      {"custom before ai before summary",
       {first, R"({"type":"summary","summary":"S"})", R"({"type":"ai-title","aiTitle":"A"})",
        R"({"type":"custom-title","customTitle":"C"})"},
       "C"},
      {"later custom wins",
       {first, R"({"type":"custom-title","customTitle":"C1"})", R"({"type":"custom-title","customTitle":"C2"})"},
       "C2"},
      {"blank custom gives way",
       {first, R"({"type":"ai-title","aiTitle":"A"})", R"({"type":"custom-title","customTitle":"  \n "})"}, "A"},
      {"custom of another type is ignored",
       {first, R"({"type":"summary","customTitle":"wrong","summary":"S","note":"custom-title"})"}, "owner words"},
      {"summary", {first, R"({"type":"summary","summary":"S"})"}, "S"},
      {"summary needs the exact spelling", {first, R"({"type": "summary","summary":"S"})"}, "owner words"},
      {"non-text custom", {first, R"({"type":"custom-title","customTitle":7})"}, "owner words"},
      {"owner text", {first}, "owner words"},
      {"slash command first",
       {R"({"type":"user","cwd":"/w","message":{"content":"<command-name>/init</command-name>"}})",
        R"({"type":"user","message":{"content":"second words"}})"},
       "second words"},
      {"meta lines never give the title",
       {R"({"type":"user","cwd":"/w","isMeta":true,"message":{"content":"meta words"}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})"},
       std::nullopt},
      {"blocks",
       {R"({"type":"user","cwd":"/w","message":{"content":[{"type":"text","text":"<ide_opened_file>f</ide_opened_file> fix f"}]}})"},
       "fix f"},
      {"long title cut", {user_line(std::string(90, 'x') + "\nmore")}, std::string(80, 'x')},
      {"no title and no owner text",
       {R"({"type":"user","cwd":"/w","message":{"content":"[Request interrupted by user]"}})"}, std::nullopt},
      {"no cwd", {R"({"type":"user","message":{"content":"words"}})"}, std::nullopt},
      {"cwd from a later line",
       {R"({"type":"user","message":{"content":"words"}})", R"({"type":"system","cwd":"/w"})"}, "words"},
      {"lines that are not JSON", {"not json", first, "{\"broken"}, "owner words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the logs apart. The folder has to be called "-w", since that
    // is the name derived from the cwd "/w" that claude_list is asked for.
    tw::TempDir home("tw-claude-titles");
    put(home / ".claude" / "projects" / "-w" / "abcd.jsonl", lines(c.lines));
    auto list = claude_list(home.path(), "/w", 10);
    // There is no first entry to look at when the session is not listed, so the case ends here.
    if (!c.title) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, *c.title);
  }
}

// Every marker found wherever it falls against the scan's 16-byte blocks,
// also as the last bytes of the file with no newline after them; quotes
// after an 'e' or a 'y' that end no marker are passed over.
TEST(ClaudeSessions, TitleMarkersAtEveryOffset) {
  const std::string first = R"({"type":"user","cwd":"/w","entrypoint":"cli","message":{"content":"owner words"}})";
  struct Marker {
    std::string record_tail;  // after the padding
    std::string title;
  };
  // The type member stands last, so that its closing quote is followed only by the brace that ends
  // the record. A missed marker would leave "owner words" as the title.
  const Marker markers[] = {
      {R"("customTitle":"C","type":"custom-title"})", "C"},
      {R"("aiTitle":"A","type":"ai-title"})", "A"},
      {R"("summary":"S","type":"summary"})", "S"},
  };
  for (const auto& m : markers) {
    // Paddings of 0 to 33 bytes move the marker through every position within a 16-byte block
    // twice, with two more steps to spare.
    for (size_t pad = 0; pad < 34; ++pad) {
      for (bool newline_at_end : {true, false}) {
        SCOPED_TRACE(m.title + " after " + std::to_string(pad) + (newline_at_end ? "" : " at the end"));
        // The words "key" and "they", the key "e" and the padding end in y or e before a quote, as
        // the real markers do: "custom-title" and "ai-title" end in e, "summary" in y. They are
        // false candidates that must not stop the search.
        const std::string record = R"({"key":"they","e":")" + std::string(pad, 'y') + "\"," + m.record_tail;
        tw::TempDir home("tw-claude-offsets");
        put(home / ".claude" / "projects" / "-w" / "abcd.jsonl",
            first + "\n" + record + (newline_at_end ? "\n" : ""));
        auto list = claude_list(home.path(), "/w", 10);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].title, m.title);
      }
    }
  }
}

// A log of `size` bytes: the given lines at the given offsets, filler lines between.
std::string log_with(size_t size, std::vector<std::pair<size_t, std::string>> placed) {
  // The offsets must be given in rising order. If the text has already grown past an offset,
  // nothing is filled in and the line simply follows at the current end; the total can exceed
  // `size` in the same way.
  std::string out;
  auto fill_to = [&](size_t target) {
    while (out.size() < target) {
      const std::string head = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
      const std::string tail = "\"}]}}\n";
      size_t room = target - out.size();
      // A filler line needs 65 bytes of head, 6 of tail and at least one letter. With less room
      // than these 72 bytes a line of blanks fills the gap to the byte. The subtraction cannot
      // wrap, since the loop runs only while at least one byte is missing.
      if (room < head.size() + tail.size() + 1) {
        out += std::string(room - 1, ' ') + "\n";  // a blank line
        break;
      }
      // Holds the letters to 1000 per line and to the room left, so the target is never overshot.
      // With 1100 bytes to fill, one line of 1071 bytes is written and 29 remain for a blank line.
      // Fillers are assistant messages, which supply neither a title nor a cwd.
      out += head + std::string(std::min<size_t>(room - head.size() - tail.size(), 1000), 'f') + tail;
    }
  };
  for (auto& [at, line] : placed) {
    fill_to(at);
    out += line + "\n";
  }
  fill_to(size);
  return out;
}

// Bytes that are not UTF-8 are read as U+FFFD, in the head and in the tail.
TEST(ClaudeSessions, TitlesWithInvalidBytes) {
  const std::vector<std::string> raws = {
      "caf\xc3\xa9 \xf0\x9f\x98\x80 fine", "surrogate \xed\xa0\x80", "overlong \xc0\xaf", "past the end \xf4\x90\x80\x80",
      "cut \xe2\x82 short", "lone \x80 continuation", "ending \xe2", "\xff\xfe",
      "ascii run of more than eight bytes then \xe0\x80\x80"};
  for (const auto& raw : raws) {
    for (bool tail : {false, true}) {
      SCOPED_TRACE(raw + (tail ? " (tail)" : " (head)"));
      tw::TempDir home("tw-claude-bytes");
      // The record is put together by hand because the JSON library throws when asked to dump a
      // string that is not valid UTF-8.
      const std::string record = "{\"type\":\"custom-title\",\"customTitle\":\"" + raw + "\"}";
      // At 290 KiB the record lies beyond the head window of 256 KiB but within the last 192 KiB
      // of a 300 KiB log, so only the tail scan can find it.
      std::string log = tail ? log_with(300 * 1024, {{0, user_line("owner")}, {290 * 1024, record}})
                             : lines({user_line("owner"), record});
      put(home / ".claude" / "projects" / "-w" / "abcd.jsonl", log);
      auto list = claude_list(home.path(), "/w", 10);
      ASSERT_EQ(list.size(), 1u);
      // The expected title takes the same two steps in the same order, first replacing the bad
      // bytes and then applying the title rule, so trimming and cutting see the replaced text.
      EXPECT_EQ(list[0].title, title_line(tw::platform::lossy_utf8(raw)));
    }
  }
}

TEST(ClaudeSessions, TitlesOnlyFromTheHeadAndTailWindows) {
  constexpr size_t KiB = 1024;
  const std::string first = user_line("owner words");
  // The compact dump matters here, as a title record with a blank after the colon of its type
  // would not be recognised.
  auto custom = [](const char* t) { return json{{"type", "custom-title"}, {"customTitle", t}}.dump(); };
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> title;
  };
  // The cases fit a head window of 256 KiB and a tail window of 192 KiB. In a log of 600 KiB the
  // tail begins at 408 KiB, so an offset of 300 KiB is in neither. The record that starts 8 bytes
  // before the tail still has its whole type marker inside the window, yet it must be dropped
  // because its beginning is missing. The cwd and the owner's text count only in the head: at 260
  // KiB of a 300 KiB log the cwd lies within the tail and the session is still not listed.
  const std::vector<Case> cases = {
      {"custom title between the windows is not seen", log_with(600 * KiB, {{0, first}, {300 * KiB, custom("mid")}}),
       "owner words"},
      {"custom title in the head", log_with(600 * KiB, {{0, first}, {200 * KiB, custom("head")}}), "head"},
      {"custom title in the tail", log_with(600 * KiB, {{0, first}, {500 * KiB, custom("tail")}}), "tail"},
      {"the tail wins over the head",
       log_with(600 * KiB, {{0, first}, {100 * KiB, custom("head")}, {550 * KiB, custom("tail")}}), "tail"},
      {"a line cut by the tail window is dropped",
       log_with(600 * KiB, {{0, first}, {600 * KiB - 192 * KiB - 8, custom("cut")}}), "owner words"},
      {"a line cut by the head window is not read",
       log_with(600 * KiB, {{0, first}, {256 * KiB - 8, custom("cut")}}), "owner words"},
      {"cwd beyond the head window",
       log_with(300 * KiB, {{0, R"({"type":"user","message":{"content":"words"}})"}, {260 * KiB, first}}),
       std::nullopt},
      {"owner text beyond the head window",
       log_with(600 * KiB, {{0, R"({"type":"system","cwd":"/w"})"}, {260 * KiB, first}}), std::nullopt},
      {"a small file is read once as head and once as tail", log_with(10 * KiB, {{0, first}, {5 * KiB, custom("c")}}),
       "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::TempDir home("tw-claude-windows");
    put(home / ".claude" / "projects" / "-w" / "abcd.jsonl", c.log);
    auto list = claude_list(home.path(), "/w", 10);
    if (!c.title) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, *c.title);
  }
}

TEST(ClaudeSessions, ReadsASessionBack) {
  tw::TempDir home("tw-claude-read");
  const fs::path file = home / ".claude" / "projects" / "-w" / "0123-abcd.jsonl";
  const int64_t mtime = 1'700'000'000'123;
  // The log mixes lines that yield items with lines that must yield none: side chains, meta lines,
  // broken JSON, empty values, a system line and a command. Assistant content that is a plain
  // string instead of a list of blocks gives nothing, unlike user content. The last line has no
  // line feed and still counts.
  put(file,
      lines({
          R"({"type":"user","cwd":"/w","entrypoint":"cli","timestamp":"2025-01-02T03:04:05.12Z","message":{"role":"user","content":"first question"}})",
          R"({"type":"assistant","timestamp":"2025-01-02T03:04:06Z","message":{"content":[)"
          R"({"type":"thinking","thinking":" \n "},{"type":"thinking","thinking":" think "},)"
          R"({"type":"text","text":" reply one "},{"type":"text","text":"\n"},)"
          R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},)"
          R"({"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":[{"content":"a","status":"completed"}]}},)"
          R"({"type":"tool_use","id":"t3","name":"TodoWrite","input":{"oops":1}},)"
          R"({"type":"tool_use"},{"type":"image"},{"kind":"text"}]}})",
          R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"side"}]}})",
          R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
          "not json at all",
          "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff byte\"}}",
          "[]",
          "{}",
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out","is_error":true}]}})",
          R"({"type":"user","timestamp":"bad","message":{"content":[{"type":"image"},{"type":"text","text":"look"},{"type":"image"}]}})",
          R"({"type":"assistant","timestamp":"2025-01-02T03:04:07Z","message":{"content":[{"type":"tool_use","id":"dup","name":"Read","input":{"file_path":"/a"}}]}})",
          R"({"type":"assistant","timestamp":"2025-01-02T03:04:08Z","message":{"content":[{"type":"tool_use","id":"dup","name":"Task","input":{"prompt":"p"}}]}})",
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"dup","content":[{"type":"text","text":"r"}]},{"type":"tool_result","tool_use_id":"none","content":"lost"},{"type":"tool_result","tool_use_id":"t3"}]}})",
          R"({"type":"system","message":{"content":"x"}})",
          R"({"type":"assistant","message":{"content":"a string"}})",
          R"({"type":"user","message":{}})",
          R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})",
          R"({"type":"assistant","timestamp":"2025-01-02T03:05:00Z","message":{"content":[{"type":"text","text":"final"}]}})",
      }) + "{\"type\":\"user\",\"message\":{\"content\":\"no final line feed\"}}");
  // This time also stands in for missing or unreadable timestamps of single messages, so it must
  // be known exactly before the log is read.
  set_mtime(file, mtime);

  const Transcript t = claude_read(home.path(), "0123-abcd");
  EXPECT_EQ(t.meta, (SessionMeta{"0123-abcd", "/w", "first question", "cli", mtime}));
  // The second stamp, 03:04:06, is 880 ms after 03:04:05.12. The later offsets follow in the same
  // way, up to 54'880 ms for 03:05:00.
  const int64_t t0 = 1'735'787'045'120, t1 = t0 + 880;
  // The result arrives in a later user line and is written back into the call: its content becomes
  // the output, and is_error turns the status to Failed.
  ToolCall bash{"t1", "Bash", tl::ToolStatus::Failed, TD::Shell{"ls", std::nullopt, {}, "out", {}}, {}, {}};
  ToolCall todo_call{"t3", "TodoWrite", tl::ToolStatus::Completed, TD::Other{"{\n  \"oops\": 1\n}", std::nullopt},
                     {}, {}};
  // A tool_use block without id, name or input is kept with empty fields instead of being dropped.
  ToolCall unnamed{"", "", tl::ToolStatus::Completed, TD::Other{std::nullopt, std::nullopt}, {}, {}};
  ToolCall read_dup{"dup", "Read", tl::ToolStatus::Completed, TD::Read{"/a"}, {}, {}};
  // Two calls share the id "dup", and the result that follows goes to the later one. The result
  // for "none" matches no call and leaves no trace.
  ToolCall task_dup{"dup", "Task", tl::ToolStatus::Completed, TD::SubAgent{"p", "r"}, {}, {}};
  // Blocks of one line keep their order and share its time. Blank thinking and text blocks vanish,
  // but the others keep their outer blanks, as " think " does. The "look" message has an
  // unreadable timestamp, so it gets the file's time, and its two images are only counted.
  const std::vector<TranscriptItem> want = {
      {t0, tl::KindUserMessage{"first question", 0, std::nullopt}},
      {t1, tl::KindReasoning{" think ", false}},
      {t1, tl::KindAssistantMessage{" reply one ", false}},
      {t1, bash},
      {t1, tl::KindTodo{{{"a", tl::TodoStatus::Completed}}}},
      {t1, todo_call},
      {t1, unnamed},
      {mtime, tl::KindUserMessage{"look", 2, std::nullopt}},
      {t0 + 1880, read_dup},
      {t0 + 2880, task_dup},
      {t0 + 54'880, tl::KindAssistantMessage{"final", false}},
      {mtime, tl::KindUserMessage{"no final line feed", 0, std::nullopt}},
  };
  // The sizes must agree before the loop uses one index for both lists.
  ASSERT_EQ(t.items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.items[i].first, want[i].first);
    EXPECT_EQ(t.items[i].second, want[i].second);
  }
  EXPECT_EQ(t.last_reply, "final");
  // The three are "first question", "look" and the unfinished last line. User lines that carry
  // only tool results, and the /clear command, are not messages of the owner.
  EXPECT_EQ(t.user_messages, 3u);
}

// Lines that are not JSON objects are passed over, wherever they stand, and
// the lines around them read as if they were not there.
TEST(ClaudeSessions, MalformedLinesArePassedOver) {
  // A line is taken whole or not at all: a valid object followed by more text is refused too. The
  // last entry has 200 opening but only 199 closing brackets. Bytes that are not UTF-8 also cost a
  // line its place here, whereas the title scan replaces them.
  const std::string bad[] = {
      "",
      " \r",
      "not json",
      "{",
      R"({"type":"user","message":{"content":"cut)",
      R"({"type":"user","message":{"content":"x"}} trailing)",
      R"({"type":"user","message":{"content":"x"}}{})",
      R"({'type':'user'})",
      R"({"type":"user","message":{"content":"tab	here"}})",
      "{\"type\":\"user\",\"message\":{\"content\":\"bad \xc3\x28 byte\"}}",
      R"({"type":"user","message":{"content":"\ud800"}})",
      R"({"type":"user","message":{"content":NaN}})",
      R"({"type":"user","message":{"content":01}})",
      R"(// {"type":"user"})",
      "42",
      "\"text\"",
      "[{\"type\":\"user\"}]",
      std::string(200, '[') + std::string(199, ']'),
  };
  tw::TempDir home("tw-claude-malformed");
  const fs::path file = home / ".claude" / "projects" / "-w" / "abcd.jsonl";
  std::vector<std::string> ls = {user_line("first")};
  // The bad lines stand between two good ones, so a reader that gave up at any of them would lose
  // "second".
  for (const auto& b : bad) ls.push_back(b);
  ls.push_back(user_line("second"));
  ls.push_back(R"({"type":"user","message":{"content":"dropped"},"message":{"content":"kept, the last of two keys"}})");
  put(file, lines(ls));
  const Transcript t = claude_read(home.path(), "abcd");
  const std::vector<std::string> want = {"first", "second", "kept, the last of two keys"};
  ASSERT_EQ(t.items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(t.items[i].second, ItemKind(tl::KindUserMessage{want[i], 0, std::nullopt})) << i;
  const auto listed = claude_list(home.path(), "/w", 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "first");
}

// Repeated keys keep their last value, a member of another type counts as
// missing, and members nobody reads are passed over whatever they hold,
// nested deeper than the reader's limit included.
TEST(ClaudeSessions, RepeatedMistypedAndUnreadMembers) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string line;
    std::optional<std::string> want;  // the owner's message read from it
  };
  // The last value of a repeated key replaces the earlier one even if its type is wrong. After
  // "user" and then 1 the line has no usable type, and it does not fall back to "user". A mistyped
  // isMeta or isSidechain counts as absent, so the message is kept.
  const std::vector<Case> cases = {
      {R"({"type":"assistant","type":"user","message":{"content":"last type"}})", "last type"},
      {R"({"type":"user","type":1,"message":{"content":"mistyped last type"}})", std::nullopt},
      {R"({"type":"user","isMeta":true,"isMeta":false,"message":{"content":"meta cleared"}})", "meta cleared"},
      {R"({"type":"user","isMeta":"yes","isSidechain":1,"message":{"content":"not booleans"}})", "not booleans"},
      {R"({"type":"user","message":{"content":"a"},"message":"not an object"})", std::nullopt},
      {R"({"type":"user","message":{"content":"a","content":null}})", std::nullopt},
      {R"({"type":"user","message":{"content":"a","content":[{"type":"text","text":"b"}]}})", "b"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"x","text":7}]}})", std::nullopt},
      {R"({"type":"user","message":{"content":[1,"s",null,{"text":"no type"},{"type":"text","text":"typed"}]}})", "typed"},
      {R"({"message":{"content":"type after message"},"type":"user"})", "type after message"},
      {R"({"type":"user","junk":)" + deep + R"(,"message":{"junk":)" + deep + R"(,"content":"deep junk"}})", "deep junk"},
      {R"({"type":"user","timestamp":5,"message":{"content":"stamp of another type"}})", "stamp of another type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    tw::TempDir home("tw-claude-members");
    put(home / ".claude" / "projects" / "-w" / "abcd.jsonl", lines({user_line("first"), c.line}));
    // Neither a missing timestamp nor the mistyped one in the last case gives a time, so the items
    // should carry this one.
    set_mtime(home / ".claude" / "projects" / "-w" / "abcd.jsonl", 1'000);
    const Transcript t = claude_read(home.path(), "abcd");
    // The opening message is read in every case, so a second item exists only if the line under
    // test gave one.
    ASSERT_EQ(t.items.size(), c.want ? 2u : 1u);
    if (c.want) {
      EXPECT_EQ(t.items[1].second, ItemKind(tl::KindUserMessage{*c.want, 0, std::nullopt}));
      EXPECT_EQ(t.items[1].first, 1'000);
    }
  }
}

TEST(ClaudeSessions, KeepsTheNewest600Items) {
  tw::TempDir home("tw-claude-cap");
  std::vector<std::string> ls;
  // One message more than is kept, so exactly the oldest, "m1", has to go.
  for (int i = 1; i <= 601; ++i) ls.push_back(user_line("m" + std::to_string(i)));
  put(home / ".claude" / "projects" / "-w" / "abcd.jsonl", lines(ls));
  const Transcript t = claude_read(home.path(), "abcd");
  ASSERT_EQ(t.items.size(), 600u);
  EXPECT_EQ(t.items.front().second, ItemKind(tl::KindUserMessage{"m2", 0, std::nullopt}));
  EXPECT_EQ(t.items.back().second, ItemKind(tl::KindUserMessage{"m601", 0, std::nullopt}));
  // The count covers the whole log, not just the items kept.
  EXPECT_EQ(t.user_messages, 601u);
  EXPECT_EQ(t.last_reply, std::nullopt);
}

// Tool results find their calls among the kept items after the oldest have
// gone; a result whose call is no longer kept changes nothing.
TEST(ClaudeSessions, ToolResultsAfterOlderItemsWereDropped) {
  tw::TempDir home("tw-claude-cap-results");
  // The id and the command carry the same number, so each call can be told apart after the oldest
  // are gone.
  auto call = [](int i) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c)" + std::to_string(i) +
           R"(","name":"Bash","input":{"command":"n)" + std::to_string(i) + R"("}}]}})";
  };
  auto result = [](int i) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c)" + std::to_string(i) +
           R"(","content":"out)" + std::to_string(i) + R"("}]}})";
  };
  std::vector<std::string> ls;
  for (int i = 1; i <= 650; ++i) ls.push_back(call(i));
  ls.push_back(result(1));    // dropped long ago
  ls.push_back(result(51));   // the oldest kept
  ls.push_back(result(650));  // the newest
  put(home / ".claude" / "projects" / "-w" / "abcd.jsonl", user_line("go") + "\n" + lines(ls));
  const Transcript t = claude_read(home.path(), "abcd");
  ASSERT_EQ(t.items.size(), 600u);
  // The checks here are non-fatal because a fatal assertion cannot be used in a function that
  // returns a value. The null tests therefore keep a wrong item from being dereferenced.
  auto shell_output = [&](size_t i) {
    const auto* c = t.items[i].second.get_if<ToolCall>();
    EXPECT_TRUE(c);
    const auto* sh = c ? c->detail.get_if<TD::Shell>() : nullptr;
    EXPECT_TRUE(sh);
    return sh ? sh->output : std::nullopt;
  };
  // The owner's message and 650 calls make 651 items. Keeping 600 drops 51 of them, the message
  // and calls 1 to 50, so c51 comes first.
  EXPECT_EQ(t.items.front().second.get_if<ToolCall>()->call_id, "c51");
  EXPECT_EQ(shell_output(0), "out51");
  // Call 52 never got a result. An output here would mean that results land one place off after
  // the oldest items were dropped.
  EXPECT_EQ(shell_output(1), std::nullopt);
  EXPECT_EQ(shell_output(599), "out650");
}

// A tool input nested far deeper than any real one is read without
// exhausting the stack; its preview is cut as usual.
TEST(ClaudeSessions, DeeplyNestedToolInput) {
  tw::TempDir home("tw-claude-deep");
  // Opening and closing brackets together give 600'000 bytes of input, far above the preview limit
  // of 65'536 checked below.
  const size_t depth = 300'000;
  const std::string input = std::string(depth, '[') + std::string(depth, ']');
  put(home / ".claude" / "projects" / "-w" / "abcd.jsonl",
      lines({user_line("go"), R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"d","name":"X","input":)" +
                                  input + "}]}}"}));
  const Transcript t = claude_read(home.path(), "abcd");
  ASSERT_EQ(t.items.size(), 2u);
  const auto* call = t.items[1].second.get_if<ToolCall>();
  ASSERT_TRUE(call);
  const auto* other = call->detail.get_if<TD::Other>();
  ASSERT_TRUE(other && other->input);
  EXPECT_EQ(other->input->size(), 65'536u);
}

TEST(ClaudeSessions, ReadErrors) {
  tw::TempDir home("tw-claude-errors");
  const fs::path projects = home / ".claude" / "projects";
  // Returns the error's message and its first cause as one string, so a plain comparison covers
  // both. The text "no error" makes a call that succeeds fail the comparison.
  auto message = [&](std::string_view id) -> std::string {
    try {
      claude_read(home.path(), id);
    } catch (const tw::Error& e) {
      return e.message() + (e.causes().empty() ? "" : " / " + e.causes()[0]);
    }
    return "no error";
  };
  // Bad ids are refused before the projects folder is looked at (it does not exist yet).
  for (std::string_view id : {std::string_view(""), std::string_view("a/b"), std::string_view(".."),
                              std::string_view("../abc"), std::string_view("ab\0cd", 5), std::string_view("abc.jsonl"),
                              std::string_view("xyz"), std::string_view("ab cd")}) {
    // An id may hold only hexadecimal digits and dashes, which keeps path separators and dots out
    // of the file name. The id with a NUL byte is built with an explicit length of 5; without it
    // the view would end after "ab", which is a well-formed id.
    EXPECT_EQ(message(id), "not a Claude session id: " + std::string(id));
  }
  // This has to run before the first log is written, because that creates the projects folder and
  // changes the error to an unknown session.
  EXPECT_EQ(message("abcd"), "cannot read " + projects.string() + " / No such file or directory (os error 2)");

  // The only line is shell input, which is not a message, so the session is found but turns out
  // empty. That is a different error from an id that matches no log.
  put(projects / "-w" / "dead.jsonl", lines({R"({"type":"user","cwd":"/w","message":{"content":"<bash-input>ls"}})"}));
  // Writing a file below it makes beef.jsonl a folder, so the name fits but there is no log to
  // read.
  put(projects / "-x" / "beef.jsonl" / "inside", "a folder, not a file");
  // A plain file directly among the project folders must be passed over without ending the search.
  put(projects / "loose.txt", "a file among the folders");
  EXPECT_EQ(message("abcd"), "no Claude session abcd");
  EXPECT_EQ(message("beef"), "no Claude session beef");
  EXPECT_EQ(message("dead"), "session dead has no messages");
  EXPECT_TRUE(claude_list(home.path(), "/w", 10).empty());

  // A link to a log counts as the log.
  put(home / "elsewhere.jsonl", lines({user_line("linked")}));
  fs::create_symlink(home / "elsewhere.jsonl", projects / "-w" / "cafe.jsonl");
  EXPECT_EQ(claude_read(home.path(), "cafe").meta.title, "linked");
}

}  // namespace
}  // namespace tw_agent::transcript
