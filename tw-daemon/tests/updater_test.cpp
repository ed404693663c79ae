// The updater against the loopback release server: its state, the loop and
// install requests on a virtual clock, each outcome of one check, the
// download's limits and progress, the work drain around a scripted
// installation, and the same checks through dispatch and the panel routes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/update/fetch.hpp"
#include "tw-daemon/src/update/updater.hpp"
#include "tw-daemon/tests/release_server_peer.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace TW_UNIT_ID {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace up = tw_protocol::update;
namespace crypto = tw_protocol::push::crypto;
using namespace std::chrono_literals;
using nlohmann::json;
using tarnwell::store::Store;
using tarnwell::update::Updater;
using up::UpdateInfo;

// Where the virtual clock starts, so expected timestamps are exact. In whole days it is
// 1,800,000,000,000 / 86,400,000 = 20,833, the figure the stale warning gives for a history that
// began at 0.
constexpr std::int64_t kWallMs = 1'800'000'000'000;
constexpr std::int64_t kDayMs = 86'400'000;
// One row with status 'running' is enough to make the updater count as busy. The tests delete the
// rows of job_runs to make it idle again.
const char kRunningJob[] =
    "INSERT INTO job_runs(id, job_id, trigger, status, started_at) VALUES ('r', 'j', 'manual', 'running', 1)";

// A key filled with one byte, so the signing key and its signatures come from the same seed on
// each run.
crypto::Key seed(std::uint8_t b) {
  crypto::Key k{};
  k.fill(b);
  return k;
}

template <class T>
std::future<T> start(asio::any_io_executor ex, tw::Task<T> task) {
  // Shared with the completion handler, which may run on the runtime's thread after this call has
  // returned. A task that ends before get_future is called is no problem, because the promise
  // keeps its result.
  auto done = std::make_shared<std::promise<T>>();
  asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e, T v) {
    if (e)
      done->set_exception(e);
    else
      done->set_value(std::move(v));
  });
  return done->get_future();
}

template <class T>
bool pending(std::future<T>& f) {
  // Waits up to 50 ms of real time. In the loops that step the virtual clock, this pause lets the
  // runtime react to one second before the next is added.
  return f.wait_for(50ms) == std::future_status::timeout;
}

// Everything one updater needs: a release server with a signing key, a
// store, a hub whose `update_changed` events are kept, the agent context
// with its work-drain lock, and a scripted installation.
struct Rig {
  // First among the members, so it exists before the runtime starts and is destroyed after it.
  tw::VirtualClock clock{kWallMs};
  tarnwell::testing::RunningRuntime rt;
  tarnwell::testing::ReleaseServer server;
  tw::TempDir home{"tw-updater"};
  Store store = Store::open(":memory:");
  tarnwell::Hub hub;
  // Subscribed before the updater is created, so its first change is already kept. It needs the
  // hub above it.
  tarnwell::hub::Receiver events = hub.subscribe();
  crypto::SigningKey signer{seed(9)};
  // The public half of the signer, in the form the configuration takes. It must follow the signer,
  // from which it is initialised.
  std::string key = crypto::encode_b64(crypto::bytes(signer.public_key()));
  tarnwell::config::Config config;
  std::shared_ptr<tarnwell::agents::Ctx> ctx;
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();
  std::shared_ptr<Updater> updater;

  // The scripted installation and the manual reason.
  std::mutex mu;
  std::condition_variable cv;
  // Filled before the scripted installation can fail, so failed attempts count too.
  std::vector<fs::path> installed;                // installer paths handed to install
  std::optional<std::string> install_error;       // install fails with this
  std::optional<std::string> manual;              // the manual reason
  // A queue and not a last value: next_wait takes the oldest, so a test must consume each wait
  // before it can tell that no further one began.
  std::deque<std::chrono::nanoseconds> waits;     // waits the loop and the request task began

  // The updater's tasks call the seams below, which use the rig's members:
  // they stop before those members go.
  ~Rig() { rt.stop(); }

  explicit Rig(std::function<void(tarnwell::config::Config&)> tweak = {}) {
    config.update_url = server.url("/m.json");
    config.update_key = key;
    // Runs after the defaults, so a test can replace them, and before renew, which hands the
    // configuration to the context and the updater.
    if (tweak) tweak(config);
    renew();
  }

  // A fresh agent context and updater over the same store and server (an
  // installation leaves the old one holding its work-drain lock).
  void renew() {
    // The updater reaches the agents' lock through the application state, so the context, the
    // manager and the updater are replaced together. Release history and attempts stay, as they
    // live in the store.
    ctx = std::make_shared<tarnwell::agents::Ctx>(store, hub, config, nullptr, rt.executor());
    app->store = store;
    app->hub = hub;
    app->config = config;
    app->agents = std::make_shared<tarnwell::agents::AgentManager>(ctx);
    tarnwell::update::UpdaterSeams seams;
    seams.extra_trust_pem = server.cert_pem();
    // Stands in for the installation: records the installer, then fails with the chosen text or
    // returns a report path beside the installer. That path is the one the hand-over watch polls,
    // and the helper `installed` rebuilds it.
    seams.install = [this](const fs::path& p, const std::string&, std::optional<std::int64_t>) {
      std::lock_guard lock(mu);
      installed.push_back(p);
      if (install_error) throw tw::Error(*install_error);
      return p.parent_path() / "install-report.error";
    };
    seams.manual_reason = [this] {
      std::lock_guard lock(mu);
      return manual;
    };
    // Called as a wait begins. Tests wait for it before they advance the clock, since time added
    // before the wait exists would not count towards it.
    seams.waiting = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      cv.notify_all();
    };
    updater = Updater::create(config, home.path(), hub, store, rt.executor(), std::move(seams));
    app->updater = updater;
  }

  // Serves `manifest` with a detached signature by the rig's key.
  void publish(const std::string& body, std::optional<std::string> signature = std::nullopt) {
    // Replaces both files together, so manifest and signature match unless a signature is given.
    // The signature covers a fixed prefix line and then the body; a body served later on its own
    // no longer matches it.
    server.serve("/m.json", body);
    server.serve("/m.json.sig",
                 signature ? *signature : crypto::encode_b64(crypto::bytes(signer.sign("tarnwell-update-v1\n" + body))));
  }
  static json manifest(const std::string& version) { return {{"version", version}, {"released_at", "today"}}; }
  // A manifest of `version` whose installer is `size` made-up bytes at /T.dmg.
  json with_installer(const std::string& version, std::uint64_t size, json how = json::object()) {
    // `how` tells the server the way to deliver the file, for example stalled or chunked. The
    // digest comes from the served bytes, so it is right even where a test states another size.
    json m = manifest(version);
    const std::string digest = server.blob("/T.dmg", size, std::move(how));
    m["mac"] = {{"url", server.url("/T.dmg")}, {"sha256", digest}, {"size", size}};
    return m;
  }

  // Blocks the test until the check ends. A check that needs the clock moved or a lock released
  // meanwhile must go through run_async instead.
  UpdateInfo run(bool may_install, bool wait = false) { return rt.run(updater->run(app, may_install, wait)); }
  std::future<UpdateInfo> run_async(bool may_install, bool wait = false) {
    return start(rt.executor(), updater->run(app, may_install, wait));
  }
  // The update states published since the last call.
  std::vector<json> published() {
    // Empties the subscription, so a call whose result is dropped serves to discard earlier events
    // before the step under test. Other kinds of event are dropped as well.
    std::vector<json> out;
    while (auto r = events.try_recv()) {
      if (!r->is_event()) continue;
      const json e = json::parse(tw_protocol::rpc::write_event(r->event->event));
      if (e["type"] == "update_changed") out.push_back(e["update"]);
    }
    return out;
  }
  // The next wait the loop or the request task began (20 s of real time at most).
  std::optional<std::chrono::nanoseconds> next_wait(std::chrono::milliseconds patience = 20s) {
    std::unique_lock lock(mu);
    // The predicate also accepts a wait recorded before this call. No value within `patience` is
    // how tests show that a loop or watch has ended, and they pass 300 ms there to keep that
    // short.
    if (!cv.wait_for(lock, patience, [&] { return !waits.empty(); })) return std::nullopt;
    auto d = waits.front();
    waits.pop_front();
    return d;
  }
  // Whether a reader gets in (within `patience` of real time).
  bool drain_open(std::chrono::milliseconds patience = 20s) {
    // The context is a parameter and not a capture, so the coroutine frame owns it after the
    // lambda object is gone. The guard is released as the coroutine ends, leaving the lock as it
    // was found.
    auto read = start(rt.executor(), [](std::shared_ptr<tarnwell::agents::Ctx> c) -> tw::Task<bool> {
      auto op = c->work_drain.read();
      auto guard = co_await std::move(op);
      co_return true;
    }(ctx));
    return read.wait_for(patience) == std::future_status::ready;
  }
  std::vector<fs::path> installs() {
    std::lock_guard lock(mu);
    // Copied under the lock, because the installation adds to the list from the runtime's thread.
    return installed;
  }
};

