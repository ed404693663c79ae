// The client, server, update, journal, past-session, trust, notification,
// job-list and share methods through `dispatch` over a temporary database,
// and server.info / update.get through a whole session over in-memory queues.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "tw-agent/src/transcript.hpp"
#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/logging.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/src/update/updater.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

namespace asio = boost::asio;
using tarnwell::testing::run_task;
namespace fs = std::filesystem;
namespace json = tw_protocol::json;
namespace rpc = tw_protocol::rpc;
namespace jobs = tw_protocol::rpc::jobs;
using tarnwell::session::Caps;
using tarnwell::session::Outcome;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
using tw_protocol::update::UpdateInfo;

// Wall time in milliseconds at which the virtual clock starts; the approval window test adds
// multiples of kDay to it.
constexpr int64_t kStart = 1'760'000'000'000;
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;

// An updater that offers what the test sets and counts install requests.
struct FakeUpdater : tarnwell::service::Updater {
  // Handed back as a copy by state(), run() and request_install(), so a test changes the next
  // answer by writing to this field between calls.
  UpdateInfo info;
  int installs = 0;
  void record_ready() override {}
  void start(std::weak_ptr<tarnwell::App>) override {}
  UpdateInfo state() override { return info; }
  tw::Task<UpdateInfo> run(std::shared_ptr<tarnwell::App>, bool, bool) override { co_return info; }
  UpdateInfo request_install(std::shared_ptr<tarnwell::App>) override {
    ++installs;
    // Stays true until the test clears it, so a test that calls install repeatedly must reset it
    // first or the flag proves nothing about the later calls.
    info.requested = true;
    return info;
  }
};

// Scheduled jobs that hold only their table of runs under way.
struct NoJobs : tarnwell::service::Jobs {
  void start() override {}
};

// Each test gets a new fixture with its own in-memory store. Requests go straight to `dispatch`,
// without a session loop or queues. Capabilities persist from one call to the next, while each
// call gets an empty set of subscriptions.
struct Methods : ::testing::Test {
  // Declared first, so it is built before `app` and destroyed after it. It is not passed to `app`,
  // yet moving it changes what trust.list answers.
  tw::VirtualClock clock{kStart};
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();
  // One set of capabilities per peer kind, as one session each would hold.
  std::shared_ptr<Caps> panel_caps = std::make_shared<Caps>(true);
  // Chosen by peer kind and not by device id, so two phones in one test would share these
  // capabilities.
  std::shared_ptr<Caps> phone_caps = std::make_shared<Caps>(false);

  // Sets only the store and the job table. The updater, notifier and share manager are left as
  // `App` creates them, which the tests of the "unavailable" answers rely on.
  Methods() {
    app->store = tarnwell::store::Store::open(":memory:");
    app->jobs = std::make_shared<NoJobs>();
  }
  // Looks the store up on each use, so a test that replaces `app->store` moves its own helpers and
  // the handlers to the new database together.
  const tarnwell::store::Store& db() { return *app->store; }
  // Creates the row in `devices` that the per-phone settings, such as push features, are later
  // read from.
  void pair(const std::string& id) { db().record_device_pairing(id, "Phone", "android", false); }

  // Parameters travel as raw text, so malformed ones reach `dispatch` and come back as its own
  // error. The id can be constant because the outcome is returned directly and not matched to a
  // request.
  Outcome call(const Peer& peer, std::string method, std::string params) {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    auto caps = peer.is_device() ? phone_caps : panel_caps;
    return run_task(tarnwell::session::dispatch(app, std::make_shared<Subscriptions>(),
                                                std::make_shared<const Peer>(peer), caps, std::move(f)));
  }
  // The result text, or "code message".
  std::string answer(const Peer& peer, std::string method, std::string params = "{}") {
    // Folding both outcomes into one string lets a test compare either with a single check: an
    // error with code not_found and message "no trust rule nope" reads "not_found no trust rule
    // nope".
    const Outcome o = call(peer, std::move(method), std::move(params));
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  json::Value value(const Peer& peer, std::string method, std::string params = "{}") {
    const std::string text = answer(peer, std::move(method), std::move(params));
    try {
      // An error answer such as "bad_request ..." is not JSON, so the parse throws, the text is
      // reported as a test failure and the caller goes on with null.
      return json::parse(text);
    } catch (...) {
      ADD_FAILURE() << text;
      return nullptr;
    }
  }
  // "actor|detail" of the newest audit entry of `action`, or "none".
  std::string last_audit(std::string_view action) {
    // The highest id is the newest entry. A found entry contains a bar, so it cannot be mistaken
    // for "none".
    return db().with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("SELECT actor, detail FROM audit_log WHERE action = ?1 ORDER BY id DESC LIMIT 1");
      st.bind_all(action);
      return st.step() ? st.text(0) + "|" + st.text(1) : std::string("none");
    });
  }
  // Records separate approvals of the same command in the same folder, since the suggestions
  // depend on how many there are and how old they are.
  void approve(const std::string& cwd, const std::string& command, int times) {
    for (int i = 0; i < times; ++i) db().record_approval(cwd, command);
  }
};

