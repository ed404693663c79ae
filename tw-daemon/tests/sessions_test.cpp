// Listing and importing past sessions, on hand-made logs under a temporary
// HOME and on a log written by the real Claude Code.
#include "tw-daemon/src/sessions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "tw-agent/src/transcript.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw_test_paths.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace sessions = tarnwell::sessions;
using nlohmann::json;
using tarnwell::Hub;
using tarnwell::store::Store;
using tarnwell::testing::ScopedEnv;
using tw_agent_test::put;
using tw_protocol::agent::AccessMode;
using tw_protocol::agent::AgentSummary;
using tw_protocol::agent::Provider;

// Splits milliseconds into the seconds and nanoseconds utimensat takes: 1'500 becomes 1 s and
// 500'000'000 ns. The value must not be negative, as the remainder would then be a negative
// nanosecond count. Both access and modification time are set.
void set_mtime(const fs::path& p, int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Fixture whose member order matters: HOME is pointed at the temporary folder as soon as that
// folder exists, and the subscription starts right after the hub is built, so events published by
// a test body wait in the receiver until published() drains them.
class Sessions : public ::testing::Test {
 protected:
  tw::TempDir home{"tw-sessions-home"};
  ScopedEnv home_env{"HOME", home.path().string()};
  Store store = Store::open(":memory:");
  Hub hub;
  tarnwell::hub::Receiver events = hub.subscribe();
  std::string work = (home / "work").string();

  // Importing a session whose working folder is gone is an error, so the folder must exist before
  // a test starts.
  void SetUp() override { fs::create_directories(work); }

  // Writes a one-message Claude Code log, with any extra lines after it. The session id is carried
  // by the file name alone, and the project folder name comes from the agent's own helper, so path
  // and reader agree.
  void claude_log(const std::string& id, const std::string& text, int64_t mtime,
                  const std::vector<std::string>& extra = {}) {
    const fs::path p = home / ".claude" / "projects" / tw_agent::transcript::claude_project_dir_name(work) /
                       (id + ".jsonl");
    std::string body = json{{"type", "user"}, {"cwd", work}, {"entrypoint", "cli"},
                            {"timestamp", "2025-01-02T03:04:05Z"},
                            {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
    for (const auto& l : extra) body += l + "\n";
    put(p, body);
    // Must come after the write, which would otherwise leave the current time as modification time
    // and upset the order that the listing tests expect.
    set_mtime(p, mtime);
  }
  // The Codex counterpart: here the id stands both in the file name and in the session_meta line,
  // which also carries the folder. The second line holds the user's message, which becomes the
  // title.
  void codex_log(const std::string& id, const std::string& text, int64_t mtime,
                 const std::vector<std::string>& extra = {}) {
    const fs::path p = home / ".codex" / "sessions" / "2025" / ("rollout-" + id + ".jsonl");
    std::string body =
        json{{"timestamp", "2025-06-01T10:00:00Z"}, {"type", "session_meta"},
             {"payload", {{"id", id}, {"cwd", work}, {"originator", "codex_cli_rs"}, {"source", "cli"}}}}.dump() + "\n";
    body += json{{"timestamp", "2025-06-01T10:00:01Z"}, {"type", "event_msg"},
                 {"payload", {{"type", "user_message"}, {"message", text}}}}.dump() + "\n";
    for (const auto& l : extra) body += l + "\n";
    put(p, body);
    set_mtime(p, mtime);
  }
  // Drains the receiver and keeps agent upserts as "id title"; other messages and event kinds are
  // dropped. As it empties the queue, a second call reports only what was published since the
  // first.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto r = events.try_recv()) {
      if (!r->is_event()) continue;
      const auto* up = std::get_if<tw_protocol::rpc::event::AgentUpsert>(&r->event->event.kind);
      if (up) out.push_back(up->agent.id + " " + up->agent.title);
    }
    return out;
  }
  // COUNT(*) gives exactly one row, even with no match, so a single step is enough.
  int audits(const std::string& action) {
    int n = 0;
    store.with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM audit_log WHERE action = ?1");
      st.bind_all(action);
      st.step();
      n = static_cast<int>(st.int64(0));
    });
    return n;
  }
  // Puts an agent that holds the given session straight into the store. The hub takes no part, so
  // this adds nothing to published(). The returned value is a snapshot: later title changes must
  // be read back from the store.
  AgentSummary holder_of(const std::string& session, const std::string& title, bool archived) {
    AgentSummary a;
    a.id = tw::uuid_v7();
    a.title = title;
    a.cwd = work;
    a.session_ref = session;
    a.created_at = a.updated_at = 5;
    if (archived) a.archived_at = 6;
    store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
    return a;
  }
};

// Pads the number to four digits, so num_id("bb00", 79) is "bb00-0079". The buffer limits the
// result to 31 characters.
std::string num_id(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%04d", prefix, i);
  return buf;
}