std::string field(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

}  // namespace

// ---- The state and the address ----

TEST(UpdaterState, StartsIdleOrManualAndWithoutAnAddressNothingRuns) {
  // `loop` is true only for the row with both an address and auto_update. An address of blanks
  // counts as empty. The port comes from `listen`, [::1]:8123 giving 8123, while localhost:80 is
  // expected to give 7878.
  struct Case {
    std::string url;
    bool auto_update;
    std::string listen;
    std::string status;
    std::uint16_t port;
    bool loop;
  } cases[] = {
      {"", true, "127.0.0.1:7878", "manual", 7878, false},
      {"  \t ", true, "127.0.0.1:9000", "manual", 9000, false},
      {"https://127.0.0.1:1/m.json", false, "[::1]:8123", "idle", 8123, false},
      {"https://127.0.0.1:1/m.json", true, "localhost:80", "idle", 7878, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.listen);
    tw::VirtualClock clock(kWallMs);
    tarnwell::testing::RunningRuntime rt;
    tarnwell::config::Config config;
    config.update_url = c.url;
    config.auto_update = c.auto_update;
    config.listen = c.listen;
    auto app = std::make_shared<tarnwell::App>();
    // Atomic because the seam runs on the runtime's thread while the test reads the count.
    std::atomic<int> waits{0};
    tarnwell::update::UpdaterSeams seams;
    seams.waiting = [&](std::chrono::nanoseconds) { ++waits; };
    auto u = Updater::create(config, "/nonexistent", app->hub, Store::open(":memory:"), rt.executor(), seams);
    app->updater = u;
    const UpdateInfo first = u->state();
    EXPECT_EQ(first.status, c.status);
    EXPECT_EQ(first.enabled, c.auto_update);
    EXPECT_EQ(first.current, "1.0.0");
    EXPECT_EQ(field(first.message), c.status == "manual" ? "update checks are off (update_url is empty)" : "<none>");
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->automatic(), c.loop);
    u->start(app);
    if (c.status == "manual") {
      const UpdateInfo after = rt.run(u->run(app, true, true));
      // Comparing the written states covers every field they write at once: without an address a
      // run must change nothing, even with installing and waiting allowed.
      EXPECT_EQ(tw_protocol::json::write_text(after), tw_protocol::json::write_text(first));
      EXPECT_FALSE(u->request_install(app).requested);
      EXPECT_FALSE(u->state().requested);
    }
    // The loop begins its wait on another thread, so this polls for at most 200 × 5 ms = 1 s.
    for (int i = 0; i < 200 && waits.load() < (c.loop ? 1 : 0); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(waits.load(), c.loop ? 1 : 0);
    app.reset();
    clock.advance(200s);  // the loop finds the application state gone and ends
  }
}

// ---- One check: every outcome ----

TEST(UpdaterCheck, OutcomesOfOneCheck) {
  // The steps share one rig and its stored history, so their order matters: the versions rise from
  // 1.0.0 to 1.3.0, as one below the highest seen would be refused.
  Rig rig;
  ASSERT_TRUE(rig.server.ready());
  json newer_notes = Rig::manifest("1.2.0");
  // Mixed line ends, outer spaces and blank lines: each note is expected trimmed, and lines with
  // nothing left are dropped.
  newer_notes["notes"] = "  birinci \r\n\n  ikinci\n";
  newer_notes["notes_en"] = "first\r\n   \nsecond";

  // Equal to the running version: up to date, no notes, `size` from the installer.
  json same = rig.with_installer("1.0.0", 10);
  same["notes"] = "x";
  rig.publish(same.dump());
  UpdateInfo got = rig.run(true);
  EXPECT_EQ(got.status, "up_to_date");
  EXPECT_EQ(field(got.latest), "1.0.0");
  EXPECT_EQ(got.message, std::nullopt);
  EXPECT_EQ(got.size, std::optional<std::uint64_t>(10));
  EXPECT_TRUE(got.notes.empty());
  EXPECT_EQ(got.checked_at, std::optional<std::int64_t>(kWallMs));
  // Reading the journal also empties it, so the next reading covers only the requests made since.
  // The manifest comes first, then its signature.
  EXPECT_EQ(rig.server.journal(), (std::vector<std::string>{"/m.json", "/m.json.sig"}));

  // Newer without an installer: up to date with the reason, `size` cleared, notes kept.
  rig.publish(newer_notes.dump());
  got = rig.run(true);
  EXPECT_EQ(got.status, "up_to_date");
  EXPECT_EQ(field(got.message), "no installer for this platform");
  EXPECT_EQ(got.size, std::nullopt);
  EXPECT_EQ(got.notes, (std::vector<std::string>{"birinci", "ikinci"}));
  EXPECT_EQ(got.notes_en, (std::vector<std::string>{"first", "second"}));

  // Newer with an installer: manual beats the install flag; busy beats "available".
  json newer = rig.with_installer("1.3.0", 100);
  rig.publish(newer.dump());
  // Set although the run may install: the reason must win, and its text becomes the message.
  rig.manual = "this install is updated by hand";
  got = rig.run(true);
  EXPECT_EQ(got.status, "manual");
  EXPECT_EQ(field(got.message), "this install is updated by hand");
  rig.manual.reset();
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec(kRunningJob); });
  // Run without leave to install, and still "waiting": the busy test comes before the answer
  // "available".
  got = rig.run(false);
  EXPECT_EQ(got.status, "waiting");
  EXPECT_EQ(field(got.message), "waiting for agents and routines to finish");
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec("DELETE FROM job_runs"); });
  got = rig.run(false);
  EXPECT_EQ(got.status, "available");
  EXPECT_EQ(field(got.latest), "1.3.0");
  EXPECT_EQ(got.message, std::nullopt);
  EXPECT_EQ(got.size, std::optional<std::uint64_t>(100));
  EXPECT_TRUE(rig.installs().empty());
  const std::vector<std::string> paths = rig.server.journal();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/T.dmg"), 0) << "nothing downloads without the install flag";

  // A failure clears what the last manifest said and keeps the stale warning's place.
  rig.publish(newer.dump(), "AAAA");
  // The signature decodes to three bytes, so it is refused for its length before any verification.
  got = rig.run(true);
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(field(got.message), "release manifest rejected: signature must be 64 bytes");
  EXPECT_EQ(got.latest, std::nullopt);
  EXPECT_EQ(got.size, std::nullopt);
  EXPECT_TRUE(got.notes.empty());
}

