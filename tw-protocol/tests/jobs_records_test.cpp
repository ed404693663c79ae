// The JSON forms of the scheduled-job records.
#include <gtest/gtest.h>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/jobs.hpp"

using namespace tw_protocol::rpc::jobs;

namespace {

// Gives the message of the failed read. A text that reads without error yields "no error", which
// begins none of the expected messages, so a wrongly accepted text fails its case.
std::string read_error(std::string_view text) {
  try {
    spec_from_json_text(text);
  } catch (const tw::Error& e) {
    return e.message();
  }
  return "no error";
}

const std::string kShell = R"("action":{"type":"shell","command":"c"})";
// Left without its closing brace so that a case can append further members before adding "}". It
// is built from kShell, which must therefore stay defined above it: globals in one source file are
// initialized in order of definition.
const std::string kBase = R"({"name":"n","enabled":true,"schedule":{"type":"manual"},)" + kShell;

}  // namespace

TEST(JobRecords, MinimalSpecTakesDefaultsAndWritesEveryKey) {
  JobSpec s = spec_from_json_text(kBase + "}");
  EXPECT_EQ(s.timeout_secs, std::nullopt);
  EXPECT_EQ(s.missed, MissedRunPolicy::skip);
  EXPECT_EQ(s.notify, NotifyPolicy::on_failure);
  EXPECT_FALSE(s.priority);
  // Writing is fuller than reading: the command had no "cwd" and the spec no "timeout_secs", yet
  // both come back as null, along with the defaults checked above.
  EXPECT_EQ(to_json_text(s),
            R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"c",)"
            R"("cwd":null},"timeout_secs":null,"missed":"skip","notify":"on_failure","priority":false})");
}

TEST(JobRecords, ReadErrors) {
  // The cases cover a missing required field, names outside an enumeration (matched with case, so
  // "Skip" is refused), a repeated key (kBase already holds "name") and the array form. An
  // enumeration may also be a map, but only with one key whose value is null: {"skip":1} and a map
  // of two keys fail alike. An array of 4 values is too short and one of 9 is too long for the 8
  // fields.
  struct Case {
    std::string text;
    std::string want_prefix;  // the message before any position
  } cases[] = {
      {R"({"name":"n","schedule":{"type":"manual"},)" + kShell + "}", "missing field `enabled`"},
      {kBase + R"(,"notify":"sometimes"})",
       "unknown variant `sometimes`, expected one of `never`, `on_failure`, `always`"},
      {kBase + R"(,"missed":"Skip"})", "unknown variant `Skip`, expected `skip` or `run_once`"},
      {kBase + R"(,"missed":{"skip":1}})", "invalid value: map, expected map with a single key"},
      {kBase + R"(,"missed":{"skip":null,"run_once":null}})", "invalid value: map, expected map with a single key"},
      {kBase + R"(,"name":"again"})", "duplicate field `name`"},
      {R"(["n",true,{"type":"manual"},{"type":"shell","command":"c"}])",
       "invalid length 4, expected struct JobSpec with 8 elements"},
      {R"(["n",true,{"type":"manual"},{"type":"shell","command":"c"},null,"skip","never",false,1])",
       "invalid length 9, expected fewer elements in array"},
      {R"({"name":"n","enabled":true,"schedule":{"type":"weekly"},)" + kShell + "}",
       "unknown variant `weekly`, expected one of `manual`, `cron`, `once`"},
  };
  for (const Case& c : cases) {
    std::string got = read_error(c.text);
    // Only the beginning is compared because the text reader may append a line and column. substr
    // from 0 also copes with a message shorter than the prefix, which then simply differs.
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.text << "\n  got: " << got;
  }
}

