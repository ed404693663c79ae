/*
 * Maps scheduled jobs, their runs and their enumerations to and from JSON. Constant tables name
 * the fields and variants, and the read_json and write_json overloads hand the work to them.
 * Schedules, actions and job specs are also accepted as arrays: their read_json peeks at the next
 * token and sends an array to a hand-written reader that takes the fields by position, while
 * writing goes through the tables alone. The positional readers repeat the field order of the
 * tables, so a field added or moved in one place must be changed in the other too.
 */
#include "tw-protocol/src/jobs.hpp"

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::rpc::jobs {

namespace json = tw_protocol::json;

namespace {

const json::Enum<MissedRunPolicy> kMissed{"MissedRunPolicy", {"skip", "run_once"}};
const json::Enum<NotifyPolicy> kNotify{"NotifyPolicy", {"never", "on_failure", "always"}};
const json::Enum<RunTrigger> kTrigger{"RunTrigger", {"manual", "schedule", "catch_up"}};
const json::Enum<RunStatus> kStatus{"RunStatus", {"running", "succeeded", "failed", "canceled", "skipped"}};

// A unit enumeration: its name, or an object whose one key names it and
// holds null.
template <class E>
E read_unit(json::Reader& r, const json::Enum<E>& def, size_t count) {
  std::string name;
  json::Token t = r.peek();
  if (t == json::Token::String) {
    name = r.read_string("variant identifier");
  } else if (t == json::Token::Object) {
    r.begin_object("variant identifier");
    std::string_view key;
    // Becomes true only when the first key holds null and no second key follows: {"skip":null} is
    // accepted, while {}, {"skip":1} and {"skip":null,"x":null} all fail below.
    bool single = false;
    if (r.next_key(key)) {
      // Copied before the reader moves on, because the second next_key call reuses key.
      name = std::string(key);
      if (r.peek() == json::Token::Null) {
        r.read_null();
        single = !r.next_key(key);
      }
    }
    if (!single) r.fail("invalid value: map, expected map with a single key");
  } else {
    r.fail_invalid_type("variant identifier");
  }
  if (auto e = def.parse(name)) return *e;
  // The count picks the wording of the error: two names are joined with "or", more are given as a
  // list. It has to match the number of names in def.
  if (count == 2) {
    r.fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, def.name_of(0), def.name_of(1)));
  }
  // No return follows, so this function relies on fail not coming back to its caller.
  r.fail(json::unknown_variant(name, def.expected_list(), count));
}

const json::Record<ScheduleManual> kManual{"ScheduleManual", {}};
const json::Record<ScheduleCron> kCron{"ScheduleCron",
                                       {
                                           json::required<&ScheduleCron::expr>("expr"),
                                           json::required<&ScheduleCron::timezone>("timezone"),
                                       }};
const json::Record<ScheduleOnce> kOnce{"ScheduleOnce", {json::required<&ScheduleOnce::at>("at")}};
// The tag under "type" selects the record. The records are held by address, so they must live as
// long as the union, as these namespace-scope constants do.
const json::Union<Schedule> kSchedule{"Schedule", "type", {{"manual", &kManual}, {"cron", &kCron}, {"once", &kOnce}}};

const json::Record<ActionAgent> kAgent{
    "ActionAgent",
    {
        json::required<&ActionAgent::spec>("spec"),
        json::required<&ActionAgent::prompt>("prompt"),
    }};
const json::Record<ActionShell> kShell{"ActionShell",
                                       {
                                           json::required<&ActionShell::command>("command"),
                                           json::nullable<&ActionShell::cwd>("cwd"),
                                       }};
const json::Union<JobAction> kAction{"JobAction", "type", {{"agent", &kAgent}, {"shell", &kShell}}};

// read_spec_array reads these eight fields by position in this same order.
const json::Record<JobSpec> kSpec{"JobSpec",
                                  {
                                      json::required<&JobSpec::name>("name"),
                                      json::required<&JobSpec::enabled>("enabled"),
                                      json::required<&JobSpec::schedule>("schedule"),
                                      json::required<&JobSpec::action>("action"),
                                      json::nullable<&JobSpec::timeout_secs>("timeout_secs"),
                                      json::defaulted<&JobSpec::missed>("missed"),
                                      json::defaulted<&JobSpec::notify>("notify"),
                                      json::defaulted<&JobSpec::priority>("priority"),
                                  }};