// The two providers interleave one second apart: Claude session i has time 1'000'000 + 2000i and
// Codex session i is 1000 ms later. The newest 100 of 160 are thus i = 30 to 79 of both, from
// bb00-0079 (1'159'000) down to aa00-0030 (1'060'000).
TEST_F(Sessions, ListKeepsTheNewestHundredOfBothProviders) {
  for (int i = 0; i < 80; ++i) {
    claude_log(num_id("aa00", i), "claude " + std::to_string(i), 1'000'000 + 2000LL * i);
    codex_log(num_id("bb00", i), "codex " + std::to_string(i), 1'001'000 + 2000LL * i);
  }
  const auto got = sessions::list(store, hub, work);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front().id, num_id("bb00", 79));
  EXPECT_EQ(got.front().provider, Provider::codex());
  EXPECT_EQ(got[1].id, num_id("aa00", 79));
  EXPECT_EQ(got.back().id, num_id("aa00", 30));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].updated_at, got[i].updated_at);
  EXPECT_EQ(got.front().cwd, work);
  EXPECT_FALSE(got.front().agent_id);
}

TEST_F(Sessions, TiesListClaudeFirstAndHoldersFollowTitles) {
  codex_log("cc00-0001", "codex side", 2'000'000);
  claude_log("dd00-0001", "claude side", 2'000'000);
  claude_log("dd00-0002", "renamed by user", 1'000'000);
  const auto archived = holder_of("dd00-0001", "old title", true);
  auto named = holder_of("dd00-0002", "My name", false);
  // The title is the same as before; what counts is the rename call, which marks the name as the
  // user's, so that the log's "renamed by user" does not replace it.
  store.rename_agent(named.id, "My name");

  const auto got = sessions::list(store, hub, std::nullopt);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "dd00-0001") << "Claude Code first among equal times";
  EXPECT_EQ(got[1].id, "cc00-0001");
  EXPECT_EQ(got[0].agent_id, archived.id) << "archived agents hold sessions too";
  EXPECT_EQ(got[2].agent_id, named.id);
  EXPECT_EQ(store.agent(archived.id)->first.title, "claude side");
  EXPECT_EQ(store.agent(named.id)->first.title, "My name") << "a name the user gave stays";
  // Listing also writes: it takes the log's title over into the agent that holds the session and
  // publishes that agent. The renamed agent is unchanged and so gives no event.
  EXPECT_EQ(published(), std::vector<std::string>{archived.id + " claude side"});
  sessions::list(store, hub, std::nullopt);
  EXPECT_TRUE(published().empty()) << "nothing changed the second time";
}

TEST_F(Sessions, ImportFixtures) {
  // Longer than the 140 characters a preview keeps, so the check below sees the cut.
  const std::string long_reply(200, 'r');
  codex_log("ee00-0001", "fix it", 3'000'000,
            {json{{"timestamp", "2025-06-01T10:00:02Z"}, {"type", "event_msg"},
                  {"payload", {{"type", "agent_message"}, {"message", long_reply + "\nmore"}}}}.dump()});
  const auto card = sessions::import(store, hub, "ee00-0001", AccessMode::Auto, std::nullopt);
  EXPECT_EQ(card.provider, Provider::codex()) << "the Claude Code reader failed, the Codex one did not";
  EXPECT_EQ(card.session_ref, std::optional<std::string>("ee00-0001"));
  EXPECT_EQ(card.mode, AccessMode::Auto);
  EXPECT_EQ(card.status, tw_protocol::agent::AgentStatus::Closed);
  EXPECT_EQ(card.title, "fix it");
  EXPECT_EQ(card.cwd, work);
  EXPECT_EQ(card.usage.turns, 1u);
  EXPECT_EQ(card.preview, std::optional<std::string>(std::string(140, 'r')));
  // In the text form of a UUID, index 14 is the version digit: 8 digits, a dash, 4 digits and a
  // dash come before it. A '7' means the id is time-ordered.
  EXPECT_EQ(card.id[14], '7');
  const auto page = store.items_after(card.id, 0, 100);
  ASSERT_EQ(page.items.size(), 2u);
  for (size_t i = 0; i < page.items.size(); ++i) {
    EXPECT_EQ(page.items[i].id, "import-" + std::to_string(i + 1));
    EXPECT_EQ(page.items[i].seq, i + 1);
    EXPECT_EQ(page.items[i].pos, i + 1);
    EXPECT_FALSE(page.items[i].turn_id);
  }
  // The card's times are those of its first and last imported items.
  EXPECT_EQ(card.created_at, page.items.front().created_at);
  EXPECT_EQ(card.updated_at, page.items.back().created_at);
  EXPECT_EQ(published(), std::vector<std::string>{card.id + " fix it"});

  // A second import of the same session returns the agent already there, with no new audit entry
  // and no event.
  const auto again = sessions::import(store, hub, "ee00-0001", AccessMode::Ask, std::nullopt);
  EXPECT_EQ(again.id, card.id);
  EXPECT_EQ(audits("agent.import"), 1);
  EXPECT_TRUE(published().empty());

  // Errors: the Claude Code reader's when both fail; a folder that is gone.
  auto message = [&](std::string_view id, std::optional<Provider> p) {
    try {
      sessions::import(store, hub, id, AccessMode::Ask, p);
    } catch (const tw::Error& e) {
      return e.message();
    }
    return std::string("no error");
  };
  // Written while the folder still exists; the log itself lies under .claude, so removing the
  // folder below leaves it readable and only the folder check can fail.
  claude_log("ab00-0001", "gone folder", 4'000'000);
  EXPECT_EQ(message("ff00-0009", std::nullopt), "no Claude session ff00-0009");
  EXPECT_EQ(message("ff00-0009", Provider::codex()), "no Codex session ff00-0009");
  codex_log("ee00-0002", "other", 3'500'000);
  EXPECT_EQ(message("ee00-0002", Provider::claude()), "no Claude session ee00-0002")
      << "a provider given is the only reader asked";
  fs::remove_all(work);
  EXPECT_EQ(message("ab00-0001", Provider::claude()), "folder no longer exists: " + work);
  // The one agent is the card from the first import: none of the failed imports left a row behind.
  EXPECT_EQ(store.list_agents(true).size(), 1u);
}

