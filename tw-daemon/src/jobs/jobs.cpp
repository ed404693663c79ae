// The job service: start-up, catch-up, the scheduler loop, save and delete
// (see jobs.hpp).
#include "tw-daemon/src/jobs/jobs.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tw-daemon/src/jobs/schedule.hpp"
#include "tw-daemon/src/notify/format.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell::jobs {
namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace event = tw_protocol::rpc::event;

// The checks of a spec before it is stored; throws the first failure.
void validate(const rj::JobSpec& spec, const agents::TooBroad& too_broad) {
  // The trimmed text is used for the test alone; the spec keeps its name, blanks included.
  if (tw::trim_unicode(spec.name).empty()) throw tw::Error("job name is empty");
  if (const auto* shell = std::get_if<rj::ActionShell>(&spec.action)) {
    if (tw::trim_unicode(shell->command).empty()) throw tw::Error("command is empty");
  } else {
    const auto& agent = std::get<rj::ActionAgent>(spec.action);
    if (tw::trim_unicode(agent.prompt).empty()) throw tw::Error("prompt is empty");
    const std::string& cwd = agent.spec.cwd;
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path cannot be examined,
    // so that case ends in the same message as a missing folder.
    if (!std::filesystem::is_directory(cwd, ec)) throw tw::Error("folder does not exist: " + cwd);
    if (too_broad && too_broad(cwd)) throw tw::Error("choose a project folder: " + cwd + " is too broad for an agent");
  }
  if (const auto* cron = std::get_if<rj::ScheduleCron>(&spec.schedule)) {
    // Called for its exception; the parsed form is dropped and the expression is parsed again
    // whenever a fire time is needed.
    parse_cron(cron->expr);
    if (!known_zone(cron->timezone)) throw tw::Error("unknown timezone: " + cron->timezone);
  }
}

}  // namespace

int64_t Jobs::wall_now() { return std::max<int64_t>(tw::now_ms(), 0); }

Jobs::Jobs(std::shared_ptr<agents::Ctx> ctx, Fire fire, Body body)
    : ctx_(std::move(ctx)), fire_(std::move(fire)), body_(std::move(body)) {
  // With room for one message, wake-ups sent while one is pending collapse into it: ten quick
  // saves cost the loop one extra pass, not ten.
  auto [tx, rx] = tw::sync::channel<std::monostate>(1);
  wake_tx_ = std::move(tx);
  wake_rx_ = std::move(rx);
}

std::shared_ptr<Jobs> Jobs::create(std::shared_ptr<agents::Ctx> ctx, Fire fire, Body body) {
  // The constructor is private, so make_shared cannot be used. The shared_ptr must own the object
  // before `start`, which calls shared_from_this.
  return std::shared_ptr<Jobs>(new Jobs(std::move(ctx), std::move(fire), std::move(body)));
}

void Jobs::start() {
  try {
    // Must come before the catch-up, which starts new runs: these are stored as running too and
    // would be failed along with the orphans.
    const uint64_t failed = ctx_->store.fail_orphaned_runs();
    if (failed > 0) tw::log::warn(kLog, "{} job run(s) were interrupted by a daemon restart", failed);
  } catch (const std::exception&) {
    tw::log::error(kLog, "cannot reconcile job runs: {}", tw::to_error(std::current_exception()).chain());
  }
  catch_up_missed();
  tw::spawn(ctx_->executor, scheduler(shared_from_this()), "job scheduler");
}

void Jobs::catch_up_missed() {
  std::vector<rj::Job> jobs;
  try {
    jobs = ctx_->store.list_jobs();
  } catch (const std::exception&) {
    return;
  }
  const int64_t now = wall_now();
  for (const rj::Job& job : jobs) {
    // With now at 1,000,000 the limit is 910,000: a job due at 909,999 is missed, while one due at
    // 910,000 is left for the loop's first pass, which fires it whatever its `missed` policy.
    if (!job.spec.enabled || !job.next_run_at || *job.next_run_at >= now - kCatchUpMs) continue;
    // Counted from now, not from the missed time, so an hourly job that was down for five hours is
    // made up by one run at most.
    const std::optional<int64_t> next = next_after(job, now);
    if (job.spec.missed == rj::MissedRunPolicy::run_once) {
      tw::log::event(tw::log::Level::info, kLog, {tw::log::field("job", std::string_view(job.id))},
                     "running a missed job once");
      try {
        fire(job, rj::RunTrigger::catch_up);
      } catch (const std::exception&) {
        continue;  // stays overdue: the loop's first pass fires it
      }
    }
    try {
      ctx_->store.set_job_next_run(job.id, next);
    } catch (const std::exception&) {
    }
  }
}

// Turns an exception into "no next time" so that one bad schedule cannot end the pass for the jobs
// after it. A job stored without a next time is passed over until a save computes a new one.
std::optional<int64_t> Jobs::next_after(const rj::Job& job, int64_t now) {
  try {
    const std::optional<int64_t> next = next_fire(job.spec.schedule, now);
    // A time not after the pass would make the job due again at once.
    if (next && *next <= now) {
      tw::log::event(tw::log::Level::error, kLog, {tw::log::field("job", std::string_view(job.id))},
                     "next fire time {} is not after {}; the job has no next fire time", *next, now);
      return std::nullopt;
    }
    return next;
  } catch (const std::exception&) {
    tw::log::event(tw::log::Level::warn, kLog, {tw::log::field("job", std::string_view(job.id))},
                   "no next fire time: {}", tw::to_error(std::current_exception()).chain());
    return std::nullopt;
  }
}