const json::Record<JobRun> kRun{"JobRun",
                                {
                                    json::required<&JobRun::id>("id"),
                                    json::required<&JobRun::job_id>("job_id"),
                                    json::required<&JobRun::trigger>("trigger"),
                                    json::required<&JobRun::status>("status"),
                                    json::required<&JobRun::started_at>("started_at"),
                                    json::nullable<&JobRun::finished_at>("finished_at"),
                                    json::nullable<&JobRun::agent_id>("agent_id"),
                                    json::nullable<&JobRun::exit_code>("exit_code"),
                                    json::nullable<&JobRun::output>("output"),
                                    json::nullable<&JobRun::error>("error"),
                                }};

const json::Record<Job> kJob{"Job",
                             {
                                 json::required<&Job::id>("id"),
                                 json::required<&Job::spec>("spec"),
                                 json::required<&Job::created_at>("created_at"),
                                 json::required<&Job::updated_at>("updated_at"),
                                 json::nullable<&Job::next_run_at>("next_run_at"),
                                 json::nullable<&Job::last_run>("last_run"),
                             }};

constexpr std::string_view kSpecExpected = "struct JobSpec";

// The array form of a schedule or an action: the tag, then the variant's
// fields in order, every position required and no more.
struct TaggedArray {
  json::Reader& r;
  std::string_view variant;  // for the length messages: "struct ScheduleCron"
  size_t want = 1;           // the tag and the variant's fields
  // Starts at 1 because open_tagged has already consumed the tag.
  size_t read = 1;
  void next() {
    if (!r.next_element())
      r.fail(fmt::format("invalid length {}, expected {} with {} elements", read, variant, want));
    ++read;
  }
  // Must be called after the last field, even for a variant without fields, since it reads on
  // until the array reports its end. Surplus elements are skipped but counted so that the error
  // gives the full length: ["manual",1,2] fails with "invalid length 3".
  void end() {
    size_t n = read;
    while (r.next_element()) {
      r.skip_value(true);
      ++n;
    }
    if (n > read) r.fail(fmt::format("invalid length {}, expected fewer elements in array", n));
  }
};

// Opens the array and reads its tag.
std::string open_tagged(json::Reader& r, std::string_view expected) {
  r.begin_array(expected);
  if (!r.next_element()) r.fail("missing field `type`");
  if (r.peek() != json::Token::String) r.fail_invalid_type("variant identifier");
  // Returned as a string of its own, so the tag does not depend on the reader's view while the
  // fields are read.
  return std::string(r.read_string_view("variant identifier"));
}

// Each variant is read into a local and assigned to v only after end() has accepted the length, so
// a failed read leaves v as it was. The number given to TaggedArray is one more than the variant's
// field count, for the tag.
void read_schedule_array(json::Reader& r, Schedule& v) {
  const std::string tag = open_tagged(r, "internally tagged enum Schedule");
  if (tag == "manual") {
    TaggedArray a{r, "struct ScheduleManual", 1};
    a.end();
    v = ScheduleManual{};
  } else if (tag == "cron") {
    TaggedArray a{r, "struct ScheduleCron", 3};
    ScheduleCron c;
    a.next();
    json::read_json(r, c.expr);
    a.next();
    json::read_json(r, c.timezone);
    a.end();
    v = std::move(c);
  } else if (tag == "once") {
    TaggedArray a{r, "struct ScheduleOnce", 2};
    ScheduleOnce o;
    a.next();
    json::read_json(r, o.at);
    a.end();
    v = o;
  } else {
    r.fail(json::unknown_variant(tag, "`manual`, `cron`, `once`", 3));
  }
}

// Follows the same steps as read_schedule_array: tag, fields in order, end(), and only then the
// assignment to v. The cwd position must be present in a shell action.
void read_action_array(json::Reader& r, JobAction& v) {
  const std::string tag = open_tagged(r, "internally tagged enum JobAction");
  if (tag == "agent") {
    TaggedArray a{r, "struct ActionAgent", 3};
    ActionAgent agent;
    a.next();
    read_json(r, agent.spec);
    a.next();
    json::read_json(r, agent.prompt);
    a.end();
    v = std::move(agent);
  } else if (tag == "shell") {
    TaggedArray a{r, "struct ActionShell", 3};
    ActionShell shell;
    a.next();
    json::read_json(r, shell.command);
    a.next();
    json::read_json(r, shell.cwd);
    a.end();
    v = std::move(shell);
  } else {
    r.fail(fmt::format("unknown variant `{}`, expected `agent` or `shell`", tag));
  }
}

