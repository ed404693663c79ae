// The seven job methods through `dispatch` over a temporary store and the
// real job service (runs with a scripted body that waits for its cancel):
// the decoder's texts, the error codes, the audit rows, the preview, the
// events, and phones (roles, signed approvals nested and positional, jobs
// of Agent Client Protocol agents).
#include <gtest/gtest.h>

#include <filesystem>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/p256_phone.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace json = tw_protocol::json;
namespace rpc = tw_protocol::rpc;
namespace rj = tw_protocol::rpc::jobs;
namespace ev = tw_protocol::rpc::event;
using namespace std::chrono_literals;
using tarnwell::jobs::CancelRx;
using tarnwell::jobs::Jobs;
using tarnwell::jobs::RunOutcome;
using tarnwell::session::Caps;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
using tarnwell::testing::run_task;
using Role = tw_protocol::system::DeviceRole;

// 2025-03-03 00:00 UTC, a Monday.
constexpr int64_t kMonday = 1'740'960'000'000;

// Runs wait for their cancel signal, then end "canceled".
tw::Task<RunOutcome> held(CancelRx& cancel) {
  // The run stays "running" until its cancel channel resolves, so a test decides when it ends. The
  // received value is ignored: whatever arrives, the outcome is "canceled".
  auto op = cancel.recv();
  auto got = co_await std::move(op);
  (void)got;
  co_return RunOutcome{rj::RunStatus::canceled, std::nullopt, std::nullopt, std::string("cancelled")};
}

// Holds the lock for writing until `release` resolves.
tw::Task<void> writer(tw::sync::RwLock& lock, tw::sync::ReplyReceiver<bool> release, bool& holding) {
  // The guard lives in the coroutine's frame, so the lock stays held across the wait for
  // `release`. `lock` and `holding` are references and must outlive the coroutine.
  auto op = lock.write();
  auto guard = co_await std::move(op);
  // Set after the lock has been granted, so a test can check that the writer really holds it and
  // is not still queued.
  holding = true;
  auto wait = release.recv();
  auto got = co_await std::move(wait);
  (void)got;
  holding = false;
}

// Spliced as raw JSON into larger params. Its schedule is manual, so no run starts unless a test
// asks for one.
const std::string kShellSpec =
    R"({"name":"nightly","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"make"}})";

// Fixture that sends requests through dispatch to a job service over an in-memory store.
// Background work is given io_'s executor and moves on when a test calls settle(), so a test can
// look at the state between a request and its later effects.
class JobMethods : public ::testing::Test {
 protected:
  JobMethods() {
    // The store has to be open first: the context takes a reference to it, and the job service is
    // then built from the context.
    app_->store = tarnwell::store::Store::open(":memory:");
    ctx_ = std::make_shared<tarnwell::agents::Ctx>(*app_->store, app_->hub, tarnwell::config::Config{}, nullptr,
                                                     io_.get_executor());
    // The scripted body replaces the real one, so starting a shell or agent job runs no command
    // and no agent. It returns held()'s task and ignores the job, run and time limit.
    jobs_ = Jobs::create(ctx_, {}, [](Jobs&, const rj::Job&, rj::JobRun&, std::chrono::nanoseconds, CancelRx& cancel) {
      return held(cancel);
    });
    // Dispatch is handed app_, so the service must be set there for the job methods to reach it.
    app_->jobs = jobs_;
  }
  ~JobMethods() override {
    // Ends what still runs.
    for (const auto& run : db().list_runs(std::nullopt, 500))
      if (run.status == rj::RunStatus::running) jobs_->active_runs().take(run.id).value().send(true);
    // Lets the woken runs record their end while the service is still working. The second settle,
    // after stop(), runs whatever stopping has left queued.
    settle();
    jobs_->stop();
    settle();
  }

  const tarnwell::store::Store& db() { return *app_->store; }
  void settle() { tarnwell::testing::settle(io_); }