TEST(UpdaterCheck, RefusalsChangeNeitherHistoryNorFiles) {
  Rig rig;
  const std::string body = rig.with_installer("2.0.0", 10).dump();
  rig.publish(body);
  // Accepts 2.0.0 first, which stores it as the highest version. The later 1.5.0 is a downgrade
  // only against that record.
  EXPECT_EQ(rig.run(false).status, "available");
  const auto history = rig.store.setting("update_release_history");
  ASSERT_TRUE(history);
  EXPECT_NE(history->find("\"highest\":\"2.0.0\""), std::string::npos);

  // The tampered body gains a space before its last brace, so it is still valid JSON and only the
  // signature can give it away. The other rows are signed correctly and must be refused for what
  // they say.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> signature;
    std::string error;
  } cases[] = {
      {"tampered", body.substr(0, body.size() - 1) + " }", crypto::encode_b64(crypto::bytes(rig.signer.sign("tarnwell-update-v1\n" + body))),
       "release manifest rejected: signature does not verify"},
      {"downgrade", rig.with_installer("1.5.0", 10).dump(), std::nullopt, "release is older than the highest version seen"},
      {"a path in the version", rig.with_installer("2.0.1-x/../../y", 10).dump(), std::nullopt, "invalid release version"},
      {"a space in the version", rig.with_installer("2.0.1 beta", 10).dump(), std::nullopt, "invalid release version"},
      {"expired", [&] {
         json m = rig.with_installer("2.1.0", 10);
         // Equal to the current time: a manifest has expired at the very millisecond it names, not
         // one later.
         m["expires"] = kWallMs;
         return m.dump();
       }(), std::nullopt, "no fresh release information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.publish(c.body, c.signature);
    // Discards earlier entries, so the check below sees this case's requests alone.
    rig.server.journal();
    const UpdateInfo got = rig.run(true);
    EXPECT_EQ(got.status, "error");
    EXPECT_EQ(field(got.message), c.error);
    EXPECT_EQ(rig.store.setting("update_release_history"), history);
    // Refusal comes after both metadata files are read and before any request for the installer,
    // even though the run may install.
    EXPECT_EQ(rig.server.journal(), (std::vector<std::string>{"/m.json", "/m.json.sig"}));
    EXPECT_FALSE(fs::exists(rig.home / "updates"));
  }
}

TEST(UpdaterCheck, StaleWarningAfterThirtyDays) {
  // The limit is inclusive: 30 × 86,400,000 ms gives the warning, one millisecond less gives none.
  // Days are rounded down, so 45 days and 5 ms read as 45. When the check fails as well, the
  // warning follows the error after a semicolon.
  struct Case {
    std::int64_t age;
    bool fails;
    std::string message;
  } cases[] = {
      {30 * kDayMs, false, "no new release seen for 30 days"},
      {30 * kDayMs - 1, false, "<none>"},
      {45 * kDayMs + 5, true, "release manifest rejected: signature must be 64 bytes; no new release seen for 45 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    Rig rig;
    // Written straight into the store, to give the history an age without moving the clock.
    rig.store.set_setting("update_release_history", "{\"highest\":null,\"since\":" + std::to_string(kWallMs - c.age) + "}");
    // Version 0.9.0 is below the running 1.0.0 and must not count as a new release, so the age is
    // still measured from the seeded `since`.
    rig.publish(Rig::manifest("0.9.0").dump(), c.fails ? std::optional<std::string>("") : std::nullopt);
    const UpdateInfo got = rig.run(false);
    EXPECT_EQ(got.status, c.fails ? "error" : "up_to_date");
    EXPECT_EQ(field(got.message), c.message);
  }
  // A message of the check's own comes first.
  Rig rig;
  // The highest version equals the one published next, so the check renews nothing and the age
  // runs from 0.
  rig.store.set_setting("update_release_history", "{\"highest\":\"1.1.0\",\"since\":0}");
  rig.publish(Rig::manifest("1.1.0").dump());
  EXPECT_EQ(field(rig.run(false).message),
            "no installer for this platform; no new release seen for " + std::to_string(kWallMs / kDayMs) + " days");
  // A history that cannot be read: the error without a warning.
  rig.store.set_setting("update_release_history", "{\"highest\":null}");
  const UpdateInfo got = rig.run(false);
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(field(got.message).find("no new release"), std::string::npos);
  EXPECT_NE(field(got.message).find("missing field `since`"), std::string::npos);
}

// ---- Metadata limits ----

TEST(UpdaterFetch, MetadataLimits) {
  Rig rig;
  const std::uint64_t mib = 1'048'576;
  // Each limit is tried at its exact size and one byte over, with the length declared, left out or
  // replaced by chunks, because the reader must also count what arrives and not only trust the
  // header.
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t size;
    json how;
    bool fits;
  } cases[] = {
      {"manifest of exactly 1 MiB", "/m.json", mib, json::object(), true},
      {"manifest of exactly 1 MiB, no length", "/m.json", mib, {{"length", "none"}, {"chunk", 65536}}, true},
      {"manifest one byte over", "/m.json", mib + 1, json::object(), false},
      {"manifest one byte over, chunked", "/m.json", mib + 1, {{"chunked", true}, {"chunk", 4096}}, false},
      {"manifest declared over, body short", "/m.json", 10, {{"length", mib + 1}}, false},
      {"signature of exactly 1 KiB", "/m.json.sig", 1024, json::object(), true},
      {"signature one byte over", "/m.json.sig", 1025, json::object(), false},
      {"signature one byte over, no length", "/m.json.sig", 1025, {{"length", "none"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A manifest of the size asked for: padded with spaces, which the reader skips.
    json m = Rig::manifest("0.5.0");
    std::string body = m.dump();
    // Padded before signing, so the signature covers the spaces too. The comparison avoids an
    // underflow of the unsigned difference in the row whose size is only 10.
    if (c.path == "/m.json") body += std::string(c.size > body.size() ? c.size - body.size() : 0, ' ');
    rig.publish(body);
    if (c.path == "/m.json.sig") {
      std::string sig = crypto::encode_b64(crypto::bytes(rig.signer.sign("tarnwell-update-v1\n" + body)));
      // Spaces before and a line end after bring the file to exactly c.size bytes. At 1024 it must
      // be accepted, so the blanks around the signature have to be ignored.
      sig = std::string(c.size - sig.size() - 1, ' ') + sig + "\n";
      rig.server.serve("/m.json.sig", sig, c.how);
    } else {
      // A numeric `length` marks the row that declares more than it sends. Its body is cut to 10
      // bytes, so only the declared length can cause the refusal.
      rig.server.serve("/m.json", c.how.contains("length") && c.how["length"].is_number() ? body.substr(0, c.size) : body, c.how);
    }
    const UpdateInfo got = rig.run(false);
    if (c.fits)
      EXPECT_EQ(got.status, "up_to_date") << field(got.message);
    else
      EXPECT_EQ(field(got.message), "release metadata too large");
  }
  // A signature that is not UTF-8 fails before it is verified.
  rig.publish(Rig::manifest("0.5.0").dump(), std::string("\xff\xfe"));
  // This text differs from the one for a wrong length, which shows that the bytes are tested as
  // text before they are decoded.
  EXPECT_EQ(field(rig.run(false).message), "the release signature is not valid UTF-8");
  // An error status.
  rig.server.serve("/m.json", "gone", {{"status", 404}});
  EXPECT_EQ(field(rig.run(false).message), "the release server answered 404");
}

TEST(UpdaterFetch, OnlyHttpAndHttpsAndTrustedCertificates) {
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/m.json"}) {
    Rig rig([&](tarnwell::config::Config& c) { c.update_url = url; });
    const UpdateInfo got = rig.run(false);
    EXPECT_EQ(got.status, "error");
    // rfind with position 0 tests for a prefix. The rest of the message is the cause, whose
    // wording is left open.
    EXPECT_EQ(field(got.message).rfind("cannot fetch " + url + ": ", 0), 0u) << field(got.message);
  }
  // Without the test's trust anchor the stand-in's certificate is refused.
  Rig rig;
  rig.publish(Rig::manifest("0.5.0").dump());
  // Created with empty seams: the same address, key and store, but without the server's
  // certificate among the trusted ones.
  auto plain = Updater::create(rig.config, rig.home.path(), rig.hub, rig.store, rig.rt.executor(), {});
  const UpdateInfo got = rig.rt.run(plain->run(rig.app, false, false));
  EXPECT_NE(field(got.message).find("certificate"), std::string::npos) << field(got.message);
  // The connection failed before a request was sent, so the server has nothing on record.
  EXPECT_TRUE(rig.server.journal().empty());
}

// ---- Time limits on the virtual clock ----

TEST(UpdaterFetch, CheckRequestsEndAfterSixtySeconds) {
  Rig rig;
  rig.publish(Rig::manifest("0.5.0").dump());
  // Replaces only the manifest: five bytes arrive and then nothing. The body differs from the
  // signed one, which does not matter because it is never received whole.
  rig.server.serve("/m.json", Rig::manifest("0.5.0").dump() + "   ", {{"stall_after", 5}});
  auto check = rig.run_async(false);
  // The request must have reached the server before the clock moves; otherwise seconds would pass
  // before its limit has started.
  ASSERT_EQ(rig.server.wait_for(1), 1);
  // The limit runs from the request's start; it has passed once 60 s have.
  int seconds = 0;
  // Steps second by second until the check ends. The bound of 200 keeps the stepping finite.
  while (pending(check) && seconds < 200) {
    rig.clock.advance(1s);
    ++seconds;
  }
  // Only a lower bound, because the answer may be noticed a step after the limit has passed.
  EXPECT_GE(seconds, 60);
  EXPECT_EQ(field(check.get().message), "no answer from the release server within 60 s");
  // Lets the stalled response go on, so the server is not left holding it.
  rig.server.release();
}

TEST(UpdaterFetch, DownloadStalledForSixtySecondsFails) {
  Rig rig;
  // The download receives 40,000 of 100,000 bytes and then nothing, so this meets the limit on
  // silence after data has flowed.
  rig.publish(rig.with_installer("1.1.0", 100'000, {{"stall_after", 40'000}}).dump());
  auto check = rig.run_async(true);
  // Manifest, signature and installer: the third request shows that the download has begun before
  // time is added.
  ASSERT_EQ(rig.server.wait_for(3), 3);
  int seconds = 0;
  while (pending(check) && seconds < 200) {
    rig.clock.advance(1s);
    ++seconds;
  }
  EXPECT_GE(seconds, 60);
  const UpdateInfo got = check.get();
  EXPECT_EQ(field(got.message), "no data from the release server for 60 s");
  // A failed download must also clear the stage and progress it had published, or clients would go
  // on showing a running download.
  EXPECT_EQ(got.stage, std::nullopt);
  EXPECT_EQ(got.progress, std::nullopt);
  rig.server.release();
}