// Keeps the order of the answer, so comparing the result also checks how the suggestions are
// ranked.
std::vector<std::string> suggested(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& s : list["suggestions"]) out.push_back(s["cwd"].get<std::string>() + " " + s["command"].get<std::string>());
  return out;
}

// ---- trust ----

TEST_F(Methods, TrustSuggestionsStopAtFiveAndSkipWhatIsCoveredOrUnsafe) {
  // The counts run from 3 for t0 to 9 for t6. The five highest, t6 down to t2 with 9 to 5
  // approvals, are suggested; t1 and t0 fall off only because of the limit of five.
  for (int i = 0; i < 7; ++i) approve("/w", "make t" + std::to_string(i), 3 + i);
  const json::Value seven = value(Peer::local(), "trust.list");
  EXPECT_EQ(suggested(seven),
            (std::vector<std::string>{"/w make t6", "/w make t5", "/w make t4", "/w make t3", "/w make t2"}));
  EXPECT_EQ(seven["suggestions"][0]["approvals"], 9);
  EXPECT_TRUE(seven["rules"].empty());

  // A second, empty database keeps the seven commands above from taking up the five places. `db()`
  // follows the replacement, so the approvals below go to the new one.
  tarnwell::store::Store fresh = tarnwell::store::Store::open(":memory:");
  app->store = fresh;
  // Given the highest count of the four, so its absence from the list cannot come from ranking.
  approve("/w", "ls | grep x", 5);       // a pipe: never
  approve("/w", "cargo test", 4);        // a global rule covers it
  approve("/w", "npm test", 4);          // only another folder's rule
  approve("/w", "git status", 2);        // too few
  // Without `cwd` the rule applies to every folder and therefore hides the suggestion for /w. The
  // next rule names /other and leaves "npm test" in /w open.
  ASSERT_TRUE(value(Peer::local(), "trust.add", R"({"command":"cargo test"})").contains("id"));
  ASSERT_TRUE(value(Peer::local(), "trust.add", R"({"cwd":"/other","command":"npm test"})").contains("id"));
  const json::Value list = value(Peer::local(), "trust.list");
  EXPECT_EQ(suggested(list), (std::vector<std::string>{"/w npm test"}));
  EXPECT_EQ(list["rules"].size(), 2u);
}

TEST_F(Methods, TrustDismissAndTheSevenDayWindow) {
  // Three approvals are enough for a suggestion, while the two for "git status" in the test above
  // are not.
  approve("/w", "make", 3);
  approve("/w", "make lint", 3);
  EXPECT_EQ(suggested(value(Peer::local(), "trust.list")).size(), 2u);
  // Dismissing stores the command's normal form; twice is no error.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(answer(Peer::local(), "trust.dismiss", R"({"cwd":"/w","command":"  make  lint "})"), "{}") << i;
  // The dismissal was sent as "  make  lint " and still removes "make lint", because the extra
  // spaces are normalised away before the comparison.
  EXPECT_EQ(suggested(value(Peer::local(), "trust.list")), (std::vector<std::string>{"/w make"}));
  // Approvals count for seven days to the millisecond.
  clock.set_wall_ms(kStart + 7 * kDay);
  // "make" was approved at kStart, so its age here is exactly 604,800,000 ms and it still counts.
  // One millisecond more drops it.
  EXPECT_EQ(suggested(value(Peer::local(), "trust.list")).size(), 1u);
  clock.set_wall_ms(kStart + 7 * kDay + 1);
  EXPECT_TRUE(suggested(value(Peer::local(), "trust.list")).empty());
}

