// The Codex session reader, on small hand-made rollout trees under a
// temporary home folder; state databases are made with the sqlite3 tool.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tw-agent/tests/test_files.hpp"

#include "tw-agent/src/transcript.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tw_agent::transcript {
namespace {

using tw_agent_test::put;

using nlohmann::json;
namespace tl = tw_protocol::timeline;
using TD = tl::ToolDetail;

// Sets access and modification time from milliseconds: 1,234,567 becomes 1,234 s and 567,000,000
// ns. The value must not be negative, or the nanoseconds would be out of range. Call it after the
// file is written, as a later write moves the time again. A failed assertion leaves this helper
// but not the test that called it.
void set_mtime(const fs::path& p, int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Runs SQL through the sqlite3 command-line tool on a fresh database.
void make_db(const fs::path& path, const std::string& sql) {
  // The SQL goes through a file, so quotes in it never reach the shell. The database path stands
  // in single quotes on the command line and must not contain one. Writing this file also creates
  // the folder for the database.
  put(path.parent_path() / "make.sql", sql);
  const std::string cmd = "sqlite3 '" + path.string() + "' < '" + (path.parent_path() / "make.sql").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::remove(path.parent_path() / "make.sql");
}

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Builds the line that opens a rollout file. The reader takes a session's identity from the first
// line, so tests put this before any event.
std::string session_line(json payload) {
  return json{{"timestamp", "2025-06-01T10:00:00Z"}, {"type", "session_meta"}, {"payload", std::move(payload)}}.dump();
}
// A payload that gets a session listed once a user text follows. The Heads test drops or changes
// its fields one at a time to show which of them matter.
json meta_payload(const std::string& id, const std::string& cwd = "/w") {
  return {{"id", id}, {"cwd", cwd}, {"originator", "codex_cli_rs"}, {"source", "cli"}};
}
std::string event(json payload, const std::string& ts = "2025-06-01T10:00:01Z") {
  return json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", std::move(payload)}}.dump();
}
// A plain user message event. The same conversation can also be recorded as finished items, built
// by item_event below, and the reader chooses between the two forms.
std::string user_event(const std::string& text, const std::string& ts = "2025-06-01T10:00:01Z") {
  return event({{"type", "user_message"}, {"message", text}}, ts);
}
std::string item_event(json item, const std::string& ts = "2025-06-01T10:00:01Z") {
  return event({{"type", "item_completed"}, {"item", std::move(item)}}, ts);
}

// Collects debug messages as "target: message" while it lives. It installs itself as the log
// backend in its constructor, and its destructor sets the backend to null instead of restoring an
// earlier one, so two of these must not overlap. The lock covers writes; the tests read the lines
// without it after the call under test has returned.
struct LogCapture : tw::log::Backend {
  std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level level, std::string_view target, std::string_view message, const tw::log::Fields&) override {
    std::lock_guard lock(mu);
    if (level == tw::log::Level::debug) lines.push_back(std::string(target) + ": " + std::string(message));
  }
  LogCapture() { tw::log::set_backend(this); }
  ~LogCapture() override { tw::log::set_backend(nullptr); }
};

TEST(CodexSessions, FindsRolloutsDownToThreeLevels) {
  tw::TempDir home("tw-codex-files");
  const fs::path s = home / ".codex" / "sessions";
  // Files count directly in the sessions folder and up to three folders below it. The one four
  // folders down has the newest time, so it would head the list if the search went too deep. The
  // text file is passed over for its extension.
  const std::vector<std::pair<fs::path, int64_t>> files = {
      {s / "top-1.jsonl", 1'000},
      {s / "2025" / "06" / "01" / "deep-3.jsonl", 3'000},
      {s / "2025" / "06" / "02" / "deep-2.jsonl", 2'000},
      {s / "a" / "b" / "c" / "d" / "too-deep.jsonl", 9'000},
      {s / "2025" / "notes.txt", 5'000},
  };
  for (const auto& [p, ms] : files) {
    put(p, "{}\n");
    set_mtime(p, ms);
  }
  std::vector<std::pair<int64_t, std::string>> got;
  // The paths are made relative to the sessions folder, since the temporary home differs from run
  // to run. The list is compared in the order it came, newest first.
  for (const auto& [ms, p] : codex_files(home.path())) got.emplace_back(ms, fs::relative(p, s).string());
  const std::vector<std::pair<int64_t, std::string>> want = {
      {3'000, "2025/06/01/deep-3.jsonl"}, {2'000, "2025/06/02/deep-2.jsonl"}, {1'000, "top-1.jsonl"}};
  EXPECT_EQ(got, want);
  // A home without a sessions folder gives an empty list and no error.
  EXPECT_TRUE(codex_files(home / "missing").empty());
}

TEST(CodexSessions, ThreadNamesFromTheIndexAndTheNewestStateDatabase) {
  tw::TempDir home("tw-codex-names");
  const fs::path codex = home / ".codex";
  // A later line for the same id wins, so id1 ends as "Index one again". Names are reduced to
  // their first line and to 80 characters, which cuts the 100 letters of id3. Blank names, ids
  // that are not text and lines that are not JSON are skipped without losing the rest.
  put(codex / "session_index.jsonl",
      lines({
          R"({"id":"id1","thread_name":"Index one"})",
          R"({"id":"id2","thread_name":"Index two"})",
          json{{"id", "id3"}, {"thread_name", std::string(100, 'n')}}.dump(),
          R"({"id":"id4","thread_name":"first line\nsecond line"})",
          R"({"id":"id1","thread_name":"Index one again"})",
          R"({"id":"id8","thread_name":"   "})",
          R"({"id":9,"thread_name":"numeric id"})",
          "not json",
      }));
  const std::string table = "CREATE TABLE threads (id TEXT PRIMARY KEY, name TEXT);\n";
  make_db(codex / "state_9.sqlite", table + "INSERT INTO threads VALUES ('id2', 'Nine');\n");
  // The databases are ranked by number, not by text, where "9" would sort after "10". Its name for
  // id2 replaces the one from the index, while NULL and blank names add no entry. Names from here
  // are trimmed and shortened like those of the index, as id5, id9 and idA show.
  make_db(codex / "state_10.sqlite",
          table +
              "INSERT INTO threads VALUES ('id2', 'Ten'), ('id5', '  db name  '), ('id6', NULL), ('id7', '   '),"
              " ('id9', 'line one' || char(10) || 'line two'), ('idA', '" + std::string(90, 'd') + "');\n");
  // This file has no number, the next one a letter, and the third 4,294,967,296, one more than an
  // unsigned 32-bit integer can hold. None of them may be chosen as the newest, or id2 would get
  // its name.
  make_db(codex / "state_.sqlite", table + "INSERT INTO threads VALUES ('id2', 'Empty');\n");
  make_db(codex / "state_x.sqlite", table + "INSERT INTO threads VALUES ('id2', 'Letter');\n");
  make_db(codex / "state_4294967296.sqlite", table + "INSERT INTO threads VALUES ('id2', 'Too big');\n");
  const std::map<std::string, std::string> want = {
      {"id1", "Index one again"}, {"id2", "Ten"}, {"id3", std::string(80, 'n')}, {"id4", "first line"},
      {"id5", "db name"}, {"id9", "line one"}, {"idA", std::string(80, 'd')},
  };
  EXPECT_EQ(codex_names(home.path()), want);

  // "+" before the number is allowed and the highest number wins.
  make_db(codex / "state_+11.sqlite", table + "INSERT INTO threads VALUES ('id2', 'Eleven');\n");
  EXPECT_EQ(codex_names(home.path()).at("id2"), "Eleven");
  EXPECT_TRUE(codex_names(home / "missing").empty());
}

TEST(CodexSessions, AnUnusableStateDatabaseLeavesTheIndexNames) {
  struct Case {
    const char* name;
    std::string sql;  // empty: a file that is not a database
  };
  // The database is used as a whole or not at all. In the second case the row with the numeric id
  // 7 also discards the valid row for id1, so the name from the index stays.
  const std::vector<Case> cases = {
      {"no threads table", "CREATE TABLE other (id TEXT);\n"},
      {"an id that is not text", "CREATE TABLE threads (id, name TEXT);\nINSERT INTO threads VALUES (7, 'Seven');\n"
                                 "INSERT INTO threads VALUES ('id1', 'From the database');\n"},
      {"not a database", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::TempDir home("tw-codex-baddb");
    const fs::path codex = home / ".codex";
    put(codex / "session_index.jsonl", lines({R"({"id":"id1","thread_name":"Index one"})"}));
    if (c.sql.empty()) put(codex / "state_1.sqlite", std::string(4096, 'x'));
    else make_db(codex / "state_1.sqlite", c.sql);
    // The capture begins after the files are made and ends with the loop body, so each case sees
    // the messages of its own codex_names call.
    LogCapture log;
    EXPECT_EQ(codex_names(home.path()), (std::map<std::string, std::string>{{"id1", "Index one"}}));
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind with start 0 tests for a prefix. The rest of the message, which gives the reason, is
    // left open because it differs between the cases.
    EXPECT_EQ(log.lines[0].rfind("tw_agent::transcript: codex thread names unavailable: ", 0), 0u) << log.lines[0];
  }
}

TEST(CodexSessions, Heads) {
  const std::string uid = "0197a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // Starts from the complete payload and applies the changes of one case. A null value erases the
  // key, so a case cannot use this to store a JSON null.
  auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
    json p = meta_payload(uid);
    for (const auto& [k, v] : changes) {
      if (v.is_null()) p.erase(k);
      else p[k] = v;
    }
    return session_line(p);
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> title;  // none: not listed
  };
  // The title is the first user text that is not wrapped in a tag, trimmed and reduced to its
  // first line: "  fix the build \nmore" becomes "fix the build". Without such a text the session
  // is not listed. The originator may be absent, but id, cwd and a source that is text are needed,
  // and "session_id" can stand in for "id". Damage in the first line hides the session even when a
  // good session line follows.
  const std::vector<Case> cases = {
      {"plain", {with({}), user_event("  fix the build \nmore")}, "fix the build"},
      {"originator absent", {with({{"originator", nullptr}}), user_event("words")}, "words"},
      {"started by Claude Code", {with({{"originator", "Claude Code"}}), user_event("words")}, std::nullopt},
      {"started by this daemon", {with({{"originator", "tarnwell"}}), user_event("words")}, std::nullopt},
      {"codex exec", {with({{"originator", "codex_exec"}}), user_event("words")}, std::nullopt},
      {"source exec", {with({{"source", "exec"}}), user_event("words")}, std::nullopt},
      {"no source", {with({{"source", nullptr}}), user_event("words")}, std::nullopt},
      {"source not text", {with({{"source", 1}}), user_event("words")}, std::nullopt},
      {"session id", {with({{"id", nullptr}, {"session_id", uid}}), user_event("words")}, "words"},
      {"no id", {with({{"id", nullptr}}), user_event("words")}, std::nullopt},
      {"no cwd", {with({{"cwd", nullptr}}), user_event("words")}, std::nullopt},
      {"empty payload", {session_line(json::object()), user_event("words")}, std::nullopt},
      {"first line not JSON", {"garbage", with({}), user_event("words")}, std::nullopt},
      {"no owner text", {with({}), event({{"type", "agent_message"}, {"message", "hi"}})}, std::nullopt},
      {"wrapped texts are passed over",
       {with({}), user_event("<user-prompt-submit-hook>x"), user_event("<system-reminder>r</system-reminder>"),
        R"({"type":"response_item","payload":{"type":"message"}})", "not json",
        event({{"type", "user_message"}, {"message", 5}}), user_event("real words")},
       "real words"},
      {"from a finished user item",
       {with({}), item_event({{"type", "UserMessage"}, {"content", {{{"type", "Text"}, {"text", "item words"}}}}})},
       "item words"},
      {"an agent item is no owner text",
       {with({}), item_event({{"type", "AgentMessage"}, {"content", {{{"type", "text"}, {"text", "agent"}}}}})},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::TempDir home("tw-codex-heads");
    // The file name has to end with the id, because codex_read finds the file by its name, while
    // codex_list takes the id from the session line.
    const fs::path file = home / ".codex" / "sessions" / "2025" / "06" / "01" / ("rollout-2025-06-01T10-00-00-" + uid + ".jsonl");
    put(file, lines(c.lines));
    set_mtime(file, 1'234'000);
    auto list = codex_list(home.path(), std::nullopt, 10);
    // Listing and reading must agree: a session that is left out of the list is also refused when
    // it is read by id.
    if (!c.title) {
      EXPECT_TRUE(list.empty());
      EXPECT_THROW(codex_read(home.path(), uid), tw::Error);
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (SessionMeta{uid, "/w", *c.title, "cli", 1'234'000}));
  }
}

// The owner's first message must lie within 524,287 bytes of lines after the session line.
TEST(CodexSessions, TitleSearchWindow) {
  const std::string user = user_event("late words");
  // The fixed parts take 45 bytes, so len must be at least that; a smaller value would wrap around
  // in the unsigned subtraction.
  auto filler = [](size_t len) {  // one line of exactly `len` bytes
    const std::string head = R"({"type":"response_item","payload":{"pad":")", tail = "\"}}";
    return head + std::string(len - head.size() - tail.size(), 'p') + tail;
  };
  // The total counts the bytes of the lines without their line ends, including the user's line,
  // which is why its size is taken off first. The session line is not counted.
  auto file_with = [&](size_t total, bool crlf) {
    std::vector<std::string> ls = {session_line(meta_payload("abcd"))};
    size_t left = total - user.size();
    while (left > 0) {
      size_t n = std::min<size_t>(left, 60'000);
      // A rest of 1 to 99 bytes could be too short for a filler line, so this line gives up 200
      // bytes to the next. With 60,050 bytes left it takes 59,800 and leaves 250 instead of 50.
      if (left - n > 0 && left - n < 100) n -= 200;
      ls.push_back(filler(n));
      left -= n;
    }
    ls.push_back(user);
    std::string out;
    for (const auto& l : ls) out += l + (crlf ? "\r\n" : "\n");
    return out;
  };
  struct Case {
    size_t total;  // bytes of lines after the session line, up to and with the owner's line
    bool crlf;
    bool listed;
  };
  // The limit is 2^19 - 1 bytes, tested on both sides by one byte. It is the same with "\r\n" as
  // with "\n", which shows that line ends do not count towards it.
  for (const Case c : {Case{524'287, false, true}, Case{524'288, false, false}, Case{524'287, true, true},
                       Case{524'288, true, false}, Case{2'000'000, false, false}}) {
    SCOPED_TRACE(std::to_string(c.total) + (c.crlf ? " crlf" : ""));
    tw::TempDir home("tw-codex-window");
    put(home / ".codex" / "sessions" / "x-abcd.jsonl", file_with(c.total, c.crlf));
    EXPECT_EQ(codex_list(home.path(), std::nullopt, 10).size(), c.listed ? 1u : 0u);
  }
}

TEST(CodexSessions, ListsByFolderNewestFirstWithNames) {
  tw::TempDir home("tw-codex-list");
  const fs::path s = home / ".codex" / "sessions";
  struct F {
    std::string id, cwd, text;
    int64_t ms;
  };
  // The folder is compared as plain text, so "/w/" is not found under "/w" although it names the
  // same place.
  const std::vector<F> files = {
      {"aaaa", "/w", "first", 1'000}, {"bbbb", "/w", "second", 3'000}, {"cccc", "/other", "third", 2'000},
      {"dddd", "/w/", "fourth", 4'000}};
  for (const auto& f : files) {
    const fs::path p = s / "2025" / ("rollout-" + f.id + ".jsonl");
    put(p, lines({session_line(meta_payload(f.id, f.cwd)), user_event(f.text)}));
    set_mtime(p, f.ms);
  }
  put(home / ".codex" / "session_index.jsonl", lines({R"({"id":"aaaa","thread_name":"Named first"})"}));
  auto titles = [](const std::vector<SessionMeta>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id + ": " + m.title);
    return out;
  };
  using V = std::vector<std::string>;
  // The name from the index replaces the title taken from the first message but has no effect on
  // the order, which follows the file times.
  EXPECT_EQ(titles(codex_list(home.path(), "/w", 100)), (V{"bbbb: second", "aaaa: Named first"}));
  // The limit applies after sorting, so the oldest session, aaaa, is the one that drops out.
  EXPECT_EQ(titles(codex_list(home.path(), std::nullopt, 3)), (V{"dddd: fourth", "bbbb: second", "cccc: third"}));
  EXPECT_TRUE(codex_list(home.path(), "/w", 0).empty());
}

// A command of exactly three words whose first is a shell and whose second is a flag such as -lc
// is shown as its script alone. With a fourth word, or with -x, the words are joined by blanks
// instead. Words that are not text are removed first, so ["sh","-ec",5,"echo"] still counts as
// three and gives "echo".
TEST(CodexSessions, CommandItems) {
  struct Case {
    const char* item;
    ToolCall want;
  };
  using S = tl::ToolStatus;
  const std::vector<Case> cases = {
      {R"({"id":"c1","command":["bash","-lc","make && make test"],"cwd":"/w","exit_code":0,"aggregated_output":"ok"})",
       {"c1", "shell", S::Completed, TD::Shell{"make && make test", std::nullopt, "/w", "ok", 0}, {}, {}}},
      {R"({"id":"c2","command":["git","status"]})",
       {"c2", "shell", S::Completed, TD::Shell{"git status", std::nullopt, {}, {}, {}}, {}, {}}},
      {R"({"command":["sh","-c","a","b"],"exit_code":2,"aggregated_output":""})",
       {"", "shell", S::Failed, TD::Shell{"sh -c a b", std::nullopt, {}, {}, 2}, {}, {}}},
      {R"({"command":["zsh","-x","script"],"cwd":"file:///Users/ana/app"})",
       {"", "shell", S::Completed, TD::Shell{"zsh -x script", std::nullopt, "/Users/ana/app", {}, {}}, {}, {}}},
      {R"({"command":["sh","-ec",5,"echo"],"cwd":"file://file:///x","exit_code":-1})",
       {"", "shell", S::Failed, TD::Shell{"echo", std::nullopt, "/x", {}, -1}, {}, {}}},
      {R"({"command":"ls","exit_code":1.0})", {"", "shell", S::Completed, TD::Shell{"", std::nullopt, {}, {}, {}}, {}, {}}},
      {R"({"command":["true"],"exit_code":4294967296})",
       {"", "shell", S::Completed, TD::Shell{"true", std::nullopt, {}, {}, {}}, {}, {}}},
      {R"({"command":["c"],"cwd":7,"id":3})", {"", "shell", S::Completed, TD::Shell{"c", std::nullopt, {}, {}, {}}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(codex_command(json::parse(c.item)), c.want);
  }
}

TEST(CodexSessions, ItemTexts) {
  struct Case {
    const char* item;
    std::optional<std::string> want;
  };
  // The type is compared without regard to case, so "TEXT" counts, but it must be the whole word,
  // so "input_text" does not. Parts whose text is not a string are skipped. When nothing is left
  // the result is nullopt, not an empty text.
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"TEXT","text":"b"},{"type":"input_text","text":"c"},{"type":"Text","text":1},"text"]})",
       "a\nb"},
      {R"({"content":[]})", std::nullopt},
      {R"({"content":"a"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(codex_text(json::parse(c.item)), c.want);
  }
}

TEST(CodexSessions, ReadsFinishedItemsOrElseThePlainEvents) {
  const std::string id = "0197a1b2-c3d4";
  // The file time also serves as the time of an entry whose own timestamp cannot be read. It
  // differs from t1, so the expected items show which of the two was used.
  const int64_t mtime = 1'750'000'000'000;
  const int64_t t1 = 1'748'772'001'000;  // 2025-06-01T10:00:01Z
  auto text_item = [](const char* type, const char* text) {
    return json{{"type", type}, {"content", {{{"type", "text"}, {"text", text}}}}};
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<TranscriptItem> items;
    std::optional<std::string> last_reply;
    uint32_t user_messages;
  };
  // The expected form of the command item in the first case: exit code 1 makes it Failed, and the
  // absent cwd and output stay empty.
  ToolCall cmd{"c1", "shell", tl::ToolStatus::Failed, TD::Shell{"ls", std::nullopt, {}, {}, 1}, {}, {}};
  // One finished user item is enough to make the reader use items alone and drop the plain events.
  // Without one it uses the plain events alone, and the reasoning item of the second case is lost.
  // In both forms blank answers and wrapped user texts are left out and not counted, but a kept
  // answer retains its outer blanks. Reasoning parts are joined by newlines, skipping those that
  // are not text.
  const std::vector<Case> cases = {
      {"items win over plain events",
       {user_event("plain question"), item_event(text_item("UserMessage", "question")),
        item_event({{"type", "Reasoning"}, {"summary_text", {"think", 3, "more"}}}),
        item_event({{"type", "Reasoning"}, {"summary_text", json::array()}}),
        item_event({{"id", "c1"}, {"type", "CommandExecution"}, {"command", {"ls"}}, {"exit_code", 1}}),
        event({{"type", "agent_message"}, {"message", "plain answer"}}),
        item_event(text_item("AgentMessage", " answer ")), item_event(text_item("AgentMessage", " \n")),
        item_event(text_item("UserMessage", "<command-name>/x")), item_event({{"type", "Other"}})},
       {{t1, tl::KindUserMessage{"question", 0, std::nullopt}},
        {t1, tl::KindReasoning{"think\nmore", false}},
        {t1, cmd},
        {t1, tl::KindAssistantMessage{" answer ", false}}},
       " answer ",
       1},
      {"plain events when no item is a user message",
       {user_event("plain question"), event({{"type", "agent_message"}, {"message", "first answer"}}, "bad time"),
        item_event({{"type", "Reasoning"}, {"summary_text", {"think"}}}), event({{"type", "agent_message"}, {"message", " "}}),
        user_event("<system-reminder>r</system-reminder>"), user_event("again"),
        event({{"type", "agent_message"}, {"message", "second answer"}}),
        json{{"type", "response_item"}, {"payload", {{"type", "user_message"}, {"message", "not an event"}}}}.dump(),
        json{{"type", "event_msg"}, {"payload", json::object()}}.dump(), "[1]"},
       {{t1, tl::KindUserMessage{"plain question", 0, std::nullopt}},
        {mtime, tl::KindAssistantMessage{"first answer", false}},
        {t1, tl::KindUserMessage{"again", 0, std::nullopt}},
        {t1, tl::KindAssistantMessage{"second answer", false}}},
       "second answer",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::TempDir home("tw-codex-read");
    const fs::path file = home / ".codex" / "sessions" / "2025" / ("rollout-2025-" + id + ".jsonl");
    std::vector<std::string> ls = {session_line(meta_payload(id))};
    ls.insert(ls.end(), c.lines.begin(), c.lines.end());
    put(file, lines(ls));
    // The time is set after the file is written, because the write itself would change it.
    set_mtime(file, mtime);
    put(home / ".codex" / "session_index.jsonl", lines({json{{"id", id}, {"thread_name", "Named"}}.dump()}));
    const Transcript t = codex_read(home.path(), id);
    EXPECT_EQ(t.meta, (SessionMeta{id, "/w", "Named", "cli", mtime}));
    const auto& want = c.items;
    // The loop below indexes both lists by the same number, so a difference in length has to end
    // the test here.
    ASSERT_EQ(t.items.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.items[i].first, want[i].first);
      EXPECT_EQ(t.items[i].second, want[i].second);
    }
    EXPECT_EQ(t.last_reply, c.last_reply);
    EXPECT_EQ(t.user_messages, c.user_messages);
  }
}

TEST(CodexSessions, KeepsTheNewest600Items) {
  tw::TempDir home("tw-codex-cap");
  std::vector<std::string> ls = {session_line(meta_payload("abcd"))};
  // One message more than the limit, so that exactly the oldest, m1, must go.
  for (int i = 1; i <= 601; ++i) ls.push_back(user_event("m" + std::to_string(i)));
  put(home / ".codex" / "sessions" / "r-abcd.jsonl", lines(ls));
  const Transcript t = codex_read(home.path(), "abcd");
  ASSERT_EQ(t.items.size(), 600u);
  EXPECT_EQ(t.items.front().second, ItemKind(tl::KindUserMessage{"m2", 0, std::nullopt}));
  EXPECT_EQ(t.items.back().second, ItemKind(tl::KindUserMessage{"m601", 0, std::nullopt}));
  // The count covers the whole file, including the message that was dropped from the items.
  EXPECT_EQ(t.user_messages, 601u);
}

// Lines that are not JSON objects are passed over, wherever they stand.
TEST(CodexSessions, MalformedLinesArePassedOver) {
  // Some of these are broken JSON: cut short, followed by other text, holding the byte 0xff that
  // UTF-8 never uses, or holding NaN. The values 42 and [1,2] are valid JSON but no objects. The
  // 200 open braces nest deeply and never close.
  const std::string bad[] = {
      "", "not json", "{", R"({"type":"event_msg","payload":{"type":"user_message","message":"cut)",
      R"({"type":"event_msg"} trailing)", "{\"type\":\"event_msg\",\"payload\":{\"message\":\"\xff\"}}",
      R"({"type":"event_msg","payload":NaN})", "42", "[1,2]", std::string(200, '{'),
  };
  tw::TempDir home("tw-codex-malformed");
  std::vector<std::string> ls = {session_line(meta_payload("abcd")), user_event("first")};
  // The bad lines stand between two good messages, so the test shows both that reading goes on
  // after them and that they add no items of their own.
  for (const auto& b : bad) ls.push_back(b);
  ls.push_back(user_event("second"));
  put(home / ".codex" / "sessions" / "r-abcd.jsonl", lines(ls));
  const Transcript t = codex_read(home.path(), "abcd");
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].second, ItemKind(tl::KindUserMessage{"first", 0, std::nullopt}));
  EXPECT_EQ(t.items[1].second, ItemKind(tl::KindUserMessage{"second", 0, std::nullopt}));
  EXPECT_EQ(t.meta.title, "first");
}

TEST(CodexSessions, ReadErrors) {
  tw::TempDir home("tw-codex-errors");
  // Returns the error text of a read, or "no error" when it succeeds, so that an expected but
  // absent exception shows up as a plain text difference.
  auto message = [&](std::string_view id) -> std::string {
    try {
      codex_read(home.path(), id);
    } catch (const tw::Error& e) {
      return e.message();
    }
    return "no error";
  };
  const fs::path s = home / ".codex" / "sessions";
  // A file whose name would match these ids if they were not refused first.
  put(s / "rollout-...jsonl", lines({session_line(meta_payload("..")), user_event("words")}));
  // The length 5 is given because a string_view made from the bare literal would end at the NUL
  // byte. The message repeats the id unchanged, with that byte in it.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("ab\0cd", 5), std::string_view("xyz")}) {
    EXPECT_EQ(message(id), "not a Codex thread id: " + std::string(id));
  }
  // This id has an accepted form, so the search for a file is reached and fails with a message of
  // its own.
  EXPECT_EQ(message("abcd"), "no Codex session abcd");
  put(s / "old-abcd.jsonl", lines({session_line(meta_payload("abcd")), user_event("old words")}));
  put(s / "new-abcd.jsonl",
      lines({session_line([] {
               json p = meta_payload("abcd");
               p["source"] = "exec";
               return p;
             }()),
             user_event("new words")}));
  // Both names end in the same id, so the file times decide. The newer file has the source "exec"
  // and yields no session; the reader reports that instead of falling back to the older file.
  set_mtime(s / "old-abcd.jsonl", 1'000);
  set_mtime(s / "new-abcd.jsonl", 2'000);
  EXPECT_EQ(message("abcd"), "Codex session abcd has no messages");  // the newest file is the one read
  set_mtime(s / "old-abcd.jsonl", 3'000);
  EXPECT_EQ(codex_read(home.path(), "abcd").meta.title, "old words");
  // The id passes the check of its form but matches no file name, so the search regards upper and
  // lower case.
  EXPECT_EQ(message("ABCD"), "no Codex session ABCD");
}

}  // namespace
}  // namespace tw_agent::transcript