  // Sends one request as `peer` and waits for its outcome. `auth` carries the signed approval, and
  // without it the request goes out bare.
  tarnwell::session::Outcome call(const Peer& peer, std::string method, std::string params,
                                  std::optional<tw_protocol::approval::ApprovalProof> auth = std::nullopt) {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    f.auth = std::move(auth);
    // The capability objects belong to the fixture and not to the call, so a feature announced in
    // one request still holds in the next. Every device peer shares phone_caps_.
    auto caps = peer.is_device() ? phone_caps_ : panel_caps_;
    return run_task(tarnwell::session::dispatch(app_, std::make_shared<Subscriptions>(),
                                                std::make_shared<const Peer>(peer), caps, std::move(f)));
  }
  // The result text, or "code message".
  std::string answer(std::string method, std::string params = "{}", const Peer& peer = Peer::local()) {
    // Folds both outcomes into one string that tests can compare, such as "[]" for a result or
    // "bad_request run is not active" for an error.
    const auto o = call(peer, std::move(method), std::move(params));
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  // For calls that should succeed. An error answer such as "not_found no job x" is not JSON, so
  // parsing throws, the test is marked failed with that text, and null is returned instead of the
  // exception escaping.
  json::Value value(std::string method, std::string params = "{}") {
    const std::string text = answer(std::move(method), std::move(params));
    try {
      return json::parse(text);
    } catch (...) {
      ADD_FAILURE() << text;
      return nullptr;
    }
  }
  // Creates a new job, since no id is sent, and returns the id it was given.
  std::string save(const std::string& spec = kShellSpec) {
    return value("jobs.save", R"({"spec":)" + spec + "}")["id"].get<std::string>();
  }
  // The details of `action`'s audit rows, oldest first.
  std::vector<std::string> audits(std::string_view action) {
    // Each row becomes "actor|detail", for example "user|" followed by the job's id. Ordering by
    // the row id gives the order of insertion.
    return db().with([&](tarnwell::store::sql::Connection& c) {
      std::vector<std::string> out;
      auto st = c.prepare("SELECT actor, detail FROM audit_log WHERE action = ?1 ORDER BY id");
      st.bind_all(action);
      while (st.step()) out.push_back(st.text(0) + "|" + st.text(1));
      return out;
    });
  }
  // The job and run events since the last call, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Empties the receiver, so each call starts where the last one stopped, and a call whose
    // result is ignored discards what has piled up. Entries that are not events, and events of
    // other kinds, are skipped.
    while (auto r = rx_.try_recv()) {
      if (!r->is_event()) continue;
      const auto& kind = r->event->event.kind;
      if (const auto* up = std::get_if<ev::JobUpsert>(&kind))
        out.push_back("job_upsert " + up->job.spec.name);
      else if (const auto* rm = std::get_if<ev::JobRemoved>(&kind))
        out.push_back("job_removed " + rm->job_id);
      else if (const auto* run = std::get_if<ev::JobRunUpsert>(&kind))
        out.push_back("job_run_upsert " + std::string(rj::to_string(run->run.status)));
    }
    return out;
  }

  // Declared first so that the virtual time is in place before the other members are built. Tests
  // see the time start at kMonday.
  tw::VirtualClock clock_{kMonday};
  // Declared before the app, context and job service, so it is destroyed after them and its
  // executor stays valid while they shut down.
  boost::asio::io_context io_;
  std::shared_ptr<tarnwell::App> app_ = std::make_shared<tarnwell::App>();
  // Subscribes while the fixture is being built, before any job can be saved, so events() misses
  // nothing.
  tarnwell::hub::Receiver rx_ = app_->hub.subscribe();
  std::shared_ptr<tarnwell::agents::Ctx> ctx_;
  std::shared_ptr<Jobs> jobs_;
  // The panel and the phones start with different capabilities. Local calls use this one and
  // device calls the one below, which is why hiding jobs from a phone leaves the panel's list
  // complete.
  std::shared_ptr<Caps> panel_caps_ = std::make_shared<Caps>(true);
  std::shared_ptr<Caps> phone_caps_ = std::make_shared<Caps>(false);
};

}  // namespace