TEST(UpdaterFetch, DownloadConnectLimitIsThirtySeconds) {
  Rig rig;
  // A listener that never answers the TLS handshake.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a free one, which getsockname then reads back for the manifest.
  // The kernel completes TCP connections to a listening socket on its own, so the client connects
  // and then waits for a handshake answer.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  json m = Rig::manifest("1.1.0");
  // The digest is a filler: no byte of the installer arrives, so it is not compared.
  m["mac"] = {{"url", "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/T.dmg"}, {"sha256", "00"}, {"size", 5}};
  rig.publish(m.dump());
  auto check = rig.run_async(true);
  // Only the two metadata requests reach the release server; the installer's address leads to the
  // silent listener.
  ASSERT_EQ(rig.server.wait_for(2), 2);
  int seconds = 0;
  while (pending(check) && seconds < 200) {
    rig.clock.advance(1s);
    ++seconds;
  }
  EXPECT_GE(seconds, 30);
  // Tells this limit apart from the 60 s allowed for silence during a download.
  EXPECT_LT(seconds, 60);
  EXPECT_EQ(field(check.get().message), "no connection to the release server within 30 s");
  ::close(s);
}

// ---- The download ----

TEST(UpdaterDownload, SizesNamesAndBodies) {
  // The size limit is 200 × 1,048,576 = 209,715,200 bytes, so the second row is one over. A file
  // is named after the version and the last part of its path, giving 1.1.0-T.dmg; an empty last
  // part, or one containing "..", becomes "installer" instead.
  struct Case {
    const char* name;
    std::uint64_t declared;  // the manifest's size
    std::uint64_t served;    // the bytes the server has
    json how;
    std::string path;        // where the installer is served
    std::string error;       // "" = installed
    std::string file;        // the installer's name when installed
  } cases[] = {
      {"size 0", 0, 10, json::object(), "/T.dmg", "implausible installer size 0", ""},
      {"size over 200 MiB", 209'715'201, 10, json::object(), "/T.dmg", "implausible installer size 209715201", ""},
      {"one byte", 1, 1, json::object(), "/T.dmg", "", "1.1.0-T.dmg"},
      {"one byte longer", 1000, 1001, json::object(), "/T.dmg", "download larger than 1000 bytes", ""},
      {"one byte longer, no length", 1000, 1001, {{"length", "none"}}, "/T.dmg", "download larger than 1000 bytes", ""},
      {"one byte shorter", 1000, 999, json::object(), "/T.dmg", "download size 999 != 1000", ""},
      {"length misstated long", 1000, 1000, {{"length", 1200}, {"drop_after", 1000}}, "/T.dmg", "cannot fetch", ""},
      {"dropped half way", 100'000, 100'000, {{"drop_after", 50'000}}, "/T.dmg", "cannot fetch", ""},
      {"chunked", 70'000, 70'000, {{"chunked", true}, {"chunk", 1000}}, "/T.dmg", "", "1.1.0-T.dmg"},
      {"a url ending in /", 20, 20, json::object(), "/dl/", "", "1.1.0-installer"},
      {"a url naming ..", 20, 20, json::object(), "/dl/a..b", "", "1.1.0-installer"},
      {"an error status", 20, 20, {{"status", 403}}, "/T.dmg", "the release server answered 403", ""},
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that installs leaves its updater in the installing state with the lock held, and such
    // an updater answers without checking. Each case therefore gets a new one over the same store.
    rig.renew();
    {
      std::lock_guard lock(rig.mu);
      rig.installed.clear();
    }
    // A kept installer would be used again without a request, which would hide how the server
    // delivers this case's file.
    fs::remove_all(rig.home / "updates");
    json m = Rig::manifest("1.1.0");
    const std::string digest = rig.server.blob(c.path, c.served, c.how);
    // The digest fits the served bytes while the size is the declared one, so a mismatch in size
    // is what fails and not the digest.
    m["mac"] = {{"url", rig.server.url(c.path)}, {"sha256", digest}, {"size", c.declared}};
    rig.publish(m.dump());
    const UpdateInfo got = rig.run(true);
    if (c.error.empty()) {
      EXPECT_EQ(got.status, "installing") << field(got.message);
      EXPECT_EQ(field(got.stage), "restarting");
      ASSERT_EQ(rig.installs().size(), 1u);
      EXPECT_EQ(rig.installs()[0], rig.home / "updates" / c.file);
      // The downloaded file must be readable and writable by its owner only.
      EXPECT_EQ(tw::file_mode(rig.home / "updates" / c.file), 0600u);
      EXPECT_EQ(tw::read_file(rig.home / "updates" / c.file).size(), c.served);
    } else {
      EXPECT_EQ(got.status, "error");
      // Compares only as much as the table states, since "cannot fetch" is followed by the address
      // and the cause.
      EXPECT_EQ(field(got.message).substr(0, c.error.size()), c.error) << field(got.message);
      EXPECT_TRUE(rig.installs().empty());
    }
  }
}

TEST(UpdaterDownload, AKeptInstallerIsUsedAgainAndANewOneEmptiesTheFolder) {
  Rig rig;
  json m = rig.with_installer("1.1.0", 5000);
  // The manifest's digest in upper case with spaces around it still matches.
  std::string digest = m["mac"]["sha256"].get<std::string>();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  m["mac"]["sha256"] = "  " + digest + " ";
  rig.publish(m.dump());
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec(kRunningJob); });
  EXPECT_EQ(rig.run(true).status, "waiting");  // busy before the download: nothing fetched
  EXPECT_FALSE(fs::exists(rig.home / "updates"));
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec("DELETE FROM job_runs"); });

  // A leftover file of an older attempt goes when a download completes.
  tw::ensure_private_dir(rig.home / "updates");
  // Placed by hand beside where the new installer will go, to show that a completed download
  // clears other files out of the folder.
  tw::write_file_atomic(rig.home / "updates" / "1.0.5-T.dmg", "old");
  {
    std::lock_guard lock(rig.mu);
    // Fails after the download, so the verified installer stays in place for the next check to
    // find.
    rig.install_error = "Gatekeeper refused the new app";
  }
  rig.server.journal();
  EXPECT_EQ(field(rig.run(true).message), "Gatekeeper refused the new app");
  EXPECT_EQ(rig.server.journal(), (std::vector<std::string>{"/m.json", "/m.json.sig", "/T.dmg"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rig.home / "updates")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"1.1.0-T.dmg"}));

  // The next check finds it in place: no request for it, and "downloading"
  // goes straight to "verifying"; the folder is not emptied.
  tw::write_file_atomic(rig.home / "updates" / "other", "kept");
  // Drops the events of the first attempt, so the stages collected below belong to the second
  // alone.
  rig.published();
  {
    std::lock_guard lock(rig.mu);
    rig.install_error.reset();
  }
  const UpdateInfo got = rig.run(true);
  EXPECT_EQ(got.status, "installing");
  EXPECT_EQ(rig.server.journal(), (std::vector<std::string>{"/m.json", "/m.json.sig"}));
  EXPECT_TRUE(fs::exists(rig.home / "updates" / "other"));
  std::vector<std::string> stages;
  for (const json& e : rig.published()) stages.push_back(e.value("stage", "-"));
  // Repeats are kept in this list, so "restarting" appears for both of the changes that carry it.
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "verifying", "installing", "restarting", "restarting"}));
}