std::chrono::milliseconds Jobs::pass() {
  // Read once, so every job in the pass is judged and advanced against the same instant.
  const int64_t now = wall_now();
  std::vector<rj::Job> jobs;
  try {
    jobs = ctx_->store.list_jobs();
  } catch (const std::exception&) {
    tw::log::error(kLog, "cannot read jobs: {}", tw::to_error(std::current_exception()).chain());
    return kLongestSleep;
  }
  std::optional<int64_t> earliest;
  const auto consider = [&](int64_t t) { earliest = earliest ? std::min(*earliest, t) : t; };
  for (const rj::Job& job : jobs) {
    if (!job.spec.enabled || !job.next_run_at) continue;
    if (*job.next_run_at > now) {
      consider(*job.next_run_at);
      continue;
    }
    const std::optional<int64_t> next = next_after(job, now);
    try {
      // This only starts the run. A run recorded as skipped or failed returns normally, so the
      // schedule still advances; a thrown refusal is what keeps the job due.
      fire(job, rj::RunTrigger::schedule);
    } catch (const std::exception&) {
      // The job is left out of `earliest` on purpose: its past time would make the sleep 0 and the
      // loop would spin on the refusal. It waits for the next pass, at most about 60 s away.
      continue;  // stays due; tried again on the next pass
    }
    try {
      ctx_->store.set_job_next_run(job.id, next);
    } catch (const std::exception&) {
      tw::log::event(tw::log::Level::error, kLog, {tw::log::field("job", std::string_view(job.id))},
                     "cannot advance schedule: {}", tw::to_error(std::current_exception()).chain());
      continue;
    }
    if (next) consider(*next);
  }
  if (!earliest) return kLongestSleep;
  // With now at 100,000, an earliest time of 130,000 gives 30 s and one of 500,000 gives the 60 s
  // cap. The lower bound covers a negative difference.
  return std::chrono::milliseconds{std::clamp<int64_t>(*earliest - now, 0, kLongestSleep.count())};
}

tw::Task<void> Jobs::woken() { co_await wake_rx_.wait_ready(); }

// Static, with `self` taken by value: the coroutine frame then owns a reference and keeps the
// service alive for as long as the loop runs.
tw::Task<void> Jobs::scheduler(std::shared_ptr<Jobs> self) {
  for (;;) {
    if (self->stopped_) co_return;
    const std::chrono::milliseconds sleep = self->pass();
    auto op = tw::first_of(tw::sleep(sleep), self->woken());
    co_await std::move(op);
    if (self->stopped_) co_return;
    // Takes the message that ended the wait; left in the channel, it would end every later wait at
    // once. A wake-up that arrives during `pass` stays pending, so a save made meanwhile is not
    // slept through.
    self->wake_rx_.try_recv();
  }
}

void Jobs::wake() noexcept { wake_tx_.try_send(std::monostate{}); }

void Jobs::stop() noexcept {
  // Set before the close, so that a loop woken by the close already sees the flag and ends.
  stopped_ = true;
  wake_rx_.close();
}

rj::JobRun Jobs::fire(const rj::Job& job, rj::RunTrigger trigger) {
  if (fire_) return fire_(*this, job, trigger);
  return start_run(job, trigger);
}

rj::Job Jobs::save(std::optional<std::string> id, rj::JobSpec spec) {
  validate(spec, ctx_->too_broad);
  const int64_t created_now = wall_now();
  int64_t created_at;
  std::string job_id;
  if (id) {
    const std::optional<rj::Job> existing = ctx_->store.job(*id);
    if (!existing) throw tw::Error("no job " + *id);
    created_at = existing->created_at;
    job_id = *id;
  } else {
    job_id = tw::uuid_v7();
    created_at = created_now;
  }
  std::optional<int64_t> next_run_at;
  // Computed from now for edits too, so saving an overdue job drops its missed time. Unlike in
  // `next_after`, an exception goes to the caller, and nothing has been stored yet.
  if (spec.enabled) next_run_at = next_fire(spec.schedule, created_now);
  ctx_->store.upsert_job(job_id, spec, created_at, next_run_at);
  ctx_->store.audit("user", "job.save", job_id + " " + spec.name);
  // Read back so that the event and the caller get the job as stored. It can be gone already when
  // another task deletes it in between.
  std::optional<rj::Job> stored = ctx_->store.job(job_id);
  if (!stored) throw tw::Error("job vanished");
  ctx_->hub.global(tw_protocol::rpc::Event{event::JobUpsert{*stored}});
  // The loop may be asleep for up to 60 s on the old times; a job now due in 5 s would otherwise
  // start late.
  wake();
  return std::move(*stored);
}

void Jobs::delete_job(const std::string& id) {
  // First, so that an exception from the store leaves no audit entry and no event for a removal
  // that failed.
  ctx_->store.delete_job(id);
  ctx_->store.audit("user", "job.delete", id);
  ctx_->hub.global(tw_protocol::rpc::Event{event::JobRemoved{id}});
  wake();
}

}  // namespace tarnwell::jobs