TEST_F(JobMethods, DecodingTexts) {
  const std::string p = "bad_request invalid params: ";
  struct Case {
    std::string method, params, want;
  };
  // Null and empty params fail alike, while {} and [] are accepted when no field is required.
  // Arrays are read positionally, so [null,5,7] is one too long for a struct of two fields.
  // Unknown keys are ignored: {"id":"r"} fails for lack of `run_id`, not because of `id`. The
  // value 4294967296 is 2^32, one above the largest u32.
  const std::vector<Case> cases = {
      {"jobs.list", "null", p + "invalid type: null, expected struct ListJobs"},
      {"jobs.list", "", p + "invalid type: null, expected struct ListJobs"},
      {"jobs.save", "null", p + "invalid type: null, expected struct SaveJob"},
      {"jobs.delete", "null", p + "invalid type: null, expected struct DeleteJob"},
      {"jobs.run_now", "null", p + "invalid type: null, expected struct RunJobNow"},
      {"jobs.cancel_run", "null", p + "invalid type: null, expected struct CancelJobRun"},
      {"jobs.runs", "null", p + "invalid type: null, expected struct ListJobRuns"},
      {"jobs.preview_schedule", "null", p + "invalid type: null, expected struct PreviewSchedule"},
      {"jobs.list", "{}", "[]"},
      {"jobs.list", "[]", "[]"},
      {"jobs.list", R"({"nothing":[1,{}],"at":null})", "[]"},
      {"jobs.delete", R"({"id":"a","id":"b"})", p + "duplicate field `id`"},
      {"jobs.runs", R"([null,5,7])", p + "invalid length 3, expected fewer elements in array"},
      {"jobs.delete", R"({"id":5})", p + "invalid type: integer `5`, expected a string"},
      {"jobs.runs", R"({"limit":-1})", p + "invalid value: integer `-1`, expected u32"},
      {"jobs.runs", R"({"limit":4294967296})", p + "invalid value: integer `4294967296`, expected u32"},
      {"jobs.runs", R"({"limit":1.5})", p + "invalid type: floating point `1.5`, expected u32"},
      {"jobs.cancel_run", R"({"id":"r"})", p + "missing field `run_id`"},
      {"jobs.save", R"({"id":"j"})", p + "missing field `spec`"},
      {"jobs.preview_schedule", R"({"schedule":{"type":"manual","expr":"0 9 * * *"}})", "[]"},
      {"jobs.preview_schedule", R"({"schedule":{"at":1,"type":"once"}})", "[]"},
      {"jobs.preview_schedule", R"({"schedule":"manual"})",
       p + "invalid type: string \"manual\", expected internally tagged enum Schedule"},
      {"jobs.preview_schedule", R"({"schedule":{"type":"Cron"}})",
       p + "unknown variant `Cron`, expected one of `manual`, `cron`, `once`"},
      {"jobs.preview_schedule", R"({"schedule":{"type":"interval"}})",
       p + "unknown variant `interval`, expected one of `manual`, `cron`, `once`"},
      {"jobs.preview_schedule", R"({"schedule":{"type":"cron","expr":"0 9 * * *"}})", p + "missing field `timezone`"},
      {"jobs.preview_schedule", R"({"schedule":{"type":"once","at":1.5}})",
       p + "invalid type: floating point `1.5`, expected i64"},
      {"jobs.preview_schedule", R"({"schedule":{}})", p + "missing field `type`"},
      {"jobs.preview_schedule", R"({"schedule":[]})", p + "missing field `type`"},
      {"jobs.preview_schedule", R"({"schedule":{"type":"once","type":"once","at":1}})", p + "duplicate field `type`"},
      {"jobs.save",
       R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"bash","command":"ls"}}})",
       p + "unknown variant `bash`, expected `agent` or `shell`"},
  };
  // The whole answer is compared, so any change in wording, quoting or the order of checks shows
  // up here.
  for (const auto& c : cases) EXPECT_EQ(answer(c.method, c.params), c.want) << c.method << " " << c.params;
  // "type" as the last key, and a schedule written positionally.
  EXPECT_EQ(value("jobs.preview_schedule", R"({"schedule":{"expr":"0 9 * * *","timezone":"UTC","type":"cron"}})"),
            value("jobs.preview_schedule", R"([["cron","0 9 * * *","UTC"]])"));
}