TEST_F(Methods, TrustAddSourceAndRemove) {
  pair("phone-1");
  struct Case {
    Peer peer;
    std::string source;
  };
  // The caller's kind decides the rule's `source`, while the audit entries checked below name
  // "user" as the actor in both cases.
  const std::vector<Case> cases = {{Peer::local(), "manual"}, {Peer::device("phone-1"), "phone"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index makes the command different in each round, so the audit check cannot pass on the
    // entry left by the previous one.
    const std::string params = R"({"command":"pytest -q )" + std::to_string(i) + R"("})";
    const json::Value rule = value(cases[i].peer, "trust.add", params);
    EXPECT_EQ(rule["source"], cases[i].source);
    // The star fills the folder's place because the request carried no `cwd`.
    EXPECT_EQ(last_audit("trust.add"), "user|* pytest -q " + std::to_string(i));
    const std::string id = rule["id"].get<std::string>();
    EXPECT_EQ(answer(cases[i].peer, "trust.remove", R"({"id":")" + id + R"("})"), "{}");
    EXPECT_EQ(last_audit("trust.remove"), "user|" + id);
  }
  EXPECT_EQ(answer(Peer::local(), "trust.remove", R"({"id":"nope"})"), "not_found no trust rule nope");
  EXPECT_EQ(answer(Peer::local(), "trust.add", R"({"command":"ls; rm -rf /"})"),
            "bad_request commands with ; & | ` $( > < or line breaks cannot be trusted");
}

// ---- update ----

TEST_F(Methods, UpdateInstallAuditsTheCallerAndStillAsksTheUpdater) {
  // The test keeps its own pointer to the fake, both to set its answers and to count the installs
  // it was asked for.
  auto updater = std::make_shared<FakeUpdater>();
  app->updater = updater;
  const std::string long_id = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 characters
  ASSERT_EQ(long_id.size(), 36u);
  pair(long_id);
  pair("short");
  struct Case {
    Peer peer;
    std::optional<std::string> latest;
    std::string audit;
  };
  // The audit names a phone by at most the first ten characters of its id: the 36-character id
  // becomes 0123456789, and "short" stays whole. A missing latest version leaves the part after
  // the bar empty.
  const std::vector<Case> cases = {
      {Peer::local(), std::nullopt, "panel|"},
      {Peer::local(), "1.2.0", "panel|1.2.0"},
      {Peer::device(long_id), "1.3.0", "0123456789|1.3.0"},
      {Peer::device("short"), std::nullopt, "short|"},
  };
  int installs = 0;
  for (const auto& c : cases) {
    updater->info.latest = c.latest;
    // The fake leaves this set after an install, so without the reset the check of `requested`
    // would pass from the second case on even if nothing were asked.
    updater->info.requested = false;
    const json::Value got = value(c.peer, "update.install");
    // Raising the expected count by one per case shows that each call reaches the updater exactly
    // once.
    EXPECT_EQ(updater->installs, ++installs);
    EXPECT_EQ(got["requested"], true);
    EXPECT_EQ(last_audit("update.install"), c.audit);
  }
  updater->info.status = "available";
  EXPECT_EQ(value(Peer::local(), "update.check")["status"], "available");
  EXPECT_EQ(value(Peer::local(), "update.get")["status"], "available");
  EXPECT_EQ(answer(Peer::local(), "server.release_notes", R"({"since":"1.0.0"})"), "[]");
  app->updater = nullptr;
  EXPECT_EQ(answer(Peer::local(), "update.get"), "bad_request self-update is not available");
}

// ---- journal ----

TEST_F(Methods, JournalWritesTheLastThreeHundredEntriesAsSingleLines) {
  tw::TempDir dir("tw-journal");
  const fs::path file = dir / "daemon.log";
  {
    tarnwell::logging::Backend backend(tarnwell::logging::Filter::from_value(nullptr),
                                       tarnwell::logging::file_sink(tarnwell::logging::RollingLog::open(file, 1 << 24, 1)),
                                       false);
    // The logger is given the address of an object local to this block, so it has to be detached
    // again before the block ends.
    tw::log::set_backend(&backend);
    json::Value entries = json::Value::array();
    // Entry i carries the time 1000 + i, which makes it visible in the file which entries were
    // kept: of 0 to 499, the last 300 begin at entry 200 with at=1200.
    for (int i = 0; i < 500; ++i) entries.push_back({{"at", 1000 + i}, {"text", "entry " + std::to_string(i)}});
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "ç";  // 1,000 characters, 2,000 bytes
    entries[498]["text"] = long_text;
    // Contains a line break followed by text shaped like a log line of its own. It must come out
    // escaped, as part of one line, or the file would show an error the daemon did not log.
    entries[499]["text"] = "done\n2026-01-01T00:00:00.000000Z ERROR tarnwell: forged\t\"x\"";
    json::Value params = json::Value::object();
    params["entries"] = entries;
    const std::string text = json::dump(params);
    const std::string panel = answer(Peer::local(), "client.journal", text);
    pair("0123456789abcdef");
    const std::string phone = answer(Peer::device("0123456789abcdef"), "client.journal",
                                     R"({"entries":[{"at":7,"text":"from the phone"}]})");
    // Done before any check, so a failed expectation cannot leave the logger pointing at a
    // destroyed backend. The file is read only after the block, when the backend is gone.
    tw::log::set_backend(nullptr);
    EXPECT_EQ(panel, "{}");
    EXPECT_EQ(phone, "{}");
  }
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.find("tarnwell::journal:") != std::string::npos) lines.push_back(l);
  // 300 lines from the panel's call and one from the phone's.
  ASSERT_EQ(lines.size(), 301u);
  // 19 is the length of "tarnwell::journal: ", so the result starts at the entry's text and leaves
  // out the varying timestamp.
  auto tail = [](const std::string& l) { return l.substr(l.find("tarnwell::journal: ") + 19); };
  EXPECT_EQ(tail(lines[0]), R"(entry 200 device="panel" at=1200)");
  std::string cut;
  // The limit counts characters, not bytes: 300 of the 1,000 letters remain, which is 600 bytes,
  // and no letter is split in half.
  for (int i = 0; i < 300; ++i) cut += "ç";
  EXPECT_EQ(tail(lines[298]), cut + R"( device="panel" at=1498)");
  EXPECT_EQ(tail(lines[299]),
            R"(done\n2026-01-01T00:00:00.000000Z ERROR tarnwell: forged\t\"x\" device="panel" at=1499)");
  // The level comes from the daemon, whatever the entry's text claims; the text of this one says
  // ERROR.
  EXPECT_TRUE(lines[299].find(" INFO ") != std::string::npos);
  // The phone's 16-character id is shortened to its first ten, as in the update audit.
  EXPECT_EQ(tail(lines[300]), R"(from the phone device="0123456789" at=7)");
  // Bad params lose nothing and log nothing.
  EXPECT_TRUE(answer(Peer::local(), "client.journal", R"({"entries":[{"at":1}]})").starts_with("bad_request invalid params: "));
}

