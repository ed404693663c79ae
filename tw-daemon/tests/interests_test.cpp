// The interest profile: its word rules as tables, a build over a store and
// Claude Code transcripts in a temporary home folder, and the hour's cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tw-daemon/src/interests/interests.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace ag = tw_protocol::agent;
namespace tl = tw_protocol::timeline;
namespace in = tarnwell::interests;
using Pair = std::pair<std::string_view, std::string_view>;
using tarnwell::store::Store;

// Milliseconds since the Unix epoch, as is kDay: 24 x 3600 x 1000 = 86'400'000.
constexpr int64_t kNow = 1'760'000'000'000;
constexpr int64_t kDay = 86'400'000;

TEST(InterestRules, TurkishLower) {
  EXPECT_EQ(in::turkish_lower("IŞIK"), "ışık");
  EXPECT_EQ(in::turkish_lower("İstanbul"), "istanbul");
  EXPECT_EQ(in::turkish_lower("BUG FIX"), "bug fıx");
}

// A keyword has to begin a word but need not end it: "testing" counts, "latest" does not. Digits
// and letters such as ç belong to the word, so "3test" and "çtest" fail, while a bracket before
// "test" is a boundary.
TEST(InterestRules, TextKeywordsAtWordStarts) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  };
  // The vectors are compared element by element, so the order of the interests in a row matters
  // too.
  const std::vector<Case> cases = {
      {"Bu fonksiyonu refactor et ve test yaz", {"developer"}},
      {"latest news", {}},
      {"BUG fix", {"developer"}},
      {"IŞIK tasarımı", {"designer"}},
      {"kodlar ve testing", {"developer"}},
      {"(test) run", {"developer"}},
      {"3test", {}},
      {"çtest", {}},
      {"rapor ve veri tablosu", {"business", "data"}},
      {"Makale yazıyorum, literatür taraması", {"writer", "research"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(in::text_interests(c.text), c.want) << c.text;
}

// A folder counts by its whole name, in either case and with either kind of slash: "myprojects" is
// not "projects". The first part of a relative path does not count, as "projects/app" shows, but
// the last part of an absolute one does.
TEST(InterestRules, Folders) {
  struct Case {
    std::string folder;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"/Users/a/Projects/app", "developer"},
      {"/Users/a/myprojects", std::nullopt},
      {"projects/app", std::nullopt},
      {"C:\\Users\\a\\Design\\x", "designer"},
      {"/Users/a/TASARIM", "designer"},
      {"/Users/a/ŞİRKET/2024", "business"},
      {"/Users/a/data/src", "developer"},  // the list's order decides
      {"/Users/a/Thesis", "research"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(in::folder_interest(c.folder), c.want) << c.folder;
}

// A pair holds the interest and the kind of evidence. The last extension decides, whatever its
// case, so archive.tar.gz is judged by "gz" and gives nothing; Makefile has no extension and is
// known by its full name.
TEST(InterestRules, Files) {
  struct Case {
    std::string path;
    std::optional<Pair> want;
  };
  const std::vector<Case> cases = {
      {"/w/notes.md", Pair{"writer", "docs"}},
      {"/w/Invoice-2024.pdf", Pair{"business", "office_files"}},
      {"/w/Makefile", Pair{"developer", "code_files"}},
      {"/w/archive.tar.gz", std::nullopt},
      {"shot.PNG", Pair{"designer", "design_files"}},
      {"C:\\docs\\README.MD", Pair{"writer", "docs"}},
      {"/w/paper.tex", Pair{"research", "papers"}},
      {"/w/deck.pptx", Pair{"business", "office_files"}},
      {"/w/x.ipynb", Pair{"data", "data_files"}},
      {"/w/x.verylongext", std::nullopt},
      {"/w/noext", std::nullopt},
      {"/w/trailing.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(in::path_interest(c.path), c.want) << c.path;
}

// Leading assignments, sudo and the program's folder are passed over, so the first row is judged
// as python3. Arguments can change the answer: python3 gives data with analyze.py and sales.csv,
// but developer with manage.py. In "cd src && npm test" the command after && is not looked at.
TEST(InterestRules, Commands) {
  struct Case {
    std::string command;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"FOO=1 sudo /usr/local/bin/python3 analyze.py --in sales.csv", "data"},
      {"python3 manage.py runserver", "developer"},
      {"cd src && npm test", std::nullopt},
      {"git status", "developer"},
      {"Pandoc a.md -o a.pdf", "writer"},
      {"pip install Pandas", "data"},
      {"sudo", std::nullopt},
      {"", std::nullopt},
      {"  rscript\tx.R", "data"},
      {"/opt/homebrew/bin/pdflatex x.tex", "research"},
  };
  for (const auto& c : cases) EXPECT_EQ(in::command_interest(c.command), c.want) << c.command;
}

TEST(InterestRules, TallyOrder) {
  in::Tally t;
  // Scores are divided by the highest one: 30 / 30 = 1.0 and 15 / 30 = 0.5. The zero score for
  // business is dropped, which leaves three entries.
  t.scores = {{"data", 15.0}, {"developer", 30.0}, {"writer", 15.0}, {"business", 0.0}};
  // Evidence is listed by falling count: commands with 5 first, then the two kinds with 2 in
  // alphabetical order.
  t.evidence = {{{"developer", "requests"}, 2}, {{"developer", "code_files"}, 2}, {{"developer", "commands"}, 5}};
  const auto list = t.profile();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "developer");
  EXPECT_EQ(list[0].score.v, 1.0f);
  EXPECT_EQ(list[1].id, "writer");  // equal scores keep category order
  EXPECT_EQ(list[2].id, "data");
  EXPECT_EQ(list[2].score.v, 0.5f);
  ASSERT_EQ(list[0].evidence.size(), 3u);
  EXPECT_EQ(list[0].evidence[0].kind, "commands");
  EXPECT_EQ(list[0].evidence[1].kind, "code_files");  // ties by kind
  EXPECT_EQ(list[0].evidence[2].kind, "requests");
  EXPECT_TRUE(in::Tally{}.profile().empty());
}

// ---- build over a store and a home folder -------------------------------------------

ag::AgentSummary agent(const std::string& id, const std::string& cwd, int64_t updated_at,
                       std::optional<std::string> session) {
  ag::AgentSummary a;
  a.id = id;
  a.provider = ag::Provider::claude();
  a.title = id;
  a.cwd = cwd;
  a.model = "m";
  a.mode = ag::AccessMode::Auto;
  a.status = ag::AgentStatus::Idle;
  // The session is the name of a transcript file without its extension; it links an agent to the
  // transcript of the same conversation.
  a.session_ref = std::move(session);
  a.created_at = updated_at;
  a.updated_at = updated_at;
  return a;
}

struct Fixture {
  tw::VirtualClock clock{kNow};
  tw::TempDir home{"tw-interests"};
  Store store = Store::open(":memory:");
  int64_t seq = 0;

  void item(const std::string& agent_id, tl::ItemKind kind) {
    tl::TimelineItem it;
    ++seq;
    it.id = "i" + std::to_string(seq);
    it.agent_id = agent_id;
    it.seq = static_cast<uint64_t>(seq);
    it.pos = static_cast<uint64_t>(seq);
    // Items of both agents are dated one day back, so what leaves a2 out is the agent's own
    // updated_at and not the age of its items.
    it.created_at = it.updated_at = kNow - kDay;
    it.kind = std::move(kind);
    store.upsert_item(it);
  }
  static tl::ToolCall call(tl::ToolDetail d) {
    tl::ToolCall c;
    c.call_id = "c";
    c.name = "tool";
    c.detail = std::move(d);
    return c;
  }
  // Writes a transcript of a single user line where Claude Code keeps them below the home folder,
  // with the given modification time in milliseconds.
  void transcript(const std::string& id, const std::string& cwd, const std::string& text, int64_t mtime) {
    const fs::path dir = home / ".claude" / "projects" / "-p";
    fs::create_directories(dir);
    const fs::path file = dir / (id + ".jsonl");
    std::ofstream(file) << nlohmann::json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}}.dump()
                        << "\n";
    // The time is set after the temporary stream above has closed the file, since a later write
    // would replace it with the real time. Fractions of a second are dropped; the offsets used
    // here are whole seconds.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = mtime / 1000;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }

  Fixture() {
    // A recent agent: one typed request, one sent by a job, 50 Python edits, one command.
    store.insert_agent_queued(agent("a1", "/Users/a/Projects/app", kNow - kDay, "beef0001"), std::nullopt,
                              std::nullopt, std::nullopt);
    item("a1", tl::KindUserMessage{"Bu fonksiyonu refactor et ve test yaz", 0, std::nullopt});
    // The last field marks this request as sent by a job. Were it counted, designer would appear
    // in the profile and developer would not be the last entry.
    item("a1", tl::KindUserMessage{"design a logo", 0, std::string("job")});
    for (int i = 0; i < 50; ++i) item("a1", call(tl::ToolDetail::Edit{"/w/m" + std::to_string(i) + ".py", {}}));
    item("a1", call(tl::ToolDetail::Shell{"git status", {}, {}, {}, {}}));
    // An agent idle for 40 days: counts nothing, and its session is not read either.
    store.insert_agent_queued(agent("a2", "/Users/a/design", kNow - 40 * kDay, "dead0001"), std::nullopt,
                              std::nullopt, std::nullopt);
    item("a2", tl::KindUserMessage{"logo", 0, std::nullopt});

    // Transcripts, newest first: an unreadable one, the old agent's, 16 readable
    // ones and one older than 30 days.
    transcript("not_hex", "/x", "write a blog", kNow - 60'000);
    // The name equals the session of a2. The file itself is recent, and its text and folder both
    // point to designer, so that interest would show up if the file were read.
    transcript("dead0001", "/Users/a/design", "logo design", kNow - 120'000);
    // One minute apart, from 3 to 18 minutes old. With 15 reads allowed and one spent on
    // "not_hex", the 14 newest of these count and the two oldest are left.
    for (int i = 0; i < 16; ++i)
      transcript("cafe" + std::to_string(1000 + i), "/x/thesis", "summarize this paper", kNow - 180'000 - i * 60'000);
    transcript("dead0002", "/x/blog", "write a blog", kNow - 31 * kDay);
  }
};

// A kind that is not listed gives 0, so missing evidence fails a comparison instead of stopping
// the test.
uint32_t count_of(const in::InterestScore& s, std::string_view kind) {
  for (const auto& e : s.evidence)
    if (e.kind == kind) return e.count;
  return 0;
}

TEST(InterestBuild, StoreAndTranscripts) {
  Fixture f;
  const auto p = in::build(f.store, f.home.path());
  // One agent and 14 transcripts: the unreadable one spent a read of the 15.
  EXPECT_EQ(p.sessions, 15u);
  EXPECT_EQ(p.computed_at, kNow);
  // Two entries also prove what was left out: designer from the old agent or the job's request,
  // and writer from the blog transcripts.
  ASSERT_EQ(p.interests.size(), 2u);
  // research: 14 x (3 for the request + 4 for the folder) = 98.
  EXPECT_EQ(p.interests[0].id, "research");
  EXPECT_EQ(p.interests[0].score.v, 1.0f);
  EXPECT_EQ(count_of(p.interests[0], "requests"), 14u);
  EXPECT_EQ(count_of(p.interests[0], "folders"), 14u);
  // developer: 20 (50 edits, capped) + 1 command + 3 for the request + 4 for the folder.
  EXPECT_EQ(p.interests[1].id, "developer");
  // 20 + 1 + 3 + 4 = 28 against the top score of 98, about 0.29. The division is done in double
  // and then narrowed, because the comparison is exact.
  EXPECT_EQ(p.interests[1].score.v, static_cast<float>(28.0 / 98.0));
  // The cap holds for the score alone; the evidence still reports all 50 edits.
  EXPECT_EQ(count_of(p.interests[1], "code_files"), 50u);
  EXPECT_EQ(count_of(p.interests[1], "commands"), 1u);
  EXPECT_EQ(count_of(p.interests[1], "requests"), 1u);
  EXPECT_EQ(count_of(p.interests[1], "folders"), 1u);
}

TEST(InterestBuild, EmptyHomeAndStore) {
  tw::VirtualClock clock{kNow};
  tw::TempDir home{"tw-interests"};
  Store store = Store::open(":memory:");
  // The home has no .claude folder at all, which has to give an empty profile and not an error.
  const auto p = in::build(store, home.path());
  EXPECT_TRUE(p.interests.empty());
  EXPECT_EQ(p.sessions, 0u);
}

TEST(InterestBuild, CachedForAnHour) {
  Fixture f;
  const auto first = in::profile(f.store, f.home.path(), false);
  EXPECT_EQ(first.computed_at, kNow);
  EXPECT_TRUE(f.store.setting("interests.profile").has_value());
  // One minute short of the hour: the stored profile comes back whole, with its old computed_at.
  f.clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(in::profile(f.store, f.home.path(), false), first);
  // A refresh builds anew.
  EXPECT_EQ(in::profile(f.store, f.home.path(), true).computed_at, kNow + 59 * 60'000);
  // The refresh stored its result at minute 59 and the hour runs from there, so this is minute
  // 119. An age of exactly 60 minutes is already too old.
  f.clock.advance(std::chrono::minutes(60));
  EXPECT_EQ(in::profile(f.store, f.home.path(), false).computed_at, kNow + 119 * 60'000);
  // A stored value that does not read is rebuilt.
  f.store.set_setting("interests.profile", "{not json");
  // The clock has not moved since the last build, so computed_at cannot tell a rebuild from a
  // cached answer; the next line does, by checking that the broken text was replaced.
  EXPECT_EQ(in::profile(f.store, f.home.path(), false).computed_at, kNow + 119 * 60'000);
  EXPECT_NE(f.store.setting("interests.profile"), std::optional<std::string>("{not json"));
}

}  // namespace

}  // namespace TW_UNIT_ID
