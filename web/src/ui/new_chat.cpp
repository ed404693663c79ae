// The new-agent form (/new): the provider cards from providers.list, the
// working folder chosen in a folder browser over fs.list_dir, model,
// effort, access mode and the first task; "Ajanı başlat" sends
// agents.create and opens the new agent's conversation.
#include <memory>

#include "web/src/core/chat.hpp"
#include "web/src/core/texts.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/agents.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using widgets::text;

namespace {

// Collects the choices for a new agent and sends them in one request. The listeners share one
// Form, which therefore lives on while any of them or a pending request holds it. show_new_chat()
// lays out the fixed parts; the provider answer then fills the cards and the model and effort
// lists. draw_cards() must run before draw_choices(), because it picks the default provider the
// latter reads. Choosing a provider or model clears the choices that depended on the old one.
// start() checks the form, sends it, stores the returned agent and opens its conversation.
struct Form {
  Shell* shell = nullptr;
  val root = val::null();
  val providers = val::array();
  // Empty until draw_cards() finds an installed provider, and it stays empty when there is none;
  // start() then refuses to send.
  std::string provider;
  // Set only by the folder browser's callback; start() refuses an empty one.
  std::string cwd;
  std::string model;
  std::string effort;
  // Has to match an entry of core::kModes, or no access button starts out checked.
  std::string mode = "ask";
  val folder = val::null();   // the folder field's text
  val browser = val::null();  // the folder browser, while open
  val choices = val::null();  // model and effort
  val cards = val::null();
  bool starting = false;
};

bool alive(const std::shared_ptr<Form>& f) { return f->root["isConnected"].as<bool>(); }

// The first match wins. With no match the result is undefined, so a caller must test it before
// reading a property.
val provider_entry(const Form& f) {
  for (int i = 0, n = f.providers["length"].as<int>(); i < n; ++i)
    if (text(f.providers[i], "provider") == f.provider) return f.providers[i];
  return val::undefined();
}

// Rebuilds both lists and, when no model is chosen yet, also settles f->model. Calling it
// therefore changes the form as well as the page.
void draw_choices(const std::shared_ptr<Form>& f) {
  dom::clear(f->choices);
  val p = provider_entry(*f);
  // A missing provider or a models value that is not an array ends as an empty list, not as an
  // exception from reading its length.
  val models = dom::is_object(p) ? p["models"] : val::array();
  std::vector<std::pair<std::string, std::string>> model_options;
  val chosen_model = val::undefined();
  for (int i = 0, n = models.isArray() ? models["length"].as<int>() : 0; i < n; ++i) {
    val m = models[i];
    const std::string id = text(m, "id");
    model_options.push_back({id, text(m, "label", id)});
    // Comes before the comparison below so that the same pass also finds the chosen entry.
    // Example: with models a and b, b being the default, the second round sets "b" and then
    // matches it. An earlier choice is left alone.
    if (f->model.empty() && widgets::flag(m, "is_default")) f->model = id;
    if (id == f->model) chosen_model = m;
  }
  if (f->model.empty() && !model_options.empty()) f->model = model_options.front().first;
  val model_field = append(f->choices, el("label", {{"class", "field"}}));
  append(model_field, el("span", {{"class", "field-label"}}, sv(core::txt::kModel)));
  append(model_field, widgets::select(model_options, f->model, sv(core::txt::kModel), [f](const std::string& v) {
           f->model = v;
           // Efforts belong to a model, so the old one may not exist for the new model. The redraw
           // then builds the effort list from the new entry.
           f->effort.clear();
           draw_choices(f);
         }));
  // The empty value stands for the default effort; start() leaves the field out of the request
  // when it is chosen.
  std::vector<std::pair<std::string, std::string>> efforts{{"", sv(core::txt::kDefaultEffortPicker)}};
  val list = dom::is_object(chosen_model) ? chosen_model["efforts"] : val::array();
  for (int i = 0, n = list.isArray() ? list["length"].as<int>() : 0; i < n; ++i) {
    const std::string e = list[i].isString() ? list[i].as<std::string>() : "";
    efforts.push_back({e, sv(core::effort_label(e))});
  }
  val effort_field = append(f->choices, el("label", {{"class", "field"}}));
  append(effort_field, el("span", {{"class", "field-label"}}, sv(core::txt::kEffort)));
  append(effort_field, widgets::select(efforts, f->effort, sv(core::txt::kEffort), [f](const std::string& v) { f->effort = v; }));
}

void draw_cards(const std::shared_ptr<Form>& f) {
  dom::clear(f->cards);
  for (int i = 0, n = f->providers["length"].as<int>(); i < n; ++i) {
    val p = f->providers[i];
    const std::string id = text(p, "provider");
    const bool installed = widgets::flag(p, "installed");
    // The first installed provider becomes the default, before aria-pressed is worked out for its
    // card. Example: with the first missing and the second installed, the first card is drawn
    // unpressed and the second pressed.
    if (f->provider.empty() && installed) f->provider = id;
    const std::string name = text(p, "name", id);
    val card = append(f->cards, el("button", {{"type", "button"}, {"class", "provider-card"}, {"data-provider", id},
                                             {"aria-pressed", id == f->provider ? "true" : "false"}}));
    if (!installed) card.set("disabled", true);
    append(card, widgets::provider_tile(id, name));
    val info = append(card, el("span", {{"class", "provider-info"}}));
    append(info, el("span", {{"class", "provider-name"}}, name));
    if (!installed) {
      append(info, el("span", {{"class", "muted"}}, sv(core::txt::kNotInstalled)));
    } else if (!text(p, "version").empty()) {
      append(info, el("span", {{"class", "muted mono"}}, text(p, "version")));
    }
    // The handler keeps its own copy of the id, since the loop's values are gone by the time of a
    // click. Model and effort are cleared because they belong to the previous provider;
    // draw_choices() then picks a default model again. Pressing the selected card resets them too.
    dom::on(card, "click", [f, id](val) {
      f->provider = id;
      f->model.clear();
      f->effort.clear();
      draw_cards(f);
      draw_choices(f);
    });
  }
}

void start(const std::shared_ptr<Form>& f, val go, val task) {
  // The flag holds from sending until the answer, so one form has at most one request under way.
  if (f->starting) return;
  if (f->provider.empty() || f->cwd.empty()) {
    widgets::fail(*f->shell, f->provider.empty() ? std::string(core::txt::kNotInstalled) : std::string(core::txt::kWorkFolder) + ": " + std::string(core::txt::kPickFolder));
    return;
  }
  val spec = val::object();
  spec.set("provider", f->provider);
  spec.set("cwd", f->cwd);
  spec.set("mode", f->mode);
  // Model, effort and prompt are sent only when filled in; an absent field differs from an empty
  // string in the request.
  if (!f->model.empty()) spec.set("model", f->model);
  if (!f->effort.empty()) spec.set("effort", f->effort);
  val params = val::object();
  params.set("spec", spec);
  const std::string prompt = task["value"].as<std::string>();
  if (!prompt.empty()) params.set("prompt", prompt);
  params.set("images", val::array());
  params.set("client_request_id", widgets::fresh_id("create-"));
  f->starting = true;
  go.set("disabled", true);
  go.set("textContent", sv(core::txt::kStarting));
  f->shell->rpc.call("agents.create", widgets::json(params), [f, go](state::CallResult r) mutable {
    // Reset before the result is looked at, so the form can be used again after a failure.
    f->starting = false;
    go.set("disabled", false);
    go.set("textContent", sv(core::txt::kStartAgent));
    if (!r.ok) return widgets::fail(*f->shell, r.error);
    const std::string id = text(r.result, "id");
    // Without an id there is no conversation to open, so this answer counts as a failure even
    // though the call succeeded.
    if (id.empty()) return widgets::fail(*f->shell, core::unexpected_answer("agents.create"));
    // Stored before navigating, so the agent is already in the state when its conversation opens.
    f->shell->state.upsert_agent(r.result);
    f->shell->navigate({core::Screen::Chat, id});
  });
}

}  // namespace