TEST(UpdaterDownload, ProgressReportsAreThrottled) {
  // The rule on its own, on a clock the test moves (and turns back).
  const auto t0 = tw::SteadyClock::now();
  // Starts as if 0.0 had been reported at t0.
  tarnwell::update::ProgressGate gate{0.0f, t0};
  struct Step {
    float fraction;
    std::chrono::milliseconds at;
    bool due;
  } steps[] = {
      {0.005f, 10ms, false}, {0.019f, 499ms, false}, {0.0201f, 499ms, true},  // 0.02 above
      {0.0301f, 998ms, false}, {0.0302f, 999ms, true},                        // 500 ms later
      {0.0303f, 100ms, false},                                                // the clock went back
      {0.0304f, 1499ms, true},                                                // 500 ms after the last report
  };
  // A due step becomes the new base, in fraction and in time, while a refused one changes nothing.
  // So 0.0201 at 499 ms sets the base: 998 ms is only 499 ms later and refused, 999 ms passes. A
  // time before the base must count as no time passed and not wrap round to a huge span.
  for (const Step& st : steps) EXPECT_EQ(gate.due(st.fraction, t0 + st.at), st.due) << st.fraction;

  // A download in 1 KiB pieces, with no time passing: one report per 2 %
  // at most, never one per piece.
  Rig rig;
  // About 391 pieces of 1,024 bytes, while a step of 2 % is 8,000 bytes. The virtual clock stands
  // still, so only the fraction can make a report due.
  rig.publish(rig.with_installer("1.1.0", 400'000, {{"chunk", 1024}}).dump());
  rig.published();
  EXPECT_EQ(rig.run(true).status, "installing");
  std::vector<float> fractions;
  for (const json& e : rig.published())
    if (e.contains("progress")) fractions.push_back(e["progress"].get<float>());
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.front(), 0.0f);  // the download's start
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i] - fractions[i - 1], 0.02f) << i;
  // The report at 0 and at most 1 / 0.02 = 50 more.
  EXPECT_LE(fractions.size(), 51u);
}

TEST(UpdaterDownload, ExpiryPassingDuringTheDownloadReopensTheLock) {
  Rig rig;
  json m = rig.with_installer("1.1.0", 50'000, {{"stall_after", 10'000}});
  // Still valid when the check starts, and expired exactly when the clock has moved 30 s.
  m["expires"] = kWallMs + 30'000;
  rig.publish(m.dump());
  auto check = rig.run_async(true);
  // The first look at the expiry must be over before the clock moves, and the request for the
  // installer shows that it is.
  ASSERT_EQ(rig.server.wait_for(3), 3);
  rig.clock.advance(30s);  // less than the download's idle limit
  // Lets the remaining bytes arrive, so the download succeeds and the refusal can only come from
  // testing the expiry again.
  rig.server.release();
  const UpdateInfo got = check.get();
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(field(got.message), "no fresh release information");
  EXPECT_TRUE(rig.drain_open());
  EXPECT_FALSE(rig.updater->installing());
  EXPECT_TRUE(rig.installs().empty());
  // No attempt may be left behind, or the next start could take it for an update that happened.
  EXPECT_EQ(rig.store.setting("update_attempt"), std::nullopt);
}

// ---- Draining and the scripted installation ----