// ---- a log written by the real Claude Code ----

std::string sse_text(const std::string& text) {
  // Only the delta is built through the JSON library, since its text may hold a line break.
  // Escaped as \n it stays on one "data:" line, where a raw break would end the field early.
  const std::vector<std::string> events = {
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}.dump(),
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})",
      R"({"type":"message_stop"})"};
  std::string body;
  // The event name is taken from the payload's own type, so the two cannot disagree.
  for (const auto& e : events) body += "event: " + json::parse(e)["type"].get<std::string>() + "\ndata: " + e + "\n\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(Sessions, ImportsALogOfTheRealClaudeCode) {
  const fs::path claude = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  tw_agent_test::ModelService service;
  service.answer = [](const std::string& line, const std::string&) {
    // Tested first because the token-counting path also contains "/v1/messages" and would
    // otherwise get the streamed reply.
    if (line.find("count_tokens") != std::string::npos) {
      const std::string body = R"({"input_tokens":12})";
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    }
    if (line.find("/v1/messages") == std::string::npos) return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return sse_text("Hello from the stand-in.\nSecond line.");
  };
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back before the command line is built.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  // Spawned before the thread starts, so that io.run() finds work and does not return at once. The
  // coroutine holds pointers to the acceptor and the service, which must outlive the server
  // thread.
  tw::spawn(io.get_executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");
  std::thread server([&] { io.run(); });

  const std::string id = tw::uuid_v4();
  // env -i clears the inherited environment, so the tester's own keys and settings play no part.
  // The cd makes the log's folder equal to work, and the fixed session id is what the import asks
  // for later.
  const std::string cmd = "cd '" + work + "' && env -i HOME='" + home.path().string() +
                          "' PATH=/usr/local/bin:/usr/bin:/bin IS_SANDBOX=1 DISABLE_TELEMETRY=1 "
                          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 "
                          "ANTHROPIC_API_KEY=stand-in-key ANTHROPIC_BASE_URL=http://127.0.0.1:" +
                          std::to_string(port) + " '" + claude.string() + "' -p 'say hello' --session-id " + id +
                          " </dev/null 2>&1";
  const std::string printed = tw_agent_test::run_command(cmd);
  boost::asio::post(io, [&] { acceptor.close(); });
  io.stop();
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole test program.
  server.join();
  ASSERT_NE(printed.find("Hello from the stand-in."), std::string::npos) << printed;

  const auto card = sessions::import(store, hub, id, AccessMode::Ask, std::nullopt);
  EXPECT_EQ(card.provider, Provider::claude());
  EXPECT_EQ(card.session_ref, std::optional<std::string>(id));
  EXPECT_EQ(card.title, "say hello");
  // The reply has two lines; the preview keeps the first.
  EXPECT_EQ(card.preview, std::optional<std::string>("Hello from the stand-in."));
  EXPECT_EQ(card.usage.turns, 1u);
  const auto page = store.items_after(card.id, 0, 100);
  // A lower bound, as the real program may log more than the prompt and the reply. The ids still
  // have to run from 1 to the item count.
  ASSERT_GE(page.items.size(), 2u);
  EXPECT_EQ(page.items.front().id, "import-1");
  EXPECT_EQ(page.items.back().id, "import-" + std::to_string(page.items.size()));

  // Sessions started through the SDK entry ("sdk-cli") are not listed.
  for (const auto& s : sessions::list(store, hub, work)) EXPECT_NE(s.id, id);
}

}  // namespace

}  // namespace TW_UNIT_ID