// The form keeps only a pointer to the shell, so the shell must outlive every listener and request
// made here.
void show_new_chat(val pane, Shell& shell) {
  auto f = std::make_shared<Form>();
  f->shell = &shell;
  f->root = append(pane, el("div", {{"class", "new-chat"}}));
  append(f->root, el("h1", {}, sv(core::txt::kNewAgent)));
  f->cards = append(f->root, el("div", {{"class", "provider-cards"}}));

  val folder_field = append(f->root, el("div", {{"class", "field"}}));
  append(folder_field, el("span", {{"class", "field-label"}}, sv(core::txt::kWorkFolder)));
  val folder_row = append(folder_field, el("div", {{"class", "folder-row"}}));
  f->folder = append(folder_row, el("span", {{"class", "folder mono muted"}}, sv(core::txt::kFolderPlaceholder)));
  append(folder_row, widgets::button(sv(core::txt::kPickFolder), "", [f, folder_field] {
    // One browser at a time. The connection test covers a browser that left the page without a
    // choice: its handle is not null, yet the button may open a new one.
    if (!f->browser.isNull() && f->browser["isConnected"].as<bool>()) return;
    f->browser = widgets::folder_browser(*f->shell, folder_field, f->cwd, [f](const std::string& path) {
      f->cwd = path;
      f->folder.set("textContent", path);
      f->folder["classList"].call<void>("remove", std::string("muted"));
      f->browser = val::null();
    });
  }));

  f->choices = append(f->root, el("div", {{"class", "choices"}}));
  val access = append(f->root, el("div", {{"class", "field"}}));
  append(access, el("span", {{"class", "field-label"}}, sv(core::txt::kAccess)));
  val modes = append(access, el("div", {{"class", "segmented modes"}, {"role", "radiogroup"}, {"aria-label", sv(core::txt::kAccess)}}));
  val description = append(access, el("p", {{"class", "mode-description muted"}}, sv(core::mode_description(f->mode))));
  for (std::string_view m : core::kModes) {
    const std::string mode(m);
    val b = append(modes, el("button", {{"type", "button"}, {"role", "radio"}, {"aria-checked", mode == f->mode ? "true" : "false"},
                                        {"title", sv(core::mode_description(m))}}, sv(core::mode_label(m))));
    dom::on(b, "click", [f, mode, modes, description, b](val) mutable {
      f->mode = mode;
      val all = modes["children"];
      // All buttons are unchecked before the pressed one is checked, which leaves exactly one
      // selected. Changing attributes instead of redrawing keeps the keyboard focus on the button.
      for (int i = 0, n = all["length"].as<int>(); i < n; ++i)
        all[i].call<void>("setAttribute", std::string("aria-checked"), std::string("false"));
      b.call<void>("setAttribute", std::string("aria-checked"), std::string("true"));
      description.set("textContent", sv(core::mode_description(mode)));
    });
  }
  val task_field = append(f->root, el("label", {{"class", "field"}}));
  append(task_field, el("span", {{"class", "field-label"}}, sv(core::txt::kFirstTask)));
  val task = append(task_field, el("textarea", {{"rows", "4"}, {"placeholder", sv(core::txt::kFirstTaskPlaceholder)}}));
  val go = append(f->root, el("button", {{"type", "button"}, {"class", "primary"}}, sv(core::txt::kStartAgent)));
  dom::on(go, "click", [f, go, task](val) { start(f, go, task); });

  widgets::call(shell, f->root, "providers.list", "{}", [f](state::CallResult r) {
    if (!r.ok) return widgets::fail(*f->shell, r.error);
    // An answer that is not a list leaves the initial empty array, so both draw functions can
    // still read its length. After a failed call nothing is drawn and the provider stays empty.
    if (r.result.isArray()) f->providers = r.result;
    draw_cards(f);
    draw_choices(f);
  });
}

}  // namespace web::ui