TEST(UpdaterInstall, DrainWaitsForASendAndASuccessKeepsTheLock) {
  Rig rig;
  rig.publish(rig.with_installer("1.1.0", 3000).dump());
  rig.published();
  // A send holds the read side while it hands its message over.
  tw::sync::RwLock::ReadGuard send = rig.rt.run(rig.ctx->work_drain.read());
  // Must not block: the check needs the write side of the lock, which it cannot have until this
  // test releases its read guard.
  auto check = rig.run_async(true);
  // Allows up to 2,000 × 10 ms = 20 s of real time for the download to end and the stage to
  // change.
  for (int i = 0; i < 2000 && rig.updater->state().stage != std::optional<std::string>("verifying"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(field(rig.updater->state().stage), "verifying");
  EXPECT_TRUE(pending(check)) << "the check waits for the send";
  // Meanwhile another check answers at once with the state as it is.
  rig.server.journal();
  const UpdateInfo meanwhile = rig.run(false);
  EXPECT_EQ(meanwhile.status, "installing");
  EXPECT_EQ(field(meanwhile.stage), "verifying");
  EXPECT_TRUE(rig.server.journal().empty());
  // Releasing the only reader lets the waiting check take the lock and install.
  send.unlock();
  const UpdateInfo got = check.get();
  EXPECT_EQ(got.status, "installing");
  EXPECT_EQ(field(got.stage), "restarting");
  EXPECT_EQ(got.progress, std::nullopt);
  EXPECT_EQ(field(got.latest), "1.1.0");
  // The lock stays taken and the attempt stays recorded for the next start.
  EXPECT_TRUE(rig.updater->installing());
  // A short patience, because here running out of time is the expected result.
  EXPECT_FALSE(rig.drain_open(300ms));
  const auto attempt = rig.store.setting("update_attempt");
  ASSERT_TRUE(attempt);
  // Compared as text, so the order of the keys counts. The next start reads this record to tell an
  // update from a rollback.
  EXPECT_EQ(*attempt, "{\"from\":\"1.0.0\",\"to\":\"1.1.0\",\"at\":" + std::to_string(kWallMs) + "}");
  // While installing, every run answers the state without asking the server.
  EXPECT_EQ(rig.run(true, true).status, "installing");
  EXPECT_TRUE(rig.server.journal().empty());
  EXPECT_FALSE(rig.updater->request_install(rig.app).requested);
  // Job starts are refused while the installation holds the lock, and
  // nothing of the refused run is stored.
  {
    namespace rj = tw_protocol::rpc::jobs;
    rj::JobSpec spec;
    spec.name = "nightly";
    spec.schedule = rj::ScheduleManual{};
    spec.action = rj::ActionShell{"true", std::nullopt};
    // The job is stored first, so the refusal can come only from the held lock and not from a
    // missing job.
    rig.store.upsert_job("job-1", spec, 1, std::nullopt);
    auto jobs = tarnwell::jobs::Jobs::create(rig.ctx);
    try {
      jobs->fire(*rig.store.job("job-1"), rj::RunTrigger::manual);
      ADD_FAILURE() << "a job started while the update drained work";
    } catch (const tw::Error& e) {
      EXPECT_STREQ(e.what(), "update installation is draining work");
    }
    // The refused start must leave no run behind; one with status 'running' would make the updater
    // count as busy.
    EXPECT_TRUE(rig.store.list_runs(std::string("job-1"), 10).empty());
  }

  // The changes in order.
  std::vector<std::string> seen;
  for (const json& e : rig.published()) {
    std::string row = e["status"].get<std::string>() + "/" + e.value("stage", "-");
    // Equal neighbours are merged, so the number of progress events does not matter and only the
    // order of status and stage is compared.
    if (seen.empty() || seen.back() != row) seen.push_back(row);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"installing/downloading", "installing/verifying", "installing/installing",
                                           "installing/restarting"}));
}

TEST(UpdaterInstall, BusyOnceDrainedWaitsAndAFailedInstallReopens) {
  Rig rig;
  rig.publish(rig.with_installer("1.1.0", 3000).dump());
  // Holds the check back after its download, which opens a gap in which a job can appear.
  tw::sync::RwLock::ReadGuard send = rig.rt.run(rig.ctx->work_drain.read());
  auto check = rig.run_async(true);
  ASSERT_EQ(rig.server.wait_for(3), 3);  // past the first busy test
  // A job run starts while the check waits for the lock.
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec(kRunningJob); });
  // The job must be in place before the guard is released. The busy test made once the lock is
  // held is then the one that finds it.
  EXPECT_TRUE(pending(check));
  send.unlock();
  UpdateInfo got = check.get();
  EXPECT_EQ(got.status, "waiting");
  EXPECT_EQ(field(got.message), "waiting for agents and routines to finish");
  EXPECT_EQ(got.stage, std::nullopt);
  EXPECT_TRUE(rig.drain_open());
  // Waiting keeps the finished download, so the next attempt need not fetch it again.
  EXPECT_TRUE(fs::exists(rig.home / "updates" / "1.1.0-T.dmg"));

  // Idle again; the installation fails: the lock reopens and the attempt goes.
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec("DELETE FROM job_runs"); });
  {
    std::lock_guard lock(rig.mu);
    rig.install_error = "cannot open the update disk image";
  }
  got = rig.run(true);
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(field(got.message), "cannot open the update disk image");
  EXPECT_EQ(got.stage, std::nullopt);
  EXPECT_FALSE(rig.updater->installing());
  // After a failure new work must be admitted again, otherwise the daemon would refuse jobs while
  // it goes on running the old version.
  EXPECT_TRUE(rig.drain_open());
  EXPECT_EQ(rig.store.setting("update_attempt"), std::nullopt);
  EXPECT_EQ(rig.installs().size(), 1u);
}

// ---- The loop and install requests on the virtual clock ----

TEST(UpdaterLoop, SleepsThenChecksAtItsRhythm) {
  Rig rig;
  rig.publish(rig.with_installer("1.1.0", 3000).dump());
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec(kRunningJob); });
  rig.updater->start(rig.app);
  // Taking the wait first makes sure that the timer exists before the clock is moved.
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(180s));
  // Together with the next step this comes to 179.999 s, one millisecond short of the first check,
  // so nothing may have been requested.
  rig.clock.advance(179s);
  rig.clock.advance(999ms);
  EXPECT_TRUE(rig.server.journal().empty());
  rig.clock.advance(1ms);
  // Busy: "waiting", then 600 s.
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(600s));
  EXPECT_EQ(rig.updater->state().status, "waiting");
  // Manifest and signature only: a busy updater does not fetch the installer. Reading the journal
  // also clears it for the later counts.
  EXPECT_EQ(rig.server.journal().size(), 2u);
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec("DELETE FROM job_runs"); });
  rig.publish(Rig::manifest("1.1.0").dump());  // no installer: up to date
  rig.clock.advance(600s);
  // Up to date: 21,600 s.
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(21'600s));
  EXPECT_EQ(rig.updater->state().status, "up_to_date");
  rig.server.journal();
  // An error keeps the same rhythm.
  rig.server.serve("/m.json", "nope", {{"status", 500}});
  rig.clock.advance(21'600s);
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(21'600s));
  EXPECT_EQ(rig.updater->state().status, "error");
  // An error status on the manifest ends the check at once, so the signature is not asked for.
  EXPECT_EQ(rig.server.journal(), (std::vector<std::string>{"/m.json"}));
  // Once the application state is gone the loop ends at its next turn.
  rig.app.reset();
  rig.clock.advance(21'600s);
  EXPECT_EQ(rig.next_wait(300ms), std::nullopt);
  EXPECT_TRUE(rig.server.journal().empty());
}

TEST(UpdaterLoop, AnInstallRequestRetriesWhileWaitingThenGivesUp) {
  Rig rig;
  rig.publish(rig.with_installer("1.1.0", 3000).dump());
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec(kRunningJob); });
  rig.published();
  // Answers at once with `requested` set, while the installation is tried by a task on the
  // runtime.
  UpdateInfo asked = rig.updater->request_install(rig.app);
  EXPECT_TRUE(asked.requested);
  EXPECT_EQ(asked.message, std::nullopt);
  // The task's first run answers "waiting"; it retries every 20 s.
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(20s));
  EXPECT_EQ(rig.updater->state().status, "waiting");
  // A second request meanwhile starts nothing.
  EXPECT_TRUE(rig.updater->request_install(rig.app).requested);
  // Three retries use up 60 s, which is why the next step adds 21,600 s less 60 s and lands
  // exactly on the end of the request.
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance(20s);
    EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(20s));
  }
  // Up to 21,600 s after the request, then `requested` goes back to false.
  rig.clock.advance(21'600s - 60s);
  // Giving up happens on another thread and begins no wait, so there is nothing to wait for but
  // the state itself, for up to 2 s.
  for (int i = 0; i < 200 && rig.updater->state().requested; ++i) std::this_thread::sleep_for(10ms);
  // The run that found the time up was the last: no further wait began.
  std::optional<std::chrono::nanoseconds> more;
  {
    // Looks into the queue directly, under the lock the seam uses, and so spends no patience on a
    // wait that should not come.
    std::lock_guard lock(rig.mu);
    if (!rig.waits.empty()) more = rig.waits.front();
  }
  EXPECT_EQ(more, std::nullopt);
  EXPECT_FALSE(rig.updater->state().requested);
  EXPECT_EQ(rig.updater->state().status, "waiting");

  // Idle: a request installs at once and leaves `requested` set while installing.
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec("DELETE FROM job_runs"); });
  EXPECT_TRUE(rig.updater->request_install(rig.app).requested);
  // The clock is not moved here: the first try of a request needs no wait before it.
  for (int i = 0; i < 200 && rig.installs().empty(); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 200 && rig.updater->state().stage != std::optional<std::string>("restarting"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.installs().size(), 1u);
  EXPECT_EQ(rig.updater->state().status, "installing");
  EXPECT_TRUE(rig.updater->state().requested);
}