// ---- client features ----

TEST_F(Methods, ClientFeaturesStoresPushFeaturesAndAnswersSealV2) {
  pair("p1");
  struct Case {
    std::string features;
    bool stored_v2;  // the device already seals with v2
    bool ack;
    int collapse, live, command_len;
  };
  // The acknowledgement follows what is already stored for the device, not what the client offers:
  // the second case offers seal_v2 and gets "{}", the third does not offer it and gets true.
  const std::vector<Case> cases = {
      {R"([])", false, false, 0, 0, 0},
      {R"(["seal_v2","collapse_hmac"])", false, false, 1, 0, 0},  // no gateway offers v2
      {R"(["live_sealed","command_len"])", true, true, 0, 1, 1},  // v2 never falls back
      {R"(["seal_v2","collapse_hmac","live_sealed","command_len"])", true, true, 1, 1, 1},
  };
  for (const auto& c : cases) {
    db().with([&](tarnwell::store::sql::Connection& conn) {
      // Has no WHERE clause, which is fine here because p1 is the only paired device.
      conn.exec(c.stored_v2 ? "UPDATE devices SET seal_v2 = 1" : "UPDATE devices SET seal_v2 = 0");
    });
    const std::string ack = answer(Peer::device("p1"), "client.features", R"({"features":)" + c.features + "}");
    EXPECT_EQ(ack, c.ack ? R"({"seal_v2":true})" : "{}") << c.features;
    const auto flags = db().with([](tarnwell::store::sql::Connection& conn) {
      auto st = conn.prepare("SELECT collapse_hmac, live_sealed, command_len FROM devices WHERE id = 'p1'");
      st.step();
      return std::vector<int64_t>{st.int64(0), st.int64(1), st.int64(2)};
    });
    // Each call replaces the stored flags as a whole. collapse_hmac is 1 after the second case and
    // back to 0 after the third, which does not name it.
    EXPECT_EQ(flags, (std::vector<int64_t>{c.collapse, c.live, c.command_len})) << c.features;
  }
  // The panel stores nothing and never gets v2.
  EXPECT_EQ(answer(Peer::local(), "client.features", R"({"features":["seal_v2"]})"), "{}");
}

