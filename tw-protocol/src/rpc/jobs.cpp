#include "tw-protocol/src/rpc/jobs.hpp"

#include <array>

#include "tw-protocol/src/base/error.hpp"

namespace tw_protocol::rpc::jobs {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::array<std::string_view, 2> kMissed = {"skip", "run_once"};
constexpr std::array<std::string_view, 3> kNotify = {"never", "on_failure", "always"};
constexpr std::array<std::string_view, 3> kTrigger = {"manual", "schedule", "catch_up"};
constexpr std::array<std::string_view, 5> kStatus = {"running", "succeeded", "failed", "canceled", "skipped"};

std::string_view kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

template <size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
  if (N == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

// A unit enumeration: its string, or an object with one key naming it and a null value.
template <size_t N>
size_t read_unit_enum(const json& v, const std::array<std::string_view, N>& names) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = v.begin().key();
  } else if (v.is_object()) {
    throw tw::Error("invalid value: map, expected map with a single key");
  } else {
    throw tw::errorf("invalid type: {}, expected variant identifier", kind_of(v));
  }
  for (size_t i = 0; i < N; ++i)
    if (names[i] == text) return i;
  throw tw::errorf("unknown variant `{}`, {}", text, expected_list(names));
}

const json& required(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw tw::errorf("missing field `{}`", key);
  return *it;
}

std::string read_string(const json& v) {
  if (!v.is_string()) throw tw::errorf("invalid type: {}, expected a string", kind_of(v));
  return v.get<std::string>();
}

std::optional<std::string> read_opt_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return read_string(*it);
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) throw tw::errorf("invalid type: {}, expected a boolean", kind_of(v));
  return v.get<bool>();
}

int64_t read_i64(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw tw::errorf("invalid value: integer `{}`, expected i64", v.get<uint64_t>());
    return v.get<int64_t>();
  }
  throw tw::errorf("invalid type: {}, expected i64", kind_of(v));
}

std::optional<uint64_t> read_opt_u64(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer())
    throw tw::errorf("invalid value: integer `{}`, expected u64", v.get<int64_t>());
  throw tw::errorf("invalid type: {}, expected u64", kind_of(v));
}

Schedule read_schedule(const json& v) {
  if (!v.is_object()) throw tw::errorf("invalid type: {}, expected internally tagged enum Schedule", kind_of(v));
  auto t = v.find("type");
  if (t == v.end()) throw tw::Error("missing field `type`");
  std::string tag = read_string(*t);
  if (tag == "manual") return ScheduleManual{};
  if (tag == "cron") return ScheduleCron{read_string(required(v, "expr")), read_string(required(v, "timezone"))};
  if (tag == "once") return ScheduleOnce{read_i64(required(v, "at"))};
  throw tw::errorf("unknown variant `{}`, expected one of `manual`, `cron`, `once`", tag);
}

JobAction read_action(const json& v) {
  if (!v.is_object()) throw tw::errorf("invalid type: {}, expected internally tagged enum JobAction", kind_of(v));
  auto t = v.find("type");
  if (t == v.end()) throw tw::Error("missing field `type`");
  std::string tag = read_string(*t);
  if (tag == "agent") {
    const json& spec = required(v, "spec");
    if (!spec.is_object()) throw tw::errorf("invalid type: {}, expected struct AgentSpec", kind_of(spec));
    return ActionAgent{spec, read_string(required(v, "prompt"))};
  }
  if (tag == "shell") return ActionShell{read_string(required(v, "command")), read_opt_string(v, "cwd")};
  throw tw::errorf("unknown variant `{}`, expected `agent` or `shell`", tag);
}

ojson schedule_json(const Schedule& s) {
  ojson o = ojson::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ScheduleManual>) {
          o["type"] = "manual";
        } else if constexpr (std::is_same_v<T, ScheduleCron>) {
          o["type"] = "cron";
          o["expr"] = v.expr;
          o["timezone"] = v.timezone;
        } else {
          o["type"] = "once";
          o["at"] = v.at;
        }
      },
      s);
  return o;
}

ojson action_json(const JobAction& a) {
  ojson o = ojson::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ActionAgent>) {
          o["type"] = "agent";
          o["spec"] = ojson::parse(v.spec.dump());
          o["prompt"] = v.prompt;
        } else {
          o["type"] = "shell";
          o["command"] = v.command;
          o["cwd"] = v.cwd ? ojson(*v.cwd) : ojson(nullptr);
        }
      },
      a);
  return o;
}

