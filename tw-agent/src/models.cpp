/*
 * Learns which models an agent program offers and checks a selection against such a list.
 * probe_models starts the Claude or Codex program, exchanges JSON lines with it until the model
 * list arrives, and has the matching reader turn that answer into ModelInfo values. The readers
 * skip malformed entries instead of failing the whole list. The probes fill a vector owned by
 * probe_models, which puts one time limit around the entire exchange.
 */
#include "tw-agent/src/models.hpp"

#include <boost/asio/this_coro.hpp>

#include "tw-protocol/src/base/error.hpp"

namespace tw_agent {

namespace json = tw_protocol::json;
using json::Value;

void validate_selection(const std::vector<ModelInfo>& models, const std::optional<std::string>& model,
                        const std::optional<std::string>& effort) {
  std::vector<SelectionEntry> entries;
  entries.reserve(models.size());
  for (const auto& m : models) {
    SelectionEntry e{m.id, m.efforts, m.is_default};
    // Appending the default effort lets it pass even when the program does not list it: efforts
    // "low" and "high" with default "medium" are checked as all three.
    if (m.default_effort) e.efforts.push_back(*m.default_effort);
    entries.push_back(std::move(e));
  }
  validate_selection_entries(entries, model, effort);
}

// An entry without a string "value" is dropped, because that is the id a selection is matched by.
// A missing label falls back to the id, and efforts that are not strings are left out.
std::vector<ModelInfo> claude_model_entries(const Value& entries) {
  std::vector<ModelInfo> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto v = e.find("value");
    if (v == e.end() || !v->is_string()) continue;
    ModelInfo m;
    m.id = v->get<std::string>();
    auto label = e.find("displayName");
    m.label = (label != e.end() && label->is_string()) ? label->get<std::string>() : m.id;
    if (auto ef = e.find("supportedEffortLevels"); ef != e.end() && ef->is_array())
      for (const auto& x : *ef)
        if (x.is_string()) m.efforts.push_back(x.get<std::string>());
    // The default is recognised by its id alone; default_effort stays unset for these entries.
    m.is_default = m.id == "default";
    out.push_back(std::move(m));
  }
  return out;
}