TEST_F(Methods, ClientFeaturesChangeWhatTheSessionShowsNext) {
  pair("p1");
  jobs::JobSpec spec;
  spec.name = "acp job";
  jobs::ActionAgent action;
  // A provider that a client sees only after announcing the "acp" feature; the shell job below has
  // no provider and is visible either way.
  action.spec.provider = *tw_protocol::agent::Provider::parse("gemini");
  action.spec.cwd = "/w";
  action.prompt = "go";
  spec.action = action;
  db().upsert_job("acp", spec, 2, std::nullopt);
  spec.name = "shell job";
  spec.action = jobs::ActionShell{"true", std::nullopt};
  db().upsert_job("sh", spec, 1, std::nullopt);
  // Asks the daemon anew each time it is called, and sorts the ids so that the checks do not
  // depend on the list's order.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& j : value(Peer::device("p1"), "jobs.list")) out.push_back(j["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"sh"}));
  // Built once and tested before and after the feature change, so the capabilities are the only
  // thing that differs between the two `forwards` checks.
  const auto upsert = [&] {
    rpc::Event e;
    e.kind = rpc::event::JobUpsert{*db().job("acp")};
    return e;
  }();
  const Peer phone = Peer::device("p1");
  // Uses the same `phone_caps` object that `call` hands to `dispatch`, so a client.features
  // request changes what the next `forwards` check sees.
  EXPECT_FALSE(tarnwell::session::forwards(upsert, std::nullopt, phone, *phone_caps, Subscriptions()));
  ASSERT_EQ(answer(phone, "client.features", R"({"features":["acp"],"language":"en"})"), "{}");
  EXPECT_TRUE(phone_caps->english());
  EXPECT_EQ(names(), (std::vector<std::string>{"acp", "sh"}));
  EXPECT_TRUE(tarnwell::session::forwards(upsert, std::nullopt, phone, *phone_caps, Subscriptions()));
  ASSERT_EQ(answer(phone, "client.features", R"({"features":[]})"), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{"sh"}));
  // The last request named no language, and that returns the session from English to the default
  // instead of keeping the earlier choice.
  EXPECT_FALSE(phone_caps->english());
}

// ---- jobs ----

