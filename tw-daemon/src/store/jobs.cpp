// Scheduled jobs and their runs.
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace tarnwell::store {

namespace jobs = tw_protocol::rpc::jobs;

namespace {


// Text matching neither "schedule" nor "catch_up" becomes manual, so an unknown trigger still
// gives a usable run instead of an error.
jobs::RunTrigger trigger_from_text(std::string_view t) {
  if (t == "schedule") return jobs::RunTrigger::schedule;
  if (t == "catch_up") return jobs::RunTrigger::catch_up;
  return jobs::RunTrigger::manual;
}

// Reads columns by position: both SELECTs in list_runs must list the ten columns in exactly this
// order, and a new column means changing all three places.
jobs::JobRun run_from_row(const sql::Statement& st) {
  jobs::JobRun r;
  r.id = st.text(0);
  r.job_id = st.text(1);
  r.trigger = trigger_from_text(st.text(2));
  // A status that parse_run_status does not recognise is shown as failed, so one odd row does not
  // stop the whole list from loading.
  r.status = jobs::parse_run_status(st.text(3)).value_or(jobs::RunStatus::failed);
  r.started_at = st.int64(4);
  r.finished_at = st.opt_int64(5);
  r.agent_id = st.opt_text(6);
  r.exit_code = st.opt_int32(7);
  r.output = st.opt_text(8);
  r.error = st.opt_text(9);
  return r;
}

// Holds a jobs row with its spec still as JSON text, so that parsing can wait until the query is
// over.
struct JobRow {
  std::string id;
  std::string spec_json;
  int64_t created_at;
  int64_t updated_at;
  std::optional<int64_t> next_run_at;
};

}  // namespace

// Works in two passes: the rows are copied out first, then each spec is parsed and its newest run
// fetched through list_runs, which enters with() again by itself. The second pass therefore has to
// stay outside the first callback. Jobs come back oldest first.
std::vector<jobs::Job> Store::list_jobs() const {
  std::vector<JobRow> rows = with([](sql::Connection& c) {
    std::vector<JobRow> out;
    auto st = c.prepare("SELECT id, spec_json, created_at, updated_at, next_run_at FROM jobs ORDER BY created_at ASC");
    while (st.step()) out.push_back({st.text(0), st.text(1), st.int64(2), st.int64(3), st.opt_int64(4)});
    return out;
  });
  std::vector<jobs::Job> result;
  result.reserve(rows.size());
  for (JobRow& row : rows) {
    jobs::JobSpec spec;
    try {
      spec = jobs::spec_from_json_text(row.spec_json);
    } catch (const std::exception&) {
      tw::log::warn(kLog, "job {} has an unreadable spec; skipped", row.id);
      // Only this job drops out of the result; its row and runs stay in the database.
      continue;
    }
    // The newest run comes from asking for a limit of 1 in descending start order. This must
    // happen before row.id is moved into the job below.
    std::vector<jobs::JobRun> last = list_runs(row.id, 1);
    jobs::Job job{std::move(row.id), std::move(spec), row.created_at, row.updated_at, row.next_run_at, std::nullopt};
    // A job that has not run yet keeps last_run empty.
    if (!last.empty()) job.last_run = std::move(last.front());
    result.push_back(std::move(job));
  }
  return result;
}

// Searches the full list, so it costs as much as list_jobs and shares its rules: a job whose spec
// cannot be read gives nullopt, just like an unknown id.
std::optional<jobs::Job> Store::job(std::string_view id) const {
  for (jobs::Job& j : list_jobs())
    if (j.id == id) return std::move(j);
  return std::nullopt;
}

// On a known id the stored created_at survives, because the conflict branch does not set it; the
// created_at argument counts only for a new row. next_run_at is replaced on both paths, so passing
// nullopt clears an earlier schedule time.
void Store::upsert_job(std::string_view id, const jobs::JobSpec& spec, int64_t created_at,
                       std::optional<int64_t> next_run_at) const {
  std::string text = jobs::to_json_text(spec);  // before any statement runs
  with([&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO jobs(id, spec_json, created_at, updated_at, next_run_at) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(id) DO UPDATE SET spec_json = excluded.spec_json, updated_at = excluded.updated_at, "
         "next_run_at = excluded.next_run_at")
        .bind_all(id, text, created_at, now_ms(), next_run_at)
        .run();
  });
}