TEST_F(JobMethods, CodesAndThePreview) {
  struct Case {
    std::string method, params, want;
  };
  const std::string shell = kShellSpec;
  // A name of one space counts as empty, an agent's folder is checked when the job is saved, and
  // "0 9 * *" fails because it has four cron fields instead of five.
  const std::vector<Case> cases = {
      {"jobs.save", R"({"id":"ghost","spec":)" + shell + "}", "not_found no job ghost"},
      {"jobs.run_now", R"({"id":"ghost"})", "not_found no job ghost"},
      {"jobs.save", R"({"spec":{"name":" ","enabled":true,"schedule":{"type":"manual"},"action":["shell","ls",null]}})",
       "bad_request job name is empty"},
      {"jobs.save",
       R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"agent","prompt":"go","spec":{"provider":"claude","cwd":"/no/such/folder","mode":"ask"}}}})",
       "bad_request folder does not exist: /no/such/folder"},
      {"jobs.preview_schedule", R"({"schedule":{"type":"cron","expr":"0 9 * *","timezone":"UTC"}})",
       "bad_request invalid cron expression: "},
      {"jobs.preview_schedule", R"({"schedule":{"type":"cron","expr":"0 9 * * *","timezone":"Mars/Base"}})",
       "bad_request unknown timezone: Mars/Base"},
      {"jobs.cancel_run", R"({"run_id":"ghost"})", "bad_request run is not active"},
  };
  for (const auto& c : cases) {
    const std::string got = answer(c.method, c.params);
    // Compared by prefix, because the text after "invalid cron expression: " is left open by the
    // table.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }

  // At most five times, ascending, weekday mornings only.
  const json::Value times =
      value("jobs.preview_schedule", R"({"schedule":{"type":"cron","expr":"0 9 * * 1-5","timezone":"UTC"}})");
  // An assertion that stops the test, since the loop below would otherwise check too few times, or
  // none, and still pass.
  ASSERT_EQ(times.size(), 5u);
  for (size_t i = 0; i < times.size(); ++i) {
    const int64_t t = times[i].get<int64_t>();
    EXPECT_GT(t, kMonday);
    // Milliseconds become seconds, and the remainder within a day of 86,400 s must be 9 * 3600 =
    // 32,400, which is 09:00 UTC.
    EXPECT_EQ((t / 1000) % 86'400, 9 * 3600);
    // Days since the epoch, shifted so that Sunday is 0. kMonday is day 20,150, and (20,150 + 4) %
    // 7 = 1, a Monday; 1 to 5 are therefore the weekdays.
    const int64_t weekday = ((t / 86'400'000) + 4) % 7;  // 1970-01-01 was a Thursday
    EXPECT_TRUE(weekday >= 1 && weekday <= 5) << t;
    if (i) {
      EXPECT_GT(t, times[i - 1].get<int64_t>());
    }
  }
  // Every quarter of an hour gives 96 times a day, yet the answer still stops at five.
  EXPECT_EQ(value("jobs.preview_schedule", R"({"schedule":{"type":"cron","expr":"*/15 * * * *","timezone":"UTC"}})")
                .size(),
            5u);
  // One minute after the virtual now, so the single time is still ahead and comes back unchanged
  // as a list of one.
  EXPECT_EQ(answer("jobs.preview_schedule", R"({"schedule":{"type":"once","at":)" + std::to_string(kMonday + 60'000) + "}}"),
            "[" + std::to_string(kMonday + 60'000) + "]");
}

TEST_F(JobMethods, SaveRunCancelDelete) {
  // Created from params holding only `spec`, and with a null id; results have sorted keys.
  const std::string created = answer("jobs.save", R"({"spec":)" + kShellSpec + "}");
  // With sorted keys, "created_at" comes before "id" and "spec", so it opens the text.
  EXPECT_TRUE(created.starts_with(R"({"created_at":)")) << created;
  const std::string id = json::parse(created)["id"];
  const std::string second = value("jobs.save", R"({"id":null,"spec":)" + kShellSpec + "}")["id"];
  // A null id means the same as no id: a second job is created and the first is not replaced.
  EXPECT_NE(id, second);
  EXPECT_EQ(events(), (std::vector<std::string>{"job_upsert nightly", "job_upsert nightly"}));
  EXPECT_EQ(audits("job.save").size(), 2u);
  // Replacing keeps the id; a disabled job still starts by hand.
  const json::Value replaced = value(
      "jobs.save", R"({"id":")" + id +
                       R"(","spec":{"name":"paused","enabled":false,"schedule":{"type":"manual"},"action":["shell","make",null]}})");
  EXPECT_EQ(replaced["id"], id);
  EXPECT_EQ(replaced["spec"]["enabled"], false);
  // Throws away the event of the replacement, so the next check sees the run's events alone.
  events();

  const json::Value run = value("jobs.run_now", R"({"id":")" + id + R"("})");
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["trigger"], "manual");
  EXPECT_EQ(run["job_id"], id);
  EXPECT_EQ(audits("job.run_now"), (std::vector<std::string>{"user|" + id}));
  // Gives the run's body a chance to start. It then waits for its cancel, so "running" is the one
  // event so far.
  settle();
  EXPECT_EQ(events(), (std::vector<std::string>{"job_run_upsert running"}));
  const std::string run_id = run["id"];

  // Cancelling twice: once "{}" with its audit row after the signal, then refused without one.
  EXPECT_EQ(answer("jobs.cancel_run", R"({"run_id":")" + run_id + R"("})"), "{}");
  EXPECT_EQ(audits("job.cancel"), (std::vector<std::string>{"user|" + run_id}));
  // No settle() comes between the two cancels, so the second is refused because the first has used
  // up the signal, not because the run has been seen to end.
  EXPECT_EQ(answer("jobs.cancel_run", R"({"run_id":")" + run_id + R"("})"), "bad_request run is not active");
  EXPECT_EQ(audits("job.cancel").size(), 1u);
  // Now the body receives the signal and ends. The run is announced first, then the job, whose
  // last run has changed.
  settle();
  EXPECT_EQ(events(), (std::vector<std::string>{"job_run_upsert canceled", "job_upsert paused"}));
  // Positional params with a null job id ask for the runs of every job.
  const json::Value runs = value("jobs.runs", "[null]");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "canceled");
  EXPECT_EQ(answer("jobs.cancel_run", R"({"run_id":")" + run_id + R"("})"), "bad_request run is not active");

  // Listed oldest first, each with its last run.
  const json::Value list = value("jobs.list", "[]");
  ASSERT_EQ(list.size(), 2u);
  // The replaced job is still first, so saving over a job keeps its place in the list.
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["last_run"]["id"], run_id);
  EXPECT_TRUE(list[1]["last_run"].is_null());

  // Deleting: positionally, and an unknown id answers {} and is still announced.
  EXPECT_EQ(answer("jobs.delete", R"([")" + id + R"("])"), "{}");
  // Deleting an unknown id is not an error. It leaves an audit row and an event like a real
  // deletion, as the two checks below show.
  EXPECT_EQ(answer("jobs.delete", R"({"id":"ghost"})"), "{}");
  EXPECT_EQ(events(), (std::vector<std::string>{"job_removed " + id, "job_removed ghost"}));
  EXPECT_EQ(audits("job.delete"), (std::vector<std::string>{"user|" + id, "user|ghost"}));
  EXPECT_EQ(value("jobs.list").size(), 1u);
  // The canceled run listed earlier is gone too: deleting a job removes its runs.
  EXPECT_EQ(value("jobs.runs", R"({"job_id":")" + id + R"("})").size(), 0u);
}