// Anything but an object with a "data" array gives an empty list. An entry
// {"model":"m1","supportedReasoningEfforts":[{"reasoningEffort":"low"}]} becomes id and label "m1"
// with the one effort "low".
std::vector<ModelInfo> codex_model_list(const Value& result) {
  std::vector<ModelInfo> out;
  if (!result.is_object()) return out;
  auto data = result.find("data");
  if (data == result.end() || !data->is_array()) return out;
  auto str = [](const Value& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    // Only a boolean true hides an entry; a "hidden" of another type is ignored.
    if (auto h = e.find("hidden"); h != e.end() && h->is_boolean() && h->get<bool>()) continue;
    // "model" takes precedence over "id"; an entry with neither as a string is skipped.
    auto id = str(e, "model");
    if (!id) id = str(e, "id");
    if (!id) continue;
    ModelInfo m;
    m.id = *id;
    m.label = str(e, "displayName").value_or(m.id);
    if (auto ef = e.find("supportedReasoningEfforts"); ef != e.end() && ef->is_array())
      for (const auto& x : *ef)
        if (x.is_object())
          if (auto r = str(x, "reasoningEffort")) m.efforts.push_back(*r);
    m.default_effort = str(e, "defaultReasoningEffort");
    if (auto d = e.find("isDefault"); d != e.end() && d->is_boolean()) m.is_default = d->get<bool>();
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// The strict reader keeps a program's deep or broken line from costing more
// than a skipped line.
std::optional<Value> object_line(const std::string& line) {
  Value v;
  try {
    v = json::parse(line);
  } catch (const json::ReadError&) {
    // Callers treat this like any other line they do not want and read on.
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  return v;
}

// The id of an answer line: a non-negative integer "id" and no "method".
std::optional<uint64_t> answer_id(const Value& v) {
  // A request coming from the program can carry an id of its own, even 1 or 2; its "method" keeps
  // it from being taken for an answer.
  if (v.contains("method")) return std::nullopt;
  auto it = v.find("id");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // Covers a value stored as signed; the sign test comes before the cast so that a negative id
  // cannot wrap into a large positive one.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// Sends one initialize request and reads until the first control_response, skipping other lines.
// The list goes out through a reference because within reports only whether the probe finished.
Task<void> probe_claude(const fs::path& program, const fs::path& cwd, const EnvMap& env,
                        std::vector<ModelInfo>& out) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto sp = ChildProc::spawn(ex, program,
                             {"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                              "--permission-prompt-tool", "stdio", "--no-session-persistence"},
                             cwd, env);
  co_await sp.proc->write_line(
      R"({"request":{"hooks":null,"subtype":"initialize"},"request_id":"probe","type":"control_request"})");
  while (auto line = co_await sp.out.next()) {
    auto v = object_line(*line);
    if (!v) continue;
    auto t = v->find("type");
    if (t == v->end() || !t->is_string() || t->get<std::string>() != "control_response") continue;
    const Value* models = nullptr;
    auto ptr = Value::json_pointer("/response/response/models");
    // contains is asked first, so a response without the path leaves models null and yields an
    // empty list rather than an error.
    if (v->contains(ptr)) models = &(*v)[ptr];
    out = models ? claude_model_entries(*models) : std::vector<ModelInfo>{};
    co_await sp.proc->kill();
    co_return;
  }
  // Reached when the output ends without a control_response; the tail of the program's error
  // output goes into the message.
  co_await sp.proc->kill();
  throw tw::errorf("Claude Code exited during the probe: {}", sp.proc->stderr_tail());
}

// The exchange is ordered by ids: the answer to request 1 triggers the "initialized" notice and
// request 2, and the answer to request 2 ends the probe. Lines with other ids or none are passed
// over.
Task<void> probe_codex(const fs::path& program, const fs::path& cwd, const EnvMap& env, std::vector<ModelInfo>& out) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto sp = ChildProc::spawn(ex, program, {"app-server"}, cwd, env);
  co_await sp.proc->write_line(
      R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tarnwell","title":"tarnwell","version":"1.0.0"}}})");
  while (auto line = co_await sp.out.next()) {
    auto v = object_line(*line);
    if (!v) continue;
    auto id = answer_id(*v);
    // An empty optional compares unequal to both numbers, so notifications fall through to the
    // next line.
    if (id == 1u) {
      co_await sp.proc->write_line(R"({"method":"initialized","params":{}})");
      co_await sp.proc->write_line(R"({"id":2,"method":"model/list","params":{}})");
    } else if (id == 2u) {
      // Killed before the answer is examined, so the program is stopped on the success path and on
      // the error path alike.
      co_await sp.proc->kill();
      if (auto r = v->find("result"); r != v->end()) {
        out = codex_model_list(*r);
        co_return;
      }
      auto e = v->find("error");
      throw tw::errorf("model/list failed: {}", e != v->end() ? json::dump(*e) : std::string("null"));
    }
  }
  co_await sp.proc->kill();
  throw tw::errorf("Codex exited during the probe: {}", sp.proc->stderr_tail());
}

}  // namespace

// Providers other than Claude and Codex return an empty list without starting a program. Errors
// thrown by a probe propagate unchanged; only an expired limit becomes the timeout error. The
// arguments are held by reference and must stay alive until the task ends.
Task<std::vector<ModelInfo>> probe_models(const Provider& provider, const fs::path& program, const fs::path& cwd,
                                          const EnvMap& env, std::chrono::nanoseconds limit) {
  std::vector<ModelInfo> out;
  bool done = false;
  if (provider.kind() == Provider::Claude) {
    done = co_await within(limit, probe_claude(program, cwd, env, out));
  } else if (provider.kind() == Provider::Codex) {
    done = co_await within(limit, probe_codex(program, cwd, env, out));
  } else {
    co_return out;
  }
  if (!done) throw tw::Error("model probe timed out");
  co_return out;
}

}  // namespace tw_agent