TEST_F(Methods, JobRunsLimits) {
  jobs::JobSpec spec;
  spec.name = "j";
  spec.action = jobs::ActionShell{"true", std::nullopt};
  db().upsert_job("j", spec, 1, std::nullopt);
  db().with([](tarnwell::store::sql::Connection& c) {
    // One transaction around the 600 inserts. Run i gets the id "r" + i and the start time i, so
    // r599 is the newest.
    c.exec("BEGIN");
    for (int i = 0; i < 600; ++i)
      c.prepare("INSERT INTO job_runs (id, job_id, trigger, status, started_at) VALUES (?1, 'j', 'manual', 'succeeded', ?2)")
          .bind_all("r" + std::to_string(i), i)
          .run();
    c.exec("COMMIT");
  });
  struct Case {
    std::string params;
    size_t count;
  };
  // Of 600 runs, a request without a limit gets 50, and 1000 is cut to 500. Zero is taken
  // literally and gives an empty list, and a job without runs is no error.
  const std::vector<Case> cases = {
      {"{}", 50}, {R"({"limit":1000})", 500}, {R"({"limit":0})", 0}, {R"({"limit":7,"job_id":"j"})", 7},
      {R"({"job_id":"other"})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(value(Peer::local(), "jobs.runs", c.params).size(), c.count) << c.params;
  EXPECT_EQ(value(Peer::local(), "jobs.runs")[0]["id"], "r599");  // newest first
  // A negative limit is refused as invalid, not raised to zero or replaced by the default.
  EXPECT_TRUE(answer(Peer::local(), "jobs.runs", R"({"limit":-1})").starts_with("bad_request invalid params: "));
}

// ---- the calling phone's rows ----

TEST_F(Methods, NotifyPrefsAndLiveEndActForTheCallingPhone) {
  pair("p1");
  pair("p2");
  EXPECT_EQ(answer(Peer::device("p1"), "notify.set_prefs",
                   R"({"categories":{"done":false},"timezone":"Europe/Istanbul"})"),
            "{}");
  EXPECT_EQ(db().notify_timezone("p1"), "Europe/Istanbul");
  // p2 has sent no preferences, so it still reports the default zone, which also shows that p1's
  // call touched only its own row.
  EXPECT_EQ(db().notify_timezone("p2"), "UTC");
  EXPECT_TRUE(answer(Peer::device("p1"), "notify.set_prefs", R"({"categories":{"done":"no"}})")
                  .starts_with("bad_request invalid params: "));
  EXPECT_EQ(db().notify_timezone("p1"), "Europe/Istanbul");  // the bad call changed nothing

  // Both phones show the same agent, so ending it for p1 must select by phone as well as by agent;
  // p2's entry has to survive.
  db().set_live_activity("p1", "a1", "t1");
  db().set_live_activity("p2", "a1", "t2");
  EXPECT_EQ(answer(Peer::device("p1"), "push.live_end", R"({"agent_id":"a1"})"), "{}");
  EXPECT_EQ(db().live_activities("a1"), (std::vector<std::pair<std::string, std::string>>{{"p2", "t2"}}));
  EXPECT_EQ(answer(Peer::local(), "push.live_end", R"({"agent_id":"a1"})"),
            "bad_request only a paired phone shows live activities");
}

TEST_F(Methods, NotifyPrefsReachThePushTargetsWhole) {
  pair("p1");
  tarnwell::store::DevicePush reg;
  reg.apns_token = "tok";
  reg.env = "sandbox";
  reg.topic = "t";
  reg.phone_key = "pk";
  reg.content_key = std::string(43, 'A') + "=";
  reg.handle = "h1";
  db().save_push("p1", reg);
  // Reads the preferences through the list of push targets and not from the device row. "no
  // target" means p1 is missing from that list.
  auto prefs = [&] {
    for (const auto& t : db().push_targets())
      if (t.device_id == "p1") return tw_protocol::json::write_text(t.prefs);
    return std::string("no target");
  };
  // Before the first call the stored zone is empty here, although `notify_timezone` reports "UTC"
  // for a phone without preferences.
  EXPECT_EQ(prefs(), R"({"quiet":null,"timezone":"","categories":{}})");
  // The quiet period is kept as sent; nothing in the daemon evaluates it.
  EXPECT_EQ(answer(Peer::device("p1"), "notify.set_prefs",
                   R"({"quiet":{"start_min":1320,"end_min":420},"timezone":"Europe/Istanbul",)"
                   R"("categories":{"turn_done":true,"digest":false}})"),
            "{}");
  // The switches come back sorted by name: turn_done was sent first but digest is written first.
  EXPECT_EQ(prefs(), R"({"quiet":{"start_min":1320,"end_min":420},"timezone":"Europe/Istanbul",)"
                     R"("categories":{"digest":false,"turn_done":true}})");
  // A call without switches replaces the earlier ones whole.
  EXPECT_EQ(answer(Peer::device("p1"), "notify.set_prefs", R"({"timezone":"UTC"})"), "{}");
  EXPECT_EQ(prefs(), R"({"quiet":null,"timezone":"UTC","categories":{}})");
  // Compares only the error code, which is 11 characters long, and leaves the message open.
  EXPECT_EQ(answer(Peer::local(), "notify.set_prefs", "{}").substr(0, 11), "bad_request");
}

// ---- sharing ----

TEST_F(Methods, SharingIsUnavailableWithoutAShareManager) {
  // Asking for the state is not an error without a manager and answers null; the methods that need
  // one are refused.
  EXPECT_EQ(answer(Peer::local(), "share.state"), "null");
  EXPECT_EQ(answer(Peer::local(), "share.peers"), "bad_request shared sessions are unavailable");
  EXPECT_EQ(answer(Peer::local(), "share.end"), "bad_request shared sessions are unavailable");
  EXPECT_EQ(answer(Peer::local(), "share.set_rules", R"({"text":"be nice"})"),
            "bad_request shared sessions are unavailable");
  // Params are still checked first.
  EXPECT_TRUE(answer(Peer::local(), "share.set_rules", "{}").starts_with("bad_request invalid params: "));
}

// ---- past sessions ----

TEST_F(Methods, SessionsListAndImportUnderATemporaryHome) {
  tw::TempDir home("tw-methods-home");
  // Declared after `home`, so it is destroyed first, while the temporary directory still exists.
  tarnwell::testing::ScopedEnv env("HOME", home.path().string());
  // Writes a one-line transcript where a Claude session run in `folder` would keep it. The file's
  // name becomes the session id, and the folder is created too because an import requires it to
  // exist.
  auto transcript = [&](const std::string& id, const std::string& folder) {
    fs::create_directories(folder);
    json::Value line = json::Value::object();
    line["type"] = "user";
    line["cwd"] = folder;
    line["entrypoint"] = "cli";
    line["timestamp"] = "2025-01-02T03:04:05Z";
    line["message"] = {{"role", "user"}, {"content", "fix the build"}};
    tw_agent_test::put(home / ".claude" / "projects" / tw_agent::transcript::claude_project_dir_name(folder) /
                           (id + ".jsonl"),
                       json::dump(line) + "\n");
  };
  const std::string work = (home / "work").string(), gone = (home / "gone").string();
  transcript("cc00-0001", work);

  const json::Value all = value(Peer::local(), "sessions.list");
  ASSERT_EQ(all.size(), 1u) << all;
  EXPECT_EQ(all[0]["id"], "cc00-0001");
  EXPECT_TRUE(all[0]["agent_id"].is_null());
  EXPECT_TRUE(value(Peer::local(), "sessions.list", R"({"cwd":"/elsewhere"})").empty());

  const json::Value agent = value(Peer::local(), "sessions.import", R"({"session_id":"cc00-0001","mode":"ask"})");
  ASSERT_TRUE(agent.contains("id")) << agent;
  EXPECT_EQ(agent["cwd"], work);
  // The same entry had a null agent_id before the import; now it names the agent that was created
  // from it.
  EXPECT_EQ(value(Peer::local(), "sessions.list", R"({"cwd":")" + work + R"("})")[0]["agent_id"], agent["id"]);

  transcript("cc00-0002", gone);
  // Must come after `transcript`, which creates the folder. The transcript itself stays, so the
  // import fails on the missing folder and not on an unknown session.
  fs::remove_all(gone);
  EXPECT_EQ(answer(Peer::local(), "sessions.import", R"({"session_id":"cc00-0002","mode":"ask"})"),
            "bad_request folder no longer exists: " + gone);
  // An id is never a path.
  EXPECT_EQ(answer(Peer::local(), "sessions.import", R"({"session_id":"../../etc/passwd","mode":"ask"})"),
            "bad_request not a Claude session id: ../../etc/passwd");
  EXPECT_TRUE(answer(Peer::local(), "sessions.import", R"({"session_id":"cc00-0001","mode":"sometimes"})")
                  .starts_with("bad_request invalid params: "));
}

// ---- a whole session ----

TEST(MethodsSession, ServerInfoEqualsTheHelloAndUpdateGetAnswersTheInitialRecord) {
  struct Case {
    std::string update_url;
    bool auto_update;
    std::string status;
  };
  // Without an update address the status is "manual" even though automatic updates are on; with an
  // address it starts "idle" even though they are off. `enabled` simply mirrors the setting.
  for (const Case& c : std::vector<Case>{{"", true, "manual"}, {"https://updates.example", false, "idle"}}) {
    asio::io_context io;
    auto app = std::make_shared<tarnwell::App>();
    app->store = tarnwell::store::Store::open(":memory:");
    app->hostname = "host";
    app->config.update_url = c.update_url;
    app->config.auto_update = c.auto_update;
    // The configuration and the store have to be set before this, because the store is
    // dereferenced here.
    app->updater = tarnwell::update::Updater::create(app->config, "/nonexistent", app->hub, *app->store,
                                                     io.get_executor(), {});
    auto [in_tx, in_rx] = tarnwell::session::inbound_queue();
    auto [out_tx, out_rx] = tarnwell::session::outbound_queue();
    auto body = tarnwell::session::run(app, Peer::local(), std::move(in_rx), out_tx);
    asio::co_spawn(io, std::move(body), asio::detached);
    // Takes the sender by pointer, so `in_tx` must stay in place until both sends are done; the
    // polling below sees to that before `in_tx` is replaced.
    auto send = [](tarnwell::session::InboundSender* s) -> tw::Task<void> {
      co_await s->send(R"({"id":1,"method":"server.info","params":{}})");
      co_await s->send(R"({"id":2,"method":"update.get","params":{}})");
    };
    asio::co_spawn(io, send(&in_tx), asio::detached);
    // Polls until a pass runs no handler, so that the hello and both answers are queued before
    // they are read.
    while (io.poll() > 0) {
    }
    // Keyed by request id, since answers leave in the order they complete, which need not be the
    // order of the requests.
    std::map<int, json::Value> frames;
    json::Value hello;
    while (auto f = out_rx.try_recv()) {
      json::Value v = json::parse(*f);
      if (v["kind"] == "event")
        hello = v["event"];
      else
        frames[v["id"].get<int>()] = v;
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1]["result"], hello["info"]);
    const json::Value update = frames[2]["result"];
    EXPECT_EQ(update["status"], c.status) << c.update_url;
    EXPECT_EQ(update["enabled"], c.auto_update);
    EXPECT_EQ(update["current"], std::string(tw_protocol::update::kCurrentVersion));
    // Only the manual status comes with a message; for "idle" the field is null.
    EXPECT_EQ(update["message"].is_null(), c.status != "manual");
    // Dropping the sender ends the session's input. The polling after it lets the session finish
    // while the queues and `app` still exist.
    in_tx = tarnwell::session::InboundSender();
    while (io.poll() > 0) {
    }
  }
}


// ---- notify.test ----

// A notifier that answers the test with a set reason and records the caller.
struct TestingNotifier : tarnwell::service::Notifier {
  // Empty means the test notification was sent; a text is the reason it was not.
  std::optional<std::string> reason;
  std::vector<std::string> callers;
  std::shared_ptr<tarnwell::push::Gateway> gateway() const override { return nullptr; }
  // The id is taken by value, so the coroutine owns it for as long as it runs.
  tw::Task<std::optional<std::string>> send_test(std::string device_id) override {
    callers.push_back(std::move(device_id));
    co_return reason;
  }
};

TEST_F(Methods, NotifyTestAnswersTheNotifiersOutcomeForTheCallingPhone) {
  pair("p1");
  // A missing notifier is reported as a normal result with `sent` false, not as an error, so the
  // phone can show the reason.
  EXPECT_EQ(answer(Peer::device("p1"), "notify.test"), R"({"reason":"push is turned off on this computer","sent":false})")
      << "no notifier";
  auto notifier = std::make_shared<TestingNotifier>();
  app->notifier = notifier;
  EXPECT_EQ(answer(Peer::device("p1"), "notify.test"), R"({"reason":null,"sent":true})");
  notifier->reason = "the push gateway does not know this handle";
  // An empty array is accepted as parameters just like an empty object, while the array with an
  // element further down is refused.
  EXPECT_EQ(answer(Peer::device("p1"), "notify.test", "[]"),
            R"({"reason":"the push gateway does not know this handle","sent":false})");
  EXPECT_EQ(notifier->callers, (std::vector<std::string>{"p1", "p1"}));
  EXPECT_EQ(answer(Peer::local(), "notify.test"), "bad_request only a paired phone can receive a test notification");
  EXPECT_TRUE(answer(Peer::device("p1"), "notify.test", "[1]").starts_with("bad_request invalid params"));
  // Still two: neither the panel's call nor the one with invalid parameters got as far as the
  // notifier.
  EXPECT_EQ(notifier->callers.size(), 2u);
}

// The one method table: each method of the catalogue finds a handler, and
// no handler answers for two methods.
TEST(MethodTable, EveryMethodHasOneHandlerOfItsOwn) {
  std::set<tarnwell::session::Handler> seen;
  for (const rpc::MethodInfo& row : rpc::catalogue()) {
    const tarnwell::session::Handler h = tarnwell::session::handler_of(row.method);
    EXPECT_NE(h, nullptr) << row.name;
    // The insert reports false when another row already brought the same handler, and the message
    // then names the second of the two methods.
    EXPECT_TRUE(seen.insert(h).second) << row.name << " shares its handler";
  }
  // Together with the checks in the loop this also ties the number of catalogue rows to
  // `kMethodCount`.
  EXPECT_EQ(seen.size(), rpc::kMethodCount);
}

}  // namespace

}  // namespace TW_UNIT_ID