void Store::delete_job(std::string_view id) const {
  with([&](sql::Connection& c) {
    // The job_runs table has no foreign key to jobs, so removing the job would not remove its
    // runs; they are deleted explicitly, and first.
    c.prepare("DELETE FROM job_runs WHERE job_id = ?1").bind_all(id).run();
    c.prepare("DELETE FROM jobs WHERE id = ?1").bind_all(id).run();
  });
}

// Leaves updated_at alone, so that column tells when the job was last saved and not when it was
// last scheduled. An unknown id changes nothing.
void Store::set_job_next_run(std::string_view id, std::optional<int64_t> next_run_at) const {
  with([&](sql::Connection& c) {
    c.prepare("UPDATE jobs SET next_run_at = ?2 WHERE id = ?1").bind_all(id, next_run_at).run();
  });
}

// Serves both the start and the end of a run: the first call inserts, later ones with the same id
// update the outcome. job_id, trigger and started_at are missing from the conflict branch, so they
// keep the values of the first insert.
void Store::upsert_run(const jobs::JobRun& run) const {
  with([&](sql::Connection& c) {
    c.prepare(
         "INSERT INTO job_runs(id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, output, "
         "error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
         "ON CONFLICT(id) DO UPDATE SET status = excluded.status, finished_at = excluded.finished_at, "
         "agent_id = excluded.agent_id, exit_code = excluded.exit_code, output = excluded.output, "
         "error = excluded.error")
        .bind_all(run.id, run.job_id, jobs::to_string(run.trigger), jobs::to_string(run.status), run.started_at,
                  run.finished_at, run.agent_id, run.exit_code, run.output, run.error)
        .run();
  });
}

// Returns the newest runs first, of one job or, with nullopt, of all jobs together. The limit then
// applies to the combined list, not to each job.
std::vector<jobs::JobRun> Store::list_runs(const std::optional<std::string>& job_id, uint32_t limit) const {
  return with([&](sql::Connection& c) {
    std::vector<jobs::JobRun> out;
    // The limit goes in as text, as SQLite converts it for LIMIT.
    std::string lim = std::to_string(limit);
    sql::Statement st;
    if (job_id) {
      st = c.prepare(
          "SELECT id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, output, error "
          "FROM job_runs WHERE job_id = ?1 ORDER BY started_at DESC LIMIT ?2");
      // The limit is parameter 2 here but parameter 1 in the other branch, which has no job
      // filter; the bind order has to follow the text.
      st.bind_all(*job_id, lim);
    } else {
      st = c.prepare(
          "SELECT id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, output, error "
          "FROM job_runs ORDER BY started_at DESC LIMIT ?1");
      st.bind_all(lim);
    }
    while (st.step()) out.push_back(run_from_row(st));
    return out;
  });
}

// The subquery picks the newest runs to keep, and running ones take up places in it. With keep = 2
// and runs started at 10, 20, 30 and 40, of which 40 is still running, 40 and 30 stay while 20 and
// 10 go. A running run older than those is spared by the status test. With keep = 0 the subquery
// is empty and all runs that are not running are deleted.
void Store::prune_runs(std::string_view job_id, uint32_t keep) const {
  with([&](sql::Connection& c) {
    c.prepare(
         "DELETE FROM job_runs WHERE job_id = ?1 AND status != 'running' AND id NOT IN "
         "(SELECT id FROM job_runs WHERE job_id = ?1 ORDER BY started_at DESC LIMIT ?2)")
        .bind_all(job_id, keep)
        .run();
  });
}

// Matches on status alone, so it belongs before the daemon starts runs of its own: a run that is
// really in progress would be marked failed too.
uint64_t Store::fail_orphaned_runs() const {
  return with([&](sql::Connection& c) {
    c.prepare(
         "UPDATE job_runs SET status = 'failed', finished_at = ?1, error = 'daemon restarted during the run' "
         "WHERE status = 'running'")
        .bind_all(now_ms())
        .run();
    // The count belongs to the statement just run, so it must be read before another one changes
    // rows on this connection.
    return static_cast<uint64_t>(c.changes());
  });
}

}  // namespace tarnwell::store