TEST(JobRecords, AcceptedForms) {
  // In the array form the values stand in field order, with the fifth being the timeout. After it
  // the array may stop: [..., null] leaves missed, notify and priority at their defaults, while
  // [..., 5, "run_once", "never", true] sets them all.
  struct Case {
    std::string text;
    MissedRunPolicy missed;
    NotifyPolicy notify;
    std::optional<uint64_t> timeout;
  } cases[] = {
      {kBase + R"(,"missed":{"run_once":null},"notify":"always","timeout_secs":30})", MissedRunPolicy::run_once,
       NotifyPolicy::always, 30},
      {R"(["n",true,{"type":"manual"},{"type":"shell","command":"c"},null])", MissedRunPolicy::skip,
       NotifyPolicy::on_failure, std::nullopt},
      {R"(["n",true,{"type":"manual"},{"type":"shell","command":"c"},5,"run_once","never",true])",
       MissedRunPolicy::run_once, NotifyPolicy::never, 5},
      {kBase + R"(,"unknown":{"deep":[1,2,3]}})", MissedRunPolicy::skip, NotifyPolicy::on_failure, std::nullopt},
  };
  for (const Case& c : cases) {
    JobSpec s = spec_from_json_text(c.text);
    EXPECT_EQ(s.missed, c.missed) << c.text;
    EXPECT_EQ(s.notify, c.notify) << c.text;
    EXPECT_EQ(s.timeout_secs, c.timeout) << c.text;
    // Whatever form was read, the object written from it must read back as an equal spec, so
    // defaults filled in while reading survive being written out.
    EXPECT_EQ(spec_from_json_text(to_json_text(s)), s);
  }
}

TEST(JobRecords, CronWritesTypeFirstAndRunStatusParse) {
  // The schedule's keys arrive in the reverse of the order expected below, with "type" last. The
  // reader therefore has to find the tag before it can interpret the others, and the writer uses
  // its own order.
  JobSpec s = spec_from_json_text(
      R"({"schedule":{"timezone":"UTC","expr":"* * * * *","type":"cron"},"name":"n","enabled":false,)" + kShell +
      "}");
  std::string text = to_json_text(s);
  EXPECT_NE(text.find(R"("schedule":{"type":"cron","expr":"* * * * *","timezone":"UTC"})"), std::string::npos);
  EXPECT_EQ(parse_run_status("canceled"), RunStatus::canceled);
  // Run statuses are matched exactly: the spelling with two l's, the empty text and a capital
  // letter give nullopt and do not throw.
  EXPECT_EQ(parse_run_status("cancelled"), std::nullopt);
  EXPECT_EQ(parse_run_status(""), std::nullopt);
  EXPECT_EQ(parse_run_status("Running"), std::nullopt);
}

TEST(JobRecords, JobThatNeverRanWritesNulls) {
  Job j;
  j.id = "0190d0e4-0000-7000-8000-000000000000";
  j.spec = spec_from_json_text(kBase + "}");
  j.created_at = 1;
  j.updated_at = 2;
  std::string text = to_json_text(j);
  // The closing brace belongs to the searched text, so this also pins the two null fields as the
  // last ones of the job.
  EXPECT_NE(text.find(R"("next_run_at":null,"last_run":null})"), std::string::npos) << text;
  // With just the two ids set, the remaining values show the record's own defaults: a manual
  // trigger, running status, start time 0 and null for what is known only later.
  JobRun r;
  r.id = "r";
  r.job_id = "j";
  EXPECT_EQ(to_json_text(r),
            R"({"id":"r","job_id":"j","trigger":"manual","status":"running","started_at":0,"finished_at":null,)"
            R"("agent_id":null,"exit_code":null,"output":null,"error":null})");
}