// Starting a run while a writer holds work_drain is refused at once and does not wait for the
// lock. The attempt is audited although no run is stored.
TEST_F(JobMethods, ARunRefusedWhileAnUpdateDrainsIsStillAudited) {
  const std::string id = save();
  bool holding = false;
  auto [release, released] = tw::sync::oneshot<bool>();
  tw::spawn(io_.get_executor(), writer(ctx_->work_drain, std::move(released), holding), "writer");
  settle();
  // The writer must hold the lock before the request is made, otherwise the run would simply start
  // and the test would prove nothing.
  ASSERT_TRUE(holding);
  EXPECT_EQ(answer("jobs.run_now", R"({"id":")" + id + R"("})"), "bad_request update installation is draining work");
  EXPECT_EQ(audits("job.run_now"), (std::vector<std::string>{"user|" + id}));
  EXPECT_EQ(value("jobs.runs").size(), 0u);
  // The writer has to finish before this function returns, because it still writes to the local
  // `holding`. Leaving it to the fixture's destructor would be too late for that variable.
  release.send(true);
  settle();
}

TEST_F(JobMethods, PhonesRolesApprovalsAndAcpJobs) {
  tw_daemon_test::P256Phone key;
  // Makes a signed approval as a phone would: it takes a fresh nonce issued to this device,
  // decodes it to 32 bytes, and signs the method, the params and the nonce together. The request
  // must therefore carry the same method and params.
  const auto proof = [&](const std::string& device, std::string_view method, const std::string& params) {
    const std::string nonce = app_->challenges->issue(device);
    const std::string raw = tw_protocol::push::crypto::decode_b64_len(nonce, 32, "approval nonce");
    std::array<std::uint8_t, 32> n{};
    std::copy(raw.begin(), raw.end(), n.begin());
    // The signature covers the parsed value, not the raw text, so the params have to be valid JSON
    // here.
    const json::Value value = json::parse(params);
    return tw_protocol::approval::ApprovalProof{
        nonce, tw_protocol::push::crypto::encode_b64(key.rs(tw_protocol::approval::message(method, value, n)))};
  };
  // Turns an outcome into "code message", or an empty string on success, so that "" can be
  // expected where a call must pass.
  const auto err = [](const tarnwell::session::Outcome& o) {
    return o.error ? std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message : std::string();
  };
  // The three devices register the same public key, so proof() can sign for each of them and the
  // role is what sets them apart.
  for (const auto& [device, role] : {std::pair{"full", Role::Full}, {"approve", Role::Approve}, {"view", Role::View}}) {
    db().record_device_pairing(device, "Phone", "android", false);
    db().set_device_role(device, role);
    db().set_device_approval_key(device, std::nullopt, tw_protocol::push::crypto::encode_b64(key.point()), false);
  }
  const std::string id = save();
  const std::string denied = "unauthorized device role does not allow this action";

  // The role matrix (each method with params it accepts, and a proof where one is asked for).
  struct Case {
    std::string method, params;
    bool manage;
  };
  // Some ids do not exist, so a permitted call may still fail with "not_found" or "bad_request".
  // That is fine here, because the loop looks only for the role's refusal.
  const std::vector<Case> cases = {
      {"jobs.list", "{}", false},
      {"jobs.runs", "{}", false},
      {"jobs.preview_schedule", R"({"schedule":{"type":"manual"}})", false},
      {"jobs.save", R"({"id":")" + id + R"(","spec":)" + kShellSpec + "}", true},
      {"jobs.cancel_run", R"({"run_id":"none"})", true},
      {"jobs.run_now", R"({"id":"ghost"})", true},
      {"jobs.delete", R"({"id":"ghost"})", true},
  };
  for (const auto& c : cases)
    for (const std::string device : {"full", "approve", "view"}) {
      // A proof goes with every call, so a missing approval cannot be mistaken for a role that is
      // too low.
      const std::string e = err(call(Peer::device(device), c.method, c.params, proof(device, c.method, c.params)));
      const bool refused = e == denied;
      // Refusal is expected exactly when the method manages jobs and the device is not "full". The
      // "approve" role is thus refused jobs.save just like "view", while both may list and
      // preview.
      EXPECT_EQ(refused, c.manage && device != "full") << c.method << " " << device << ": " << e;
    }

  // Signed approvals: jobs.save for a shell action or an agent in mode "full", nested or positional.
  const std::string dir = ::testing::TempDir() + "jobs-phone-" + std::to_string(::getpid());
  // The agent specs below name this folder, and saving an agent job fails if it does not exist.
  // The process id in the path keeps test processes running side by side apart.
  fs::create_directories(dir + "/project");
  const std::string agent_full = R"({"name":"a","enabled":true,"schedule":{"type":"manual"},"action":{"type":"agent","prompt":"go","spec":{"provider":"claude","cwd":")" +
                                 dir + R"(/project","mode":"full"}}})";
  // The same kind of job in mode "ask", with the action written as an array. It needs no approval,
  // so the mode decides and not the way the action is written.
  const std::string agent_ask_positional = R"({"name":"a","enabled":true,"schedule":{"type":"manual"},"action":["agent",["claude",")" +
                                           dir + R"(/project","ask",null,null,null,null],"go"]})";
  // Here the whole spec is an array, so there is no "mode" or "type" key to find. The approval
  // check has to work on what each position means.
  const std::string agent_full_positional = R"(["a",true,["manual"],["agent",["claude",")" + dir +
                                            R"(/project","full",null,null,null,null],"go"],null])";
  const std::string required = "unauthorized device approval required";
  struct Approval {
    std::string method, params;
    bool needs;
  };
  // Starting the shell job needs approval as saving one does, but deleting does not, even though
  // deleting is kept to the "full" role.
  const std::vector<Approval> approvals = {
      {"jobs.save", R"({"spec":)" + kShellSpec + "}", true},
      {"jobs.save", R"([null,["n",true,["manual"],["shell","make",null],null]])", true},
      {"jobs.save", R"({"spec":)" + agent_full + "}", true},
      {"jobs.save", R"({"spec":)" + agent_full_positional + "}", true},
      {"jobs.save", R"({"spec":)" + agent_ask_positional + "}", false},
      {"jobs.run_now", R"({"id":")" + id + R"("})", true},
      {"jobs.delete", R"({"id":"ghost"})", false},
  };
  for (const auto& a : approvals) {
    // Sent first without a proof, then with one. The second call must succeed in every case, so a
    // proof that was not needed does no harm. Saves that need none go through twice and leave two
    // jobs.
    const std::string bare = err(call(Peer::device("full"), a.method, a.params));
    EXPECT_EQ(bare == required, a.needs) << a.params << ": " << bare;
    EXPECT_EQ(err(call(Peer::device("full"), a.method, a.params, proof("full", a.method, a.params))), "") << a.params;
  }
  settle();

  // A job of an Agent Client Protocol agent stays hidden from a phone until it announces "acp".
  rj::JobSpec acp = db().job(id)->spec;
  rj::ActionAgent action;
  action.spec.provider = *tw_protocol::agent::Provider::parse("gemini");
  action.spec.cwd = dir + "/project";
  action.prompt = "go";
  acp.action = action;
  // Written straight to the store and not through jobs.save, so the approval and folder checks of
  // that method play no part.
  db().upsert_job("acp", acp, kMonday + 1, std::nullopt);
  auto listed = [&](const Peer& peer) {
    return json::parse(call(peer, "jobs.list", "{}").result).size();
  };
  // The saves above have left several jobs, so the phone's list is compared with the panel's count
  // and not with a fixed number.
  const size_t all = listed(Peer::local());
  EXPECT_EQ(listed(Peer::device("view")), all - 1);
  // The announcement is kept in phone_caps_, which later device calls share, so the next listing
  // already includes the job. The test stops here if the announcement fails.
  ASSERT_EQ(err(call(Peer::device("view"), "client.features", R"({"features":["acp"]})")), "");
  EXPECT_EQ(listed(Peer::device("view")), all);
  // jobs.runs and jobs.run_now hide nothing.
  const auto started = call(Peer::device("full"), "jobs.run_now", R"({"id":"acp"})",
                            proof("full", "jobs.run_now", R"({"id":"acp"})"));
  EXPECT_EQ(err(started), "");
  // Lets the started run reach its wait for a cancel; the fixture's destructor ends it.
  settle();
  // Removed last, because the agent jobs saved above need the folder to exist.
  fs::remove_all(dir);
}

}  // namespace TW_UNIT_ID
