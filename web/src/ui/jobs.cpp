// The jobs screen (/jobs): "Yeni iş", the list of jobs with their switches
// and buttons, the recent runs (cancel, output), and the editor with the
// live preview of the schedule. Job and run events keep both lists current
// while the screen is in the page; run output and errors are drawn as text.
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "web/src/core/jobs.hpp"
#include "web/src/core/texts.hpp"
#include "web/src/dom.hpp"
#include "web/src/icons.hpp"
#include "web/src/ui/agents.hpp"
#include "web/src/ui/screens.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using widgets::text;

// Named, not anonymous: the front end builds as one unit.
namespace jobs_screen {

// Runs shown under "Son çalıştırmalar".
constexpr int kRunsShown = 20;

// The state of one drawing of the screen, shared by its callbacks. The two vectors hold the
// records, and draw_jobs and draw_runs rebuild the page's lists from them. The shell is borrowed
// and must outlive the callbacks.
struct View {
  Shell* shell = nullptr;
  val root = val::null();
  val jobs_list = val::null();
  val runs_list = val::null();
  val editor_slot = val::null();
  std::vector<val> jobs;  // oldest created first
  std::vector<val> runs;  // newest started first
  // The ids of the runs whose output is unfolded. They are kept here because draw_runs replaces
  // the rows, which would otherwise close on each event.
  std::set<std::string> open_runs;
};

// The open screen (null once none was drawn).
std::shared_ptr<View>& current() {
  // Made on first use and never freed, so no destructor runs at exit while callbacks may still
  // hold the view.
  static auto* v = new std::shared_ptr<View>();
  return *v;
}

// The null test comes first, as current() is empty before the first drawing. After the user
// leaves, the view still exists but its root is out of the page, and this returns false.
bool alive(const std::shared_ptr<View>& v) { return v && v->root["isConnected"].as<bool>(); }

val params_with(const char* key, const std::string& value) {
  val p = val::object();
  p.set(key, value);
  return p;
}

// A time on the page's clock and zone: "Pzt 3 Mar 09:00".
std::string time_text(double ms) {
  // No timeZone is given, so the time is in the page's zone even for a job whose schedule names
  // another one.
  val options = val::object();
  options.set("weekday", std::string("short"));
  options.set("day", std::string("numeric"));
  options.set("month", std::string("short"));
  options.set("hour", std::string("2-digit"));
  options.set("minute", std::string("2-digit"));
  return val::global("Date").new_(ms).call<std::string>("toLocaleString", std::string("tr-TR"), options);
}

std::string browser_zone() {
  // A page that reports no zone name falls back to UTC, so the editor's field has a value.
  val zone = val::global("Intl")["DateTimeFormat"]().call<val>("resolvedOptions")["timeZone"];
  return zone.isString() ? zone.as<std::string>() : std::string("UTC");
}

// A deep copy of a record (to change and send back).
val copy(const val& v) { return val::global("JSON").call<val>("parse", widgets::json(v)); }

// Returns an empty name for a job not in the list, which also happens when the runs arrive before
// the jobs. The load of the jobs redraws the runs for that reason.
std::string job_name(const View& v, const std::string& job_id) {
  for (const val& j : v.jobs)
    if (text(j, "id") == job_id) return text(j["spec"], "name");
  return "";
}

void draw_jobs(const std::shared_ptr<View>& v);
void draw_runs(const std::shared_ptr<View>& v);
void open_editor(const std::shared_ptr<View>& v, val job);

// An empty id is left out, which makes the request one for a new job. The lists are not touched
// here: the change shows when its job_upsert event arrives. The callback may be empty, and
// otherwise gets true or false.
void save_job(const std::shared_ptr<View>& v, const std::string& id, val spec, std::function<void(bool)> done) {
  val params = val::object();
  if (!id.empty()) params.set("id", id);
  params.set("spec", spec);
  v->shell->rpc.call("jobs.save", widgets::json(params), [v, done = std::move(done)](state::CallResult r) {
    if (!r.ok) widgets::fail(*v->shell, r.error);
    if (done) done(r.ok);
  });
}

// The same job with `enabled` switched (pause, resume).
void set_enabled(const std::shared_ptr<View>& v, val job, bool enabled) {
  // A val is a handle to the same JavaScript object, so changing the spec directly would alter the
  // record in the list even if the save were refused.
  val spec = copy(job["spec"]);
  spec.set("enabled", enabled);
  save_job(v, text(job, "id"), spec, nullptr);
}

// Builds one row from a job record. The handlers keep that record, which is sound because a
// job_upsert event redraws the list with the new one.
val job_row(const std::shared_ptr<View>& v, val job) {
  const std::string id = text(job, "id");
  val spec = job["spec"];
  const bool enabled = widgets::flag(spec, "enabled");
  const std::string action = text(spec["action"], "type");
  const std::string schedule = text(spec["schedule"], "type");
  val row = el("li", {{"class", "job"}, {"data-id", id}, {"data-enabled", enabled ? "true" : "false"}});
  val icon = append(row, el("span", {{"class", "job-icon"}, {"aria-hidden", "true"}}));
  append(icon, dom::svg(icons::kJobs));
  val body = append(row, el("div", {{"class", "job-body"}}));
  append(body, el("div", {{"class", "job-name"}}, text(spec, "name")));
  std::string when(core::schedule_label(schedule));
  // A one-time job also shows its time. Other kinds show just the label of their schedule.
  if (schedule == "once") when += " " + time_text(widgets::number(spec["schedule"], "at"));
  // The -1 marks a missing time, so next_time stays unset and next_run_text decides the wording
  // from the other inputs.
  const double next = widgets::number(job, "next_run_at", -1);
  core::NextRunInputs in;
  in.enabled = enabled;
  in.schedule_type = schedule;
  if (next >= 0) in.next_time = time_text(next);
  in.ran = dom::is_object(job["last_run"]);
  append(body, el("div", {{"class", "job-meta muted"}},
                  std::string(core::action_label(action)) + " · " + when + " · " + core::next_run_text(in)));
  val actions = append(row, el("div", {{"class", "job-actions"}}));
  val toggle = append(actions, el("label", {{"class", "switch"}}));
  val box = append(toggle, el("input", {{"type", "checkbox"}, {"role", "switch"}, {"aria-label", sv(core::txt::kEnabled)}}));
  box.set("checked", enabled);
  append(toggle, el("span", {}, sv(core::txt::kEnabled)));
  // By the time of the change event the box already has its new state, so that is what is sent.
  // The button below instead inverts the state the row was drawn with.
  dom::on(box, "change", [v, job, box](val) { set_enabled(v, job, box["checked"].as<bool>()); });
  append(actions, widgets::button(sv(enabled ? core::txt::kPause : core::txt::kResume), "",
                                  [v, job, enabled] { set_enabled(v, job, !enabled); }));
  append(actions, widgets::button(sv(core::txt::kRunNow), "", [v, id] {
    // A success shows just a toast. The new run's row comes with its job_run_upsert event.
    v->shell->rpc.call("jobs.run_now", widgets::json(params_with("id", id)), [v](state::CallResult r) {
      if (!r.ok) return widgets::fail(*v->shell, r.error);
      v->shell->state.toast(sv(core::txt::kJobStarted));
    });
  }));
  append(actions, widgets::button(sv(core::txt::kEdit), "", [v, job] { open_editor(v, job); }));
  append(actions, widgets::button(sv(core::txt::kDelete), "danger", [v, id] {
    // The confirm dialog blocks until it is answered, and a refusal sends nothing.
    if (!val::global("window").call<bool>("confirm", sv(core::txt::kConfirmDeleteJob))) return;
    // The row stays until the job_removed event takes it out, so a failed delete leaves the list
    // as it was.
    v->shell->rpc.call("jobs.delete", widgets::json(params_with("id", id)), [v](state::CallResult r) {
      if (!r.ok) widgets::fail(*v->shell, r.error);
    });
  }));
  return row;
}

void draw_jobs(const std::shared_ptr<View>& v) {
  dom::clear(v->jobs_list);
  if (v->jobs.empty()) {
    append(v->jobs_list, el("li", {{"class", "empty muted"}}, sv(core::txt::kNoJobs)));
    return;
  }
  for (const val& j : v->jobs) append(v->jobs_list, job_row(v, j));
}

// Builds one row: a button with the run's summary, a cancel button while it runs, and the output
// if its id is in open_runs.
val run_row(const std::shared_ptr<View>& v, val run) {
  const std::string id = text(run, "id");
  const std::string status = text(run, "status");
  val row = el("li", {{"class", "run"}, {"data-id", id}, {"data-status", status}});
  val head = append(row, el("button", {{"type", "button"}, {"class", "run-head"},
                                       {"aria-expanded", v->open_runs.count(id) ? "true" : "false"}}));
  append(head, el("span", {{"class", status == "running" ? "run-mark spin" : "run-mark " + status}, {"aria-hidden", "true"}}));
  append(head, el("span", {{"class", "run-job"}}, job_name(*v, text(run, "job_id"))));
  append(head, el("span", {{"class", "run-status"}}, sv(core::run_status_label(status))));
  append(head, el("span", {{"class", "run-trigger muted"}}, sv(core::trigger_label(text(run, "trigger")))));
  // Optional values keep a missing field apart from an empty string or an exit code of 0, so
  // run_summary can treat them differently.
  std::optional<std::string> error, output;
  std::optional<int32_t> exit_code;
  if (run["error"].isString()) error = run["error"].as<std::string>();
  if (run["output"].isString()) output = run["output"].as<std::string>();
  if (run["exit_code"].isNumber()) exit_code = run["exit_code"].as<int32_t>();
  append(head, el("span", {{"class", "run-summary muted"}}, core::run_summary(error, output, exit_code)));
  dom::on(head, "click", [v, id](val) {
    // erase returns how many ids it removed. An open run gives 1 and is now closed; a closed one
    // gives 0 and is inserted. The redraw then shows or drops the detail.
    if (!v->open_runs.erase(id)) v->open_runs.insert(id);
    draw_runs(v);
  });
  if (status == "running")
    append(row, widgets::button(sv(core::txt::kCancelRun), "danger", [v, id] {
      v->shell->rpc.call("jobs.cancel_run", widgets::json(params_with("run_id", id)), [v](state::CallResult r) {
        if (!r.ok) widgets::fail(*v->shell, r.error);
      });
    }));
  if (v->open_runs.count(id)) {
    val detail = append(row, el("div", {{"class", "run-detail"}}));
    if (error) append(detail, el("div", {{"class", "error-box"}}, *error));
    // The output box is drawn even when there is none, so an unfolded run shows that it opened.
    append(detail, el("pre", {{"class", "run-output mono"}}, output.value_or("")));
  }
  return row;
}

void draw_runs(const std::shared_ptr<View>& v) {
  dom::clear(v->runs_list);
  if (v->runs.empty()) {
    append(v->runs_list, el("li", {{"class", "empty muted"}}, sv(core::txt::kNoRuns)));
    return;
  }
  int n = 0;
  for (const val& r : v->runs) {
    // The counter is compared before it is raised, so rows 0 to 19 are drawn and the 21st run
    // stops the loop. The vector itself can be longer, as events add to it.
    if (n++ == kRunsShown) break;
    append(v->runs_list, run_row(v, r));
  }
}

// Puts `record` in place of the one with its id, else at the end or the front.
void upsert(std::vector<val>& list, val record, bool at_front) {
  // A known record keeps its position, so an update does not disturb the order of the list. Just a
  // record with a new id goes to the chosen end.
  const std::string id = text(record, "id");
  for (val& r : list)
    if (text(r, "id") == id) {
      r = record;
      return;
    }
  if (at_front)
    list.insert(list.begin(), record);
  else
    list.push_back(record);
}

// Applies one event to the records and redraws the lists it affects. An unknown type, or an upsert
// without its object, changes nothing.
void apply_event(const std::shared_ptr<View>& v, val event) {
  const std::string type = text(event, "type");
  if (type == "job_upsert" && dom::is_object(event["job"])) {
    // A new job goes to the end, because the list runs from oldest to newest. New runs below go to
    // the front for the opposite reason.
    upsert(v->jobs, event["job"], false);
    draw_jobs(v);
    draw_runs(v);  // a renamed job
  } else if (type == "job_removed") {
    const std::string id = text(event, "job_id");
    std::erase_if(v->jobs, [&](const val& j) { return text(j, "id") == id; });
    // The job's runs go too, since job_name could no longer find a name for them.
    std::erase_if(v->runs, [&](const val& r) { return text(r, "job_id") == id; });
    draw_jobs(v);
    draw_runs(v);
  } else if (type == "job_run_upsert" && dom::is_object(event["run"])) {
    upsert(v->runs, event["run"], true);
    draw_runs(v);
  }
}

// Sends two independent requests whose replies may come in either order. Each redraws what it can,
// so neither waits for the other.
void load(const std::shared_ptr<View>& v) {
  widgets::call(*v->shell, v->root, "jobs.list", "{}", [v](state::CallResult r) {
    if (!r.ok) return widgets::fail(*v->shell, r.error);
    // The old records are dropped only after a good reply, so a failed reload leaves the lists
    // standing.
    v->jobs.clear();
    for (int i = 0, n = r.result.isArray() ? r.result["length"].as<int>() : 0; i < n; ++i) v->jobs.push_back(r.result[i]);
    draw_jobs(v);
    // The run rows take their names from the jobs, so they are drawn again once those are known.
    draw_runs(v);
  });
  widgets::call(*v->shell, v->root, "jobs.runs", "{\"limit\":" + std::to_string(kRunsShown) + "}",
                [v](state::CallResult r) {
                  if (!r.ok) return widgets::fail(*v->shell, r.error);
                  v->runs.clear();
                  for (int i = 0, n = r.result.isArray() ? r.result["length"].as<int>() : 0; i < n; ++i)
                    v->runs.push_back(r.result[i]);
                  draw_runs(v);
                });
}

// ---- The editor ----

struct Editor {
  // Keeps the screen's state alive while a callback of the editor still exists.
  std::shared_ptr<View> view;
  val node = val::null();
  std::string id;  // empty: a new job
  // Neither this nor priority has a control in the editor. open_editor reads them from the job and
  // save writes them back, so editing keeps a paused job paused.
  bool enabled = true;
  bool priority = false;
  std::string action = "shell";
  std::string when = "cron";
  std::string provider = "claude";
  std::string cwd;
  // Empty means no model was saved or picked, and fill_models then selects the provider's default.
  std::string model;
  std::string notify = "on_failure";
  // Empty until providers.list replies, so fill_models can run earlier and simply adds no options.
  val providers = val::array();
  // Fields.
  val name = val::null(), command = val::null(), prompt = val::null(), folder = val::null(), models = val::null();
  val cron = val::null(), zone = val::null(), at = val::null(), limit = val::null(), missed = val::null();
  val agent_part = val::null(), shell_part = val::null(), cron_part = val::null(), once_part = val::null();
  val preview = val::null();
  // Raised for each preview, so that a late reply can be told from the newest one.
  uint64_t preview_seq = 0;
};

// A segmented choice of (value, label); `changed` runs on a click.
val segmented(const std::vector<std::pair<std::string, std::string>>& options, const std::string& current,
              const std::string& label, std::function<void(const std::string&)> changed) {
  // If the current value matches no option, none is marked as chosen.
  val group = el("div", {{"class", "segmented"}, {"role", "radiogroup"}, {"aria-label", label}});
  for (const auto& [value, shown] : options) {
    val b = append(group, el("button", {{"type", "button"}, {"role", "radio"}, {"aria-checked", value == current ? "true" : "false"}}, shown));
    dom::on(b, "click", [group, b, value = value, changed](val) mutable {
      // All options are unmarked before the clicked one is marked, so one at most is chosen. The
      // callback runs even when the chosen option is clicked again.
      val all = group["children"];
      for (int i = 0, n = all["length"].as<int>(); i < n; ++i)
        all[i].call<void>("setAttribute", std::string("aria-checked"), std::string("false"));
      b.call<void>("setAttribute", std::string("aria-checked"), std::string("true"));
      changed(value);
    });
  }
  return group;
}

// The control sits inside the label element, so a click on the text reaches it without an id.
val labelled(val parent, std::string_view label, val control) {
  val field = append(parent, el("label", {{"class", "field"}}));
  append(field, el("span", {{"class", "field-label"}}, sv(label)));
  append(field, control);
  return field;
}

// The schedule the editor describes; null when the once time is not valid.
val schedule_of(const Editor& e) {
  // The manual type needs no more than its name, so neither branch below adds anything to it.
  val s = val::object();
  s.set("type", e.when);
  if (e.when == "cron") {
    s.set("expr", e.cron["value"]);
    s.set("timezone", e.zone["value"]);
  } else if (e.when == "once") {
    // The field's value has no zone, such as "2030-01-02T09:00", and Date reads it as the page's
    // local time. An empty field becomes NaN without asking Date.
    const std::string local = e.at["value"].as<std::string>();
    const double ms = local.empty() ? NAN : val::global("Date").new_(local).call<double>("getTime");
    // NaN is the one number not equal to itself, so this catches both an empty and an unreadable
    // time.
    if (!(ms == ms)) return val::null();
    s.set("at", ms);
  }
  return s;
}

void refresh_preview(const std::shared_ptr<Editor>& e) {
  // If preview 4 is pending when the user types again, this becomes 5 and the reply to 4 is
  // dropped. It is raised before the early return below, so an old reply cannot replace the hint
  // either.
  const uint64_t seq = ++e->preview_seq;
  dom::clear(e->preview);
  val schedule = schedule_of(*e);
  if (schedule.isNull()) {
    append(e->preview, el("p", {{"class", "muted preview-hint"}}, sv(core::txt::kPickValidTime)));
    return;
  }
  val params = val::object();
  params.set("schedule", schedule);
  e->view->shell->rpc.call("jobs.preview_schedule", widgets::json(params), [e, seq](state::CallResult r) {
    // Both tests are needed: the first drops outdated replies, the second those that come after
    // the editor was closed.
    if (seq != e->preview_seq || !e->node["isConnected"].as<bool>()) return;
    dom::clear(e->preview);
    if (!r.ok) {
      // A refused schedule is shown in the preview, not through widgets::fail, and the next change
      // to the schedule clears it.
      append(e->preview, el("div", {{"class", "error-box preview-error"}, {"role", "alert"}}, r.error));
      return;
    }
    append(e->preview, el("span", {{"class", "field-label"}}, sv(core::txt::kNextRuns)));
    val list = append(e->preview, el("ul", {{"class", "preview-times"}}));
    for (int i = 0, n = r.result.isArray() ? r.result["length"].as<int>() : 0; i < n; ++i) {
      // Milliseconds since 1970 are far beyond an int, so they are read as a double.
      const double ms = r.result[i].as<double>();
      val item = append(list, el("li", {}, time_text(ms)));
      // JavaScript's String writes a whole number without decimals, where std::to_string of a
      // double would add ".000000".
      item.call<void>("setAttribute", std::string("data-ms"), val::global("String")(ms).as<std::string>());
    }
  });
}

// Parts are hidden, not removed, so what was typed in one is still there when the user switches
// back. A manual schedule hides both schedule parts.
void show_parts(Editor& e) {
  e.agent_part.set("hidden", e.action != "agent");
  e.shell_part.set("hidden", e.action != "shell");
  e.cron_part.set("hidden", e.when != "cron");
  e.once_part.set("hidden", e.when != "once");
}

// Rebuilds the model list for the chosen provider. It runs when the provider list arrives and
// again when the provider changes.
void fill_models(const std::shared_ptr<Editor>& e) {
  dom::clear(e->models);
  for (int i = 0, n = e->providers["length"].as<int>(); i < n; ++i) {
    val p = e->providers[i];
    if (text(p, "provider") != e->provider) continue;
    val list = p["models"];
    for (int k = 0, m = list.isArray() ? list["length"].as<int>() : 0; k < m; ++k) {
      const std::string id = text(list[k], "id");
      val o = append(e->models, el("option", {{"value", id}}, text(list[k], "label", id)));
      // The option's text falls back to its id. A saved model wins over the default, which is
      // considered only while no model is set.
      if (id == e->model || (e->model.empty() && widgets::flag(list[k], "is_default"))) o.set("selected", true);
    }
  }
}

// Collects the fields into a spec and sends it. A bad time or limit returns before save_job, so
// nothing is sent and the editor keeps its content.
void save(const std::shared_ptr<Editor>& e) {
  val spec = val::object();
  spec.set("name", e->name["value"]);
  spec.set("enabled", e->enabled);
  val schedule = schedule_of(*e);
  if (schedule.isNull()) return widgets::fail(*e->view->shell, sv(core::txt::kPickValidTime));
  spec.set("schedule", schedule);
  val action = val::object();
  action.set("type", e->action);
  if (e->action == "agent") {
    val agent = val::object();
    agent.set("provider", e->provider);
    agent.set("cwd", e->cwd);
    agent.set("mode", std::string("auto"));
    // A select without options has no model to give, and then the field is left out of the spec.
    const std::string model = e->models["value"].isString() ? e->models["value"].as<std::string>() : "";
    if (!model.empty()) agent.set("model", model);
    action.set("spec", agent);
    action.set("prompt", e->prompt["value"]);
  } else {
    action.set("command", e->command["value"]);
    // The folder is optional for a command and sent only if picked, while an agent's spec above
    // always carries it.
    if (!e->cwd.empty()) action.set("cwd", e->cwd);
  }
  spec.set("action", action);
  // The field's text goes through limit_secs, and text it yields no value for stops the save with
  // the limit's label as the message.
  const auto secs = core::limit_secs(e->limit["value"].as<std::string>());
  if (!secs) return widgets::fail(*e->view->shell, std::string(core::txt::kTimeLimit));
  // Sent as a double so that it becomes an ordinary JavaScript number, which JSON can write.
  spec.set("timeout_secs", static_cast<double>(*secs));
  // The switch is saved as a word. open_editor reads it back by comparing it with "run_once".
  spec.set("missed", std::string(core::missed_word(e->missed["checked"].as<bool>())));
  spec.set("notify", e->notify);
  spec.set("priority", e->priority);
  // The editor closes only after a successful save, so a refusal loses none of the input. The user
  // may have closed it during the request, hence the check before the removal.
  save_job(e->view, e->id, spec, [e](bool ok) {
    if (!ok) return;
    e->view->shell->state.toast(sv(core::txt::kJobSaved));
    if (e->node["isConnected"].as<bool>()) e->node.call<void>("remove");
  });
}

// Opens the editor for a job, or for a new one when given null. Clearing the slot first keeps it
// to one editor, and unsaved input in an earlier one is dropped.
void open_editor(const std::shared_ptr<View>& v, val job) {
  dom::clear(v->editor_slot);
  auto e = std::make_shared<Editor>();
  e->view = v;
  const bool editing = dom::is_object(job);
  // A new job reads from an empty object, so the fields below take their fallback values.
  val spec = editing ? job["spec"] : val::object();
  if (editing) {
    e->id = text(job, "id");
    e->enabled = widgets::flag(spec, "enabled");
    e->priority = widgets::flag(spec, "priority");
    e->action = text(spec["action"], "type", "shell");
    e->when = text(spec["schedule"], "type", "cron");
    e->notify = text(spec, "notify", "on_failure");
    // The folder's place depends on the action: an agent has it inside the action's spec, a
    // command directly in the action. save writes it to the same places.
    if (e->action == "agent") {
      e->provider = text(spec["action"]["spec"], "provider", "claude");
      e->cwd = text(spec["action"]["spec"], "cwd");
      e->model = text(spec["action"]["spec"], "model");
    } else {
      e->cwd = text(spec["action"], "cwd");
    }
  }
  e->node = append(v->editor_slot, el("section", {{"class", "job-editor"}, {"aria-label", sv(editing ? core::txt::kEditJob : core::txt::kNewJob)}}));
  val head = append(e->node, el("div", {{"class", "editor-head"}}));
  append(head, el("h2", {}, sv(editing ? core::txt::kEditJob : core::txt::kNewJob)));
  append(head, widgets::button(sv(core::txt::kLeave), "", [e] { e->node.call<void>("remove"); }));

  e->name = el("input", {{"type", "text"}, {"placeholder", sv(core::txt::kJobNamePlaceholder)}});
  e->name.set("value", text(spec, "name"));
  labelled(e->node, core::txt::kJobName, e->name);

  append(e->node, segmented({{"agent", sv(core::txt::kAgentTask)}, {"shell", sv(core::txt::kCommand)}}, e->action,
                            sv(core::txt::kAgentTask), [e](const std::string& value) {
                              e->action = value;
                              show_parts(*e);
                            }));
  // The agent task.
  e->agent_part = append(e->node, el("div", {{"class", "editor-part"}}));
  // A model id belongs to one provider, so a change of provider forgets the model before the list
  // is filled again.
  val providers = widgets::select({{"claude", "Claude Code"}, {"codex", "Codex"}}, e->provider, sv(core::txt::kProvider),
                                  [e](const std::string& value) {
                                    e->provider = value;
                                    e->model.clear();
                                    fill_models(e);
                                  });
  labelled(e->agent_part, core::txt::kProvider, providers);
  e->models = el("select", {{"aria-label", sv(core::txt::kModel)}});
  labelled(e->agent_part, core::txt::kModel, e->models);
  e->prompt = el("textarea", {{"rows", "3"}, {"placeholder", sv(core::txt::kWhatToDoPlaceholder)}});
  e->prompt.set("value", text(spec["action"], "prompt"));
  labelled(e->agent_part, core::txt::kWhatToDo, e->prompt);
  // The shell command.
  e->shell_part = append(e->node, el("div", {{"class", "editor-part"}}));
  e->command = el("input", {{"type", "text"}, {"class", "mono"}, {"placeholder", sv(core::txt::kCommandPlaceholder)}});
  e->command.set("value", text(spec["action"], "command"));
  labelled(e->shell_part, core::txt::kCommand, e->command);
  // The working folder of either.
  val folder_field = append(e->node, el("div", {{"class", "field"}}));
  append(folder_field, el("span", {{"class", "field-label"}}, sv(core::txt::kWorkFolder)));
  val folder_row = append(folder_field, el("div", {{"class", "folder-row"}}));
  // Both kinds of action share this folder. The element only displays it, and save reads e->cwd,
  // so the placeholder is never sent as a path.
  e->folder = append(folder_row, el("span", {{"class", e->cwd.empty() ? "folder mono muted" : "folder mono"}},
                                    e->cwd.empty() ? sv(core::txt::kFolderPlaceholder) : e->cwd));
  append(folder_row, widgets::button(sv(core::txt::kPickFolder), "", [e, folder_field] {
    // A second click while the folder browser is open does nothing. It removes itself when a
    // folder is chosen, so the next click opens a new one.
    if (folder_field.call<val>("querySelector", std::string(".folder-browser")).isNull())
      widgets::folder_browser(*e->view->shell, folder_field, e->cwd, [e](const std::string& path) {
        // The stored path, the shown text and the muted style change together, since the
        // placeholder may have stood here before.
        e->cwd = path;
        e->folder.set("textContent", path);
        e->folder["classList"].call<void>("remove", std::string("muted"));
      });
  }));

  // When.
  val when = append(e->node, el("div", {{"class", "field"}}));
  append(when, el("span", {{"class", "field-label"}}, sv(core::txt::kWhen)));
  append(when, segmented({{"cron", sv(core::txt::kRecurring)}, {"once", sv(core::txt::kOnce)}, {"manual", sv(core::txt::kManualOnly)}},
                         e->when, sv(core::txt::kWhen), [e](const std::string& value) {
                           e->when = value;
                           show_parts(*e);
                           // The old preview belongs to the former kind of schedule, so it is
                           // fetched again.
                           refresh_preview(e);
                         }));
  e->cron_part = append(when, el("div", {{"class", "editor-part"}}));
  val presets = append(e->cron_part, el("div", {{"class", "presets"}}));
  e->cron = el("input", {{"type", "text"}, {"class", "mono"}});
  // The fallback "0 9 * * *" means every day at 09:00, so a new job starts with a usable schedule.
  e->cron.set("value", text(spec["schedule"], "expr", "0 9 * * *"));
  for (const auto& p : core::kCronPresets) {
    const std::string expr(p.value);
    append(presets, widgets::button(sv(p.label), "preset", [e, expr] {
      // Setting a value from code fires no input event, so the preview has to be refreshed here by
      // hand.
      e->cron.set("value", expr);
      refresh_preview(e);
    }));
  }
  labelled(e->cron_part, core::txt::kCronField, e->cron);
  e->zone = el("input", {{"type", "text"}});
  // A saved zone is kept, and the browser's zone is just the fallback for a job without one.
  e->zone.set("value", text(spec["schedule"], "timezone", browser_zone()));
  labelled(e->cron_part, core::txt::kTimeZone, e->zone);
  e->once_part = append(when, el("div", {{"class", "editor-part"}}));
  e->at = el("input", {{"type", "datetime-local"}});
  labelled(e->once_part, core::txt::kRunTime, e->at);
  e->preview = append(when, el("div", {{"class", "preview"}, {"aria-live", "polite"}}));
  // The copies in this list are handles to the same elements, so the listeners land on the real
  // fields. Each keystroke asks for a new preview, and the sequence number sorts out the replies.
  for (val input : {e->cron, e->zone, e->at}) dom::on(input, "input", [e](val) { refresh_preview(e); });

  std::vector<std::pair<std::string, std::string>> notify;
  for (const auto& c : core::kNotifyChoices) notify.push_back({std::string(c.value), std::string(c.label)});
  labelled(e->node, core::txt::kNotification,
           widgets::select(notify, e->notify, sv(core::txt::kNotification), [e](const std::string& value) { e->notify = value; }));
  e->limit = el("input", {{"type", "number"}, {"min", "1"}, {"step", "1"}});
  std::optional<uint64_t> timeout;
  // A job without a limit passes an empty optional, which leaves the minutes to show to
  // limit_minutes. The field counts in minutes, the spec in seconds.
  if (spec["timeout_secs"].isNumber()) timeout = static_cast<uint64_t>(spec["timeout_secs"].as<double>());
  e->limit.set("value", std::to_string(core::limit_minutes(timeout)));
  labelled(e->node, core::txt::kTimeLimit, e->limit);
  val missed = append(e->node, el("label", {{"class", "switch"}}));
  e->missed = append(missed, el("input", {{"type", "checkbox"}, {"role", "switch"}, {"aria-label", sv(core::txt::kCatchUp)}}));
  e->missed.set("checked", text(spec, "missed") == "run_once");
  append(missed, el("span", {}, sv(core::txt::kCatchUp)));
  append(e->node, el("p", {{"class", "muted note"}}, sv(core::txt::kCatchUpNote)));
  append(e->node, widgets::button(sv(core::txt::kSave), "primary", [e] { save(e); }));

  // These two calls come last because they use the parts, the schedule fields and the preview
  // element, which must all exist by then.
  show_parts(*e);
  refresh_preview(e);
  widgets::call(*v->shell, e->node, "providers.list", "{}", [e](state::CallResult r) {
    // A refusal keeps the empty array, and the model list stays empty. The list is filled for the
    // provider chosen at the time of the reply, which may have changed since the request.
    if (r.ok && r.result.isArray()) e->providers = r.result;
    fill_models(e);
  });
  e->name.call<void>("focus");
}

}  // namespace jobs_screen