// Takes a spec without a tag, its first five positions required and the last three optional from
// the end. Fields are read straight into v, so an optional one that is absent keeps the value v
// came in with.
void read_spec_array(json::Reader& r, JobSpec& v) {
  r.begin_array(kSpecExpected);
  size_t n = 0;
  // Opens the next element and counts it. A required one that is missing fails with the count so
  // far: ["a",true] gives "invalid length 2, expected struct JobSpec with 8 elements", although
  // five are enough to pass.
  auto next = [&](bool required) {
    if (r.next_element()) {
      ++n;
      return true;
    }
    if (required) r.fail(fmt::format("invalid length {}, expected {} with 8 elements", n, kSpecExpected));
    return false;
  };
  next(true);
  read_json(r, v.name);
  next(true);
  json::read_json(r, v.enabled);
  next(true);
  read_json(r, v.schedule);
  next(true);
  read_json(r, v.action);
  next(true);
  json::read_json(r, v.timeout_secs);
  // Positions cannot be skipped: to give notify, an array must give missed before it. Returning
  // here is complete, as the array has just reported its end.
  if (!next(false)) return;
  read_json(r, v.missed);
  if (!next(false)) return;
  read_json(r, v.notify);
  if (!next(false)) return;
  json::read_json(r, v.priority);
  // The first surplus element is already open at this point, hence the do-while. With ten elements
  // n is 8 here and 10 after the loop, which is the length reported.
  if (r.next_element()) {
    do {
      r.skip_value();
      ++n;
    } while (r.next_element());
    r.fail(fmt::format("invalid length {}, expected fewer elements in array", n));
  }
}

}  // namespace

void read_json(json::Reader& r, MissedRunPolicy& v) { v = read_unit(r, kMissed, 2); }
void write_json(json::Writer& w, MissedRunPolicy v) { kMissed.write(w, v); }
void read_json(json::Reader& r, NotifyPolicy& v) { v = read_unit(r, kNotify, 3); }
void write_json(json::Writer& w, NotifyPolicy v) { kNotify.write(w, v); }
TW_JSON_ENUM(RunTrigger, kTrigger)
TW_JSON_ENUM(RunStatus, kStatus)
void read_json(json::Reader& r, Schedule& v) {
  // Peeking leaves the token in place, so whichever reader is chosen still opens the value itself.
  if (r.peek() == json::Token::Array) return read_schedule_array(r, v);
  kSchedule.read(r, v);
}
void write_json(json::Writer& w, const Schedule& v) { kSchedule.write(w, v); }
void read_json(json::Reader& r, JobAction& v) {
  if (r.peek() == json::Token::Array) return read_action_array(r, v);
  kAction.read(r, v);
}
void write_json(json::Writer& w, const JobAction& v) { kAction.write(w, v); }
void read_json(json::Reader& r, JobSpec& v) {
  if (r.peek() == json::Token::Array) return read_spec_array(r, v);
  kSpec.read(r, v);
}
void write_json(json::Writer& w, const JobSpec& v) { kSpec.write(w, v); }
TW_JSON_RECORD(JobRun, kRun)
TW_JSON_RECORD(Job, kJob)

std::string_view to_string(MissedRunPolicy v) { return kMissed.name(v); }
std::string_view to_string(NotifyPolicy v) { return kNotify.name(v); }
std::string_view to_string(RunTrigger v) { return kTrigger.name(v); }
std::string_view to_string(RunStatus v) { return kStatus.name(v); }

// Hands back the optional from the table, so a name it does not know is left to the caller instead
// of failing a reader.
std::optional<RunStatus> parse_run_status(std::string_view text) { return kStatus.parse(text); }

std::string to_json_text(const JobSpec& spec) { return json::write_text(spec); }
std::string to_json_text(const JobRun& run) { return json::write_text(run); }
std::string to_json_text(const Job& job) { return json::write_text(job); }

JobSpec spec_from_json_text(std::string_view text) { return json::read_text<JobSpec>(text); }
// Starts from a value nlohmann has already parsed, where the function above starts from raw text.
JobSpec spec_from_json(const nlohmann::json& value) { return json::read_value<JobSpec>(value); }

}  // namespace tw_protocol::rpc::jobs