// Every edge case of the records in one table: the text and the already
// parsed value readers agree, and what reads is written back as given.
TEST(JobRecords, EdgeCaseTable) {
  // Holds the two required members without braces or a leading comma, so a case can put it between
  // other members.
  const std::string manual_shell = R"("schedule":{"type":"manual"},"action":{"type":"shell","command":"c"})";
  const std::string defaults_written =
      R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"c",)"
      R"("cwd":null},"timeout_secs":null,"missed":"skip","notify":"on_failure","priority":false})";
  struct Case {
    std::string text;
    std::string want;  // the compact text written back, or "error: " + the message's beginning
  } cases[] = {
      // Only the required fields: the defaults, every key written, in order.
      {R"({"name":"n","enabled":true,)" + manual_shell + "}", defaults_written},
      // No `timeout_secs` reads; no `enabled` does not.
      {R"({"name":"n",)" + manual_shell + "}", "error: missing field `enabled`"},
      {R"({"name":"n","enabled":true,)" + manual_shell + R"(,"notify":"weekly"})",
       "error: unknown variant `weekly`, expected one of `never`, `on_failure`, `always`"},
      {R"({"name":"n","enabled":true,)" + manual_shell + R"(,"missed":"Run_once"})",
       "error: unknown variant `Run_once`, expected `skip` or `run_once`"},
      {R"({"name":"n","enabled":true,)" + manual_shell + R"(,"missed":{"run_once":null}})",
       R"({"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"c",)"
       R"("cwd":null},"timeout_secs":null,"missed":"run_once","notify":"on_failure","priority":false})"},
      {R"({"name":"n","enabled":true,)" + manual_shell + R"(,"missed":{"run_once":true}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"name":"n","enabled":"yes",)" + manual_shell + "}", "error: invalid type: string \"yes\", expected a boolean"},
      // The array form: four values are too few, a fifth null takes the defaults.
      {R"(["n",true,{"type":"manual"},{"type":"shell","command":"c"}])",
       "error: invalid length 4, expected struct JobSpec with 8 elements"},
      {R"(["n",true,{"type":"manual"},{"type":"shell","command":"c"},null])", defaults_written},
      // A key that is no field is ignored and not written back.
      {R"({"name":"n","enabled":true,)" + manual_shell + R"(,"colour":"red"})", defaults_written},
      // A cron schedule: "type" first, then `expr`, then `timezone`, whatever the order read.
      {R"({"name":"n","enabled":false,"schedule":{"timezone":"UTC","expr":"0 9 * * *","type":"cron"},)"
       R"("action":{"type":"shell","command":"c","cwd":"/tmp"},"timeout_secs":60,"priority":true})",
       R"({"name":"n","enabled":false,"schedule":{"type":"cron","expr":"0 9 * * *","timezone":"UTC"},)"
       R"("action":{"type":"shell","command":"c","cwd":"/tmp"},"timeout_secs":60,"missed":"skip",)"
       R"("notify":"on_failure","priority":true})"},
  };
  // Each text goes through both readers, and the outcome is reduced to one string, either the
  // rewritten JSON or the error, so that one expected value serves both.
  for (const Case& c : cases) {
    std::string from_text, from_value;
    try {
      from_text = to_json_text(spec_from_json_text(c.text));
    } catch (const tw::Error& e) {
      from_text = "error: " + e.message();
    }
    try {
      // The tree is built first, so keys reach this reader sorted and not in the order of the
      // text. A syntax error here would throw nlohmann's own exception, which the catch below does
      // not take: table texts must be valid JSON, even those expected to fail.
      from_value = to_json_text(spec_from_json(nlohmann::json::parse(c.text)));
    } catch (const tw::Error& e) {
      from_value = "error: " + e.message();
    }
    // An error is matched by its beginning, since this reader can add a position that the table
    // leaves out.
    EXPECT_EQ(from_text.substr(0, c.want.size()), c.want) << c.text << "\n  got: " << from_text;
    // A successful result carries no position and must match to the last character; the prefix
    // check alone would let extra trailing text pass.
    if (!c.want.starts_with("error: ")) {
      EXPECT_EQ(from_text, c.want) << c.text;
    }
    EXPECT_EQ(from_value.substr(0, c.want.size()), c.want) << c.text << "\n  value reader: " << from_value;
  }

  // Status texts: exactly the five written forms.
  for (RunStatus s : {RunStatus::running, RunStatus::succeeded, RunStatus::failed, RunStatus::canceled,
                      RunStatus::skipped})
    EXPECT_EQ(parse_run_status(to_string(s)), s);
  // Near misses must not be accepted: parsing neither trims spaces nor folds case, and an empty
  // text is no status.
  for (const char* text : {"cancelled", "Canceled", "", " running"}) EXPECT_EQ(parse_run_status(text), std::nullopt);

  // A disabled job that never ran: both optional fields written as null.
  Job j;
  j.id = "0190d0e4-0000-7000-8000-000000000000";
  j.spec = spec_from_json_text(R"({"name":"n","enabled":false,)" + manual_shell + "}");
  const std::string text = to_json_text(j);
  // Times that were not set are written as 0, but the next run and the last run as null, so a
  // reader can tell "none" from a time.
  EXPECT_TRUE(text.ends_with(R"("created_at":0,"updated_at":0,"next_run_at":null,"last_run":null})")) << text;
}