// ---- Through dispatch and the panel ----

TEST(UpdaterClients, DispatchAndPanelShowRefusedManifests) {
  Rig rig;
  // Update methods are expected to work without a job service.
  rig.app->jobs = nullptr;
  // Sends a request as the local peer would and returns the parsed result. An error in the reply
  // fails the test with its text.
  auto dispatch = [&](const std::string& method) {
    tw_protocol::rpc::RequestFrame f;
    f.id = 1;
    f.method = method;
    f.params.text = "{}";
    const auto o = rig.rt.run(tarnwell::session::dispatch(rig.app, std::make_shared<tarnwell::session::Subscriptions>(),
                                                          std::make_shared<const tarnwell::session::Peer>(tarnwell::session::Peer::local()),
                                                          std::make_shared<tarnwell::session::Caps>(true), std::move(f)));
    EXPECT_FALSE(o.error) << o.error->message;
    return json::parse(o.result);
  };
  tarnwell::http::Panel panel;
  panel.app = rig.app;
  panel.auth = std::make_shared<tarnwell::auth::Auth>(rig.store, 86400s);
  panel.config.allowed_hosts = {"localhost"};
  // A local ticket is exchanged for a session token, which the cookie of each post below carries.
  auto redeemed = panel.auth->redeem(panel.auth->mint_local_ticket(), asio::ip::make_address("127.0.0.1"), std::nullopt);
  auto post = [&](const std::string& path) {
    tarnwell::http::Request req;
    req.method = "POST";
    req.target = path;
    // Host and origin name the same address, as for a request made by the panel's own page.
    req.headers.add("host", "127.0.0.1:7878");
    req.headers.add("origin", "http://127.0.0.1:7878");
    req.headers.add("cookie", std::string(tarnwell::auth::kCookieName) + "=" + redeemed.token);
    req.peer = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    const auto res = rig.rt.run(tarnwell::http::handle(panel, std::move(req)));
    EXPECT_EQ(res.status, 200u) << res.body;
    return json::parse(res.body);
  };

  const std::string body = rig.with_installer("2.0.0", 3000).dump();
  rig.publish(body);
  json info = dispatch("update.check");
  EXPECT_EQ(info["status"], "available");
  const auto history = rig.store.setting("update_release_history");

  // A tampered manifest and a downgrade: "error", nothing fetched beyond the
  // two metadata files, the history as it was.
  struct Case {
    // An empty signature here means that `publish` makes the right one. The first row adds a space
    // after the body, so its JSON is still valid but the given signature belongs to other bytes.
    std::string body, signature, message;
  } cases[] = {
      {body + " ", crypto::encode_b64(crypto::bytes(rig.signer.sign("tarnwell-update-v1\n" + body))),
       "release manifest rejected: signature does not verify"},
      {rig.with_installer("1.5.0", 3000).dump(), "", "release is older than the highest version seen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    rig.publish(c.body, c.signature.empty() ? std::nullopt : std::optional<std::string>(c.signature));
    rig.server.journal();
    // The same updater stands behind all three ways, so each must give the same error and hide the
    // latest version.
    for (const char* how : {"rpc", "/api/update/look", "/api/update/check"}) {
      info = std::string(how) == "rpc" ? dispatch("update.check") : post(how);
      EXPECT_EQ(info["status"], "error") << how;
      EXPECT_EQ(info["message"], c.message) << how;
      EXPECT_TRUE(info["latest"].is_null());
    }
    // Three checks of two metadata files each. A request for the installer would make the count
    // larger.
    EXPECT_EQ(rig.server.journal().size(), 6u);
    EXPECT_EQ(rig.store.setting("update_release_history"), history);
    EXPECT_FALSE(fs::exists(rig.home / "updates"));
    EXPECT_EQ(dispatch("update.get")["message"], c.message);
  }

  // update.install: audited, then the request answers `requested`.
  rig.publish(body);
  // Keeps the updater busy, so the request remains open and its first retry wait of 20 s can be
  // observed, instead of an installation.
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec(kRunningJob); });
  info = dispatch("update.install");
  EXPECT_EQ(info["requested"], true);
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(20s));
  EXPECT_EQ(dispatch("update.get")["status"], "waiting");
}

// ---- The hand-over watch and the record after a restart ----

namespace {

// Installs 1.1.0 through the rig's scripted installation (its report path is
// "install-report.error" beside the installer); the watch has begun its first wait.
fs::path installed(Rig& rig) {
  rig.publish(rig.with_installer("1.1.0", 3000).dump());
  const UpdateInfo got = rig.run(true);
  EXPECT_EQ(got.status, "installing");
  // Takes the watch's first wait out of the queue, so callers advance the clock by 1 s and then
  // expect exactly one new wait.
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(1s));
  return rig.home / "updates" / "install-report.error";
}

}  // namespace

TEST(UpdaterHandover, AReportReopensAdmissionWithItsReasonTrimmed) {
  Rig rig;
  const fs::path report = installed(rig);
  // Five polls without a report must change nothing: the lock stays held and the watch waits
  // again.
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance(1s);
    EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(1s));
  }
  EXPECT_TRUE(rig.updater->installing());
  // Blanks and line ends around the text must not reach the message shown to clients.
  tw::write_file_atomic(report, "  macOS did not allow replacing Tarnwell\n\n");
  rig.published();
  rig.clock.advance(1s);
  // Polls for up to 5 s of real time, since the watch reacts on the runtime's thread.
  for (int i = 0; i < 500 && rig.updater->installing(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rig.drain_open());
  const UpdateInfo s = rig.updater->state();
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(field(s.message), "macOS did not allow replacing Tarnwell");
  EXPECT_EQ(s.stage, std::nullopt);
  EXPECT_EQ(s.progress, std::nullopt);
  EXPECT_FALSE(s.requested);
  // The report is removed once read, so a later attempt that uses the same path does not find an
  // old reason.
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(rig.store.setting("update_attempt"), std::nullopt);
  // Status, message and cleared stage must go out as one change, so that no client sees a mixture.
  EXPECT_EQ(rig.published().size(), 1u);
  EXPECT_EQ(rig.next_wait(300ms), std::nullopt) << "the watch has ended";
}