// Draws the screen with empty lists, then loads their content. The pane must be in the page, since
// events are applied only while the root is connected.
void show_jobs(val pane, Shell& shell) {
  using namespace jobs_screen;
  auto v = std::make_shared<View>();
  v->shell = &shell;
  // The new view replaces the former one, which then gets no more events.
  jobs_screen::current() = v;
  v->root = append(pane, el("div", {{"class", "screen jobs"}}));
  val head = append(v->root, el("div", {{"class", "screen-head"}}));
  append(head, el("h1", {}, sv(core::txt::kJobs)));
  append(head, widgets::button(sv(core::txt::kNewJob), "primary", [v] { open_editor(v, val::null()); }));
  v->editor_slot = append(v->root, el("div", {{"class", "editor-slot"}}));
  append(v->root, el("h2", {}, sv(core::txt::kAllJobs)));
  v->jobs_list = append(v->root, el("ul", {{"class", "jobs-list"}}));
  append(v->root, el("h2", {}, sv(core::txt::kRecentRuns)));
  v->runs_list = append(v->root, el("ul", {{"class", "runs-list"}}));
  // The listener captures no view and asks current() for each event, so it serves the newest
  // screen. It stays set after the user leaves, and alive then drops the events.
  shell.state.jobs_listener = [](val event) {
    const auto& view = jobs_screen::current();
    if (jobs_screen::alive(view)) jobs_screen::apply_event(view, event);
  };
  // The load comes after the listener is set, so no event falls between the two unheard.
  jobs_screen::load(v);
}

// Loads both lists again for the open screen. It does nothing before the first drawing or after
// the screen has left the page.
void reload_jobs() {
  using namespace jobs_screen;
  const auto& view = jobs_screen::current();
  if (jobs_screen::alive(view)) jobs_screen::load(view);
}

}  // namespace web::ui