template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

ojson spec_json(const JobSpec& s) {
  ojson o = ojson::object();
  o["name"] = s.name;
  o["enabled"] = s.enabled;
  o["schedule"] = schedule_json(s.schedule);
  o["action"] = action_json(s.action);
  o["timeout_secs"] = opt(s.timeout_secs);
  o["missed"] = to_string(s.missed);
  o["notify"] = to_string(s.notify);
  o["priority"] = s.priority;
  return o;
}

ojson run_json(const JobRun& r) {
  ojson o = ojson::object();
  o["id"] = r.id;
  o["job_id"] = r.job_id;
  o["trigger"] = to_string(r.trigger);
  o["status"] = to_string(r.status);
  o["started_at"] = r.started_at;
  o["finished_at"] = opt(r.finished_at);
  o["agent_id"] = opt(r.agent_id);
  o["exit_code"] = opt(r.exit_code);
  o["output"] = opt(r.output);
  o["error"] = opt(r.error);
  return o;
}

std::string dump(const ojson& o) { return o.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string_view to_string(MissedRunPolicy v) { return kMissed[static_cast<size_t>(v)]; }
std::string_view to_string(NotifyPolicy v) { return kNotify[static_cast<size_t>(v)]; }
std::string_view to_string(RunTrigger v) { return kTrigger[static_cast<size_t>(v)]; }
std::string_view to_string(RunStatus v) { return kStatus[static_cast<size_t>(v)]; }

std::optional<RunStatus> parse_run_status(std::string_view text) {
  for (size_t i = 0; i < kStatus.size(); ++i)
    if (kStatus[i] == text) return static_cast<RunStatus>(i);
  return std::nullopt;
}

std::string to_json_text(const JobSpec& spec) { return dump(spec_json(spec)); }
std::string to_json_text(const JobRun& run) { return dump(run_json(run)); }

std::string to_json_text(const Job& job) {
  ojson o = ojson::object();
  o["id"] = job.id;
  o["spec"] = spec_json(job.spec);
  o["created_at"] = job.created_at;
  o["updated_at"] = job.updated_at;
  o["next_run_at"] = opt(job.next_run_at);
  o["last_run"] = job.last_run ? run_json(*job.last_run) : ojson(nullptr);
  return dump(o);
}

JobSpec spec_from_json(const json& v) {
  JobSpec s;
  if (v.is_array()) {
    if (v.size() < 5 || v.size() > 8)
      throw tw::errorf("invalid length {}, expected struct JobSpec with 8 elements", v.size());
    s.name = read_string(v[0]);
    s.enabled = read_bool(v[1]);
    s.schedule = read_schedule(v[2]);
    s.action = read_action(v[3]);
    s.timeout_secs = read_opt_u64(v[4]);
    if (v.size() > 5) s.missed = static_cast<MissedRunPolicy>(read_unit_enum(v[5], kMissed));
    if (v.size() > 6) s.notify = static_cast<NotifyPolicy>(read_unit_enum(v[6], kNotify));
    if (v.size() > 7) s.priority = read_bool(v[7]);
    return s;
  }
  if (!v.is_object()) throw tw::errorf("invalid type: {}, expected struct JobSpec", kind_of(v));
  s.name = read_string(required(v, "name"));
  s.enabled = read_bool(required(v, "enabled"));
  s.schedule = read_schedule(required(v, "schedule"));
  s.action = read_action(required(v, "action"));
  if (auto it = v.find("timeout_secs"); it != v.end()) s.timeout_secs = read_opt_u64(*it);
  if (auto it = v.find("missed"); it != v.end()) s.missed = static_cast<MissedRunPolicy>(read_unit_enum(*it, kMissed));
  if (auto it = v.find("notify"); it != v.end()) s.notify = static_cast<NotifyPolicy>(read_unit_enum(*it, kNotify));
  if (auto it = v.find("priority"); it != v.end()) s.priority = read_bool(*it);
  return s;
}

JobSpec spec_from_json_text(std::string_view text) {
  json v;
  try {
    v = json::parse(text);
  } catch (const json::exception& e) {
    throw tw::Error(e.what());
  }
  return spec_from_json(v);
}

}  // namespace tw_protocol::rpc::jobs