TEST(UpdaterHandover, NoReportWithinThreeHundredSeconds) {
  {
  Rig rig;
  const fs::path report = installed(rig);
  // 299 polls, each followed by a new wait. The 300th second is left for the step after the report
  // is written.
  for (int i = 1; i < 300; ++i) {
    rig.clock.advance(1s);
    ASSERT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(1s)) << i;
  }
  // The last read comes at 300 s: a report that arrived by then still counts.
  tw::write_file_atomic(report, "cannot restart the previous Tarnwell app");
  rig.clock.advance(1s);
  for (int i = 0; i < 500 && rig.updater->installing(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(field(rig.updater->state().message), "cannot restart the previous Tarnwell app");
  }
  // The same run without a report, to show what the watch says when its time ends.
  Rig quiet;
  installed(quiet);
  for (int i = 1; i < 300; ++i) {
    quiet.clock.advance(1s);
    ASSERT_EQ(quiet.next_wait(), std::optional<std::chrono::nanoseconds>(1s)) << i;
  }
  EXPECT_TRUE(quiet.updater->installing());
  // Completes 300 s. The watch then gives up, frees the lock and reports its own default reason.
  quiet.clock.advance(1s);
  for (int i = 0; i < 500 && quiet.updater->installing(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(quiet.updater->installing());
  EXPECT_EQ(quiet.updater->state().status, "error");
  EXPECT_EQ(field(quiet.updater->state().message), "the new version did not take over");
  EXPECT_EQ(quiet.next_wait(300ms), std::nullopt);
}

TEST(UpdaterHandover, WithoutAReportPathOrAParkedGuard) {
  Rig rig;
  // Nothing parked: after its 300 s the watch changes nothing.
  rig.updater->watch_handover(std::nullopt);
  // Without a path there is nothing to poll, so the watch takes its whole time in a single wait.
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(300s));
  rig.published();
  rig.clock.advance(300s);
  // Real time for a wrong change to appear, as there is no event to wait for when nothing happens.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.published().empty());
  EXPECT_EQ(rig.updater->state().status, "idle");
  // Parked, no path: one wait of 300 s, then the default reason.
  installed(rig);  // its own watch polls every second; this one sleeps once
  rig.updater->watch_handover(std::nullopt);
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(300s));
  // One second short of the limit, so the installation must still be held.
  rig.clock.advance(299s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.updater->installing());
}

TEST(UpdaterHandover, RecordAfterARestart) {
  // The stored attempt is judged against the running 1.0.0: `to` equal to it means updated, `from`
  // equal to it means rolled back, and neither means that the record says nothing. A rollback also
  // stores the version that failed.
  struct Case {
    const char* name;
    std::optional<std::string> attempt;  // the stored setting
    std::string status;
    std::optional<std::string> message;
    std::optional<std::string> last;       // result of `last`
    bool published;
    bool kept;                             // the setting survives record_ready
    std::optional<std::string> bad;        // update_bad_version afterwards
  };
  const std::string now = std::to_string(kWallMs);
  // The age limit is one hour, 3,600,000 ms. A record of exactly that age is dropped, and one a
  // millisecond younger still counts.
  const std::string hour_ago = std::to_string(kWallMs - 3'600'000);
  const std::string younger = std::to_string(kWallMs - 3'599'999);
  const std::vector<Case> cases = {
      {"none", std::nullopt, "idle", std::nullopt, std::nullopt, false, false, std::nullopt},
      {"unreadable", "{\"from\":\"0.9.0\"", "idle", std::nullopt, std::nullopt, false, false, std::nullopt},
      {"updated", R"({"from":"0.9.0","to":"1.0.0","at":)" + younger + "}", "up_to_date", std::nullopt, "updated",
       true, true, std::nullopt},
      {"an hour old", R"({"from":"0.9.0","to":"1.0.0","at":)" + hour_ago + "}", "idle", std::nullopt, std::nullopt,
       true, false, std::nullopt},
      {"rolled back", R"({"from":"1.0.0","to":"1.0.1","at":)" + now + R"(,"x":1})", "error",
       "1.0.1 did not start; 1.0.0 is running again", "rolled_back", true, false, "1.0.1"},
      {"neither", R"({"from":"0.8.0","to":"0.9.0","at":)" + now + "}", "idle", std::nullopt, std::nullopt, true,
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([](tarnwell::config::Config& cfg) {
      // With no address and no automatic checks the updater starts as "manual", and no loop adds
      // waits of its own.
      cfg.update_url = "";
      cfg.auto_update = false;
    });
    if (c.attempt) rig.store.set_setting("update_attempt", *c.attempt);
    rig.published();
    rig.updater->record_ready();
    const UpdateInfo s = rig.updater->state();
    // In the table "idle" stands for an unchanged state, which under this configuration is
    // "manual".
    EXPECT_EQ(s.status, c.status == "idle" ? std::string("manual") : c.status);
    if (c.message) {
      EXPECT_EQ(field(s.message), *c.message);
    }
    EXPECT_EQ(s.last ? std::optional<std::string>(s.last->result) : std::nullopt, c.last);
    if (s.last) {
      EXPECT_EQ(field(s.latest), s.last->to);
    }
    EXPECT_EQ(rig.published().size(), c.published ? 1u : 0u);
    // Only a confirmed update keeps its record for a while. The others are settled at once, so a
    // further restart does not judge them again.
    EXPECT_EQ(rig.store.setting("update_attempt").has_value(), c.kept);
    EXPECT_EQ(rig.store.setting("update_bad_version"), c.bad);
    if (c.kept) {
      // Kept for 120 s of serving, then forgotten.
      EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(120s));
      // One second before the end the record must still be there: a version that fails within its
      // first 120 s can then still be recognised at the next start.
      rig.clock.advance(119s);
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(rig.store.setting("update_attempt").has_value());
      rig.clock.advance(1s);
      for (int i = 0; i < 500 && rig.store.setting("update_attempt"); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(rig.store.setting("update_attempt"), std::nullopt);
    }
  }
}

TEST(UpdaterHandover, TheLoopLeavesARolledBackVersionToTheOwner) {
  {
  Rig rig;
  rig.publish(rig.with_installer("1.1.0", 3000).dump());
  // Written straight into the store, as record_ready leaves it after a rollback.
  rig.store.set_setting("update_bad_version", "1.1.0");
  rig.updater->start(rig.app);
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(180s));
  rig.clock.advance(180s);
  // A wait of 21,600 s and not the watch's 1 s shows that the loop installed nothing and went back
  // to its usual rhythm.
  EXPECT_EQ(rig.next_wait(), std::optional<std::chrono::nanoseconds>(21'600s));
  UpdateInfo s = rig.updater->state();
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(field(s.message), "1.1.0 did not start; 1.0.0 is running again");
  EXPECT_TRUE(rig.installs().empty());
  // The owner may still ask for it.
  s = rig.run(true);
  // The stored version holds back only the loop; a run that may install, as a request from the
  // owner does, goes ahead.
  EXPECT_EQ(s.status, "installing");
  EXPECT_EQ(rig.installs().size(), 1u);
  }
  // Another version is installed by the loop as usual.
  Rig other;
  other.publish(other.with_installer("1.2.0", 3000).dump());
  // The mark names one exact version, so 1.2.0 is not affected by the failure of 1.1.0.
  other.store.set_setting("update_bad_version", "1.1.0");
  other.updater->start(other.app);
  EXPECT_EQ(other.next_wait(), std::optional<std::chrono::nanoseconds>(180s));
  other.clock.advance(180s);
  EXPECT_EQ(other.next_wait(), std::optional<std::chrono::nanoseconds>(1s)) << "the hand-over watch began";
  EXPECT_EQ(other.installs().size(), 1u);
}

}  // namespace TW_UNIT_ID
