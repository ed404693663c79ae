// The scripted desktop.
#include "tw-daemon/src/computer/scripted.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::computer {

namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& what) { throw tw::Error("bad desktop script: " + what); }

// The fallback applies only when the key is absent. A key that is present with null or a number is
// an error.
std::string text_of(const json& o, const char* key, const std::string& fallback = {}) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_string()) bad(fmt::format("`{}` must be a text", key));
  return it->get<std::string>();
}

// Keeps an absent key apart from an empty text, which `text_of` alone would merge.
std::optional<std::string> optional_text(const json& o, const char* key) {
  if (!o.contains(key)) return std::nullopt;
  return text_of(o, key);
}

// A number written with a fraction, even 5.0, is parsed as floating point and rejected.
int64_t int_of(const json& o, const char* key, int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_number_integer()) bad(fmt::format("`{}` must be an integer", key));
  return it->get<int64_t>();
}

// Returns a reference into `o`, so `o` must outlive its use. The shared static array gives the
// absent case something that outlives the call.
const json& array_of(const json& o, const char* key) {
  static const json empty = json::array();
  auto it = o.find(key);
  if (it == o.end()) return empty;
  if (!it->is_array()) bad(fmt::format("`{}` must be a list", key));
  return *it;
}

}  // namespace

// Elements are built first, because the default for `frontmost` needs `apps_` and `focus` is
// looked up among the ids that `add` registers.
ScriptedDesktop::ScriptedDesktop(std::string_view script) {
  json doc;
  try {
    doc = json::parse(script);
  } catch (const std::exception& e) {
    bad(e.what());
  }
  if (!doc.is_object()) bad("the script must be an object");
  read_cost_ms_ = int_of(doc, "read_cost_ms", 0);
  if (auto it = doc.find("paste"); it != doc.end()) {
    if (!it->is_boolean()) bad("`paste` must be true or false");
    paste_ = it->get<bool>();
  }
  for (const json& a : array_of(doc, "apps")) {
    if (!a.is_object()) bad("an app must be an object");
    AppItem app{text_of(a, "name"), static_cast<int32_t>(int_of(a, "pid", 0)), 0};
    // The application is rewritten as an ordinary element whose children are its windows, so `add`
    // handles ids, parents and pids for the whole tree in one way.
    json el = {{"role", "application"}, {"label", app.name}, {"children", array_of(a, "windows")}};
    // Copied only when present, so that `add` can give an unnamed application its "#N" id.
    if (a.contains("id")) el["id"] = a["id"];
    app.element = add(el, std::nullopt, app.pid);
    apps_.push_back(std::move(app));
  }
  // Trees outside any application carry pid 0.
  for (const json& r : array_of(doc, "roots")) add(r, std::nullopt, 0);
  // Without this key and without apps, `frontmost_` stays empty; `frontmost_pid` then returns
  // nothing and `frontmost` throws.
  if (doc.contains("frontmost")) frontmost_ = static_cast<int32_t>(int_of(doc, "frontmost", 0));
  else if (!apps_.empty()) frontmost_ = apps_.front().pid;
  if (auto f = optional_text(doc, "focus")) focus_ = el(*f).index;
}

// Adds an element and then its subtree, depth first, and returns the element's index. An
// application with two windows, the first holding a button, gets 0 for itself, 1 for the first
// window, 2 for the button and 3 for the second window.
uint32_t ScriptedDesktop::add(const json& o, std::optional<uint32_t> parent, int32_t pid) {
  if (!o.is_object()) bad("an element must be an object");
  const auto index = static_cast<uint32_t>(items_.size());
  Item it;
  it.id = text_of(o, "id", fmt::format("#{}", index));
  // Generated names share the table with script ids, so a script id "#3" clashes with an unnamed
  // element created at index 3.
  if (!ids_.emplace(it.id, index).second) bad("duplicate id " + it.id);
  it.info.role = text_of(o, "role", "unknown");
  it.info.label = text_of(o, "label");
  it.info.value = optional_text(o, "value");
  it.info.url = optional_text(o, "url");
  if (o.contains("level")) it.info.level = static_cast<uint8_t>(int_of(o, "level", 0));
  for (const json& f : array_of(o, "flags")) {
    // A flag that is not a text maps to 0 as well, so it ends in the same error as an unknown
    // word.
    uint16_t bit = f.is_string() ? flag_of(f.get<std::string>()) : 0;
    if (!bit) bad("unknown flag " + f.dump());
    it.info.flags |= bit;
  }
  // An absent or empty list leaves the frame unset; otherwise exactly four numbers are needed,
  // whole or fractional.
  if (const json& fr = array_of(o, "frame"); !fr.empty()) {
    if (fr.size() != 4 || !fr[0].is_number() || !fr[1].is_number() || !fr[2].is_number() || !fr[3].is_number())
      bad("`frame` must be [x, y, w, h]");
    it.info.frame = Rect{fr[0].get<double>(), fr[1].get<double>(), fr[2].get<double>(), fr[3].get<double>()};
  }
  it.fail = optional_text(o, "fail");
  // -1 stands for "not given" and lets `read_el` use the default cost, while an explicit 0 makes
  // the read free.
  it.cost_ms = int_of(o, "cost_ms", -1);
  // The index as default gives each element its own hash. A script can set equal hashes to force
  // collisions in hashed containers, as handles still compare by index.
  it.hash = static_cast<uint64_t>(int_of(o, "hash", index));
  for (const json& a : array_of(o, "actions")) {
    if (!a.is_string()) bad("an action must be a text");
    it.actions.push_back(a.get<std::string>());
  }
  it.parent = parent;
  it.pid = pid;
  // The element must be stored before its children are added, since its index was taken from the
  // current size and the children take the following ones.
  items_.push_back(std::move(it));
  for (const json& c : array_of(o, "children")) {
    uint32_t child = add(c, index, pid);
    // The recursive call can grow `items_` and move its contents, so the parent is looked up again
    // by index rather than held by reference.
    items_[index].children.push_back(child);
  }
  return index;
}

// The bounds check for handles. Methods that must fail on a bad handle call it, while the lookups
// that return an empty result test the index themselves.
const ScriptedDesktop::Item& ScriptedDesktop::item(const El& e) const {
  if (e.index >= items_.size()) throw tw::Error("the element is gone");
  return items_[e.index];
}

ScriptedEl ScriptedDesktop::el(std::string_view id) const {
  if (auto at = ids_.find(std::string(id)); at != ids_.end()) return handle(at->second);
  throw tw::Error(fmt::format("no scripted element {}", id));
}

// Does not throw on an out-of-range handle but shows it as "?N", so a call can be recorded before
// its handle is checked.
std::string ScriptedDesktop::name(const El& e) const {
  return e.index < items_.size() ? items_[e.index].id : fmt::format("?{}", e.index);
}

// An unknown id throws from `el` before anything changes.
void ScriptedDesktop::set_fail(std::string_view id, std::optional<std::string> message) {
  items_[el(id).index].fail = std::move(message);
}

void ScriptedDesktop::set_label(std::string_view id, std::string label) {
  items_[el(id).index].info.label = std::move(label);
}

void ScriptedDesktop::set_value(std::string_view id, std::optional<std::string> value) {
  items_[el(id).index].info.value = std::move(value);
}

// Unlike `read_el`, this leaves no trace in `calls_`, costs no time and ignores a scripted
// failure, so a test can inspect state without disturbing it.
const Info& ScriptedDesktop::info(const El& e) const { return item(e).info; }

// The call is recorded first, then the handle is checked, the cost charged and the scripted
// failure thrown. A failing read is therefore both listed and paid for.
ElementRead<ScriptedEl> ScriptedDesktop::read_el(const El& e, bool with_children) {
  record(fmt::format("read_el {}{}", name(e), with_children ? " children" : ""));
  const Item& it = item(e);
  // With a default of 20, an element with `cost_ms` 5 costs 5, one with 0 costs nothing and one
  // without the key costs 20.
  const int64_t cost = it.cost_ms >= 0 ? it.cost_ms : read_cost_ms_;
  if (cost > 0) tw::sleep_for(std::chrono::milliseconds(cost));
  if (it.fail) throw tw::Error(*it.fail);
  ElementRead<El> out{it.info, {}};
  if (with_children)
    for (uint32_t c : it.children) out.children.push_back(handle(c));
  return out;
}

std::optional<ScriptedEl> ScriptedDesktop::focused_element() {
  record("focused_element");
  if (!focus_) return std::nullopt;
  return handle(*focus_);
}

std::optional<int32_t> ScriptedDesktop::frontmost_pid() {
  record("frontmost_pid");
  return frontmost_;
}

std::optional<ScriptedEl> ScriptedDesktop::window_of(const El& e) {
  record("window_of " + name(e));
  if (e.index >= items_.size()) return std::nullopt;
  // The walk starts at the element itself, so a window is its own window. An application or a tree
  // without a window above the element runs out of parents and gives nullopt.
  for (std::optional<uint32_t> at = e.index; at; at = items_[*at].parent)
    if (items_[*at].info.role == "window") return handle(*at);
  return std::nullopt;
}

std::vector<ScriptedEl> ScriptedDesktop::elements(const El& e, const std::string& attribute) {
  record(fmt::format("elements {} {}", name(e), attribute));
  std::vector<El> out;
  if (e.index >= items_.size()) return out;
  const Item& it = items_[e.index];
  // Windows are simply an application's children here, so both attributes give the same list for
  // it. Other attributes, and "AXWindows" on other roles, give an empty list.
  if (attribute == "AXChildren" || (attribute == "AXWindows" && it.info.role == "application"))
    for (uint32_t c : it.children) out.push_back(handle(c));
  return out;
}

bool ScriptedDesktop::supports(const El& e, const std::string& action) {
  record(fmt::format("supports {} {}", name(e), action));
  if (e.index >= items_.size()) return false;
  for (const auto& a : items_[e.index].actions)
    if (a == action) return true;
  return false;
}

// If apps share a pid, the first in script order is returned.
ScriptedEl ScriptedDesktop::app(int32_t pid) {
  record(fmt::format("app {}", pid));
  for (const AppItem& a : apps_)
    if (a.pid == pid) return handle(a.element);
  throw tw::Error("no such app");
}

// The frontmost app is moved to the front and the rest keep script order: Mail 10 and Notes 20
// with 20 in front list as Notes, Mail. Window titles stay empty unless asked for.
std::vector<App> ScriptedDesktop::apps(bool with_titles) {
  record(fmt::format("apps{}", with_titles ? " titles" : ""));
  std::vector<App> out;
  for (const AppItem& a : apps_) {
    App app{a.name, {}, a.pid, frontmost_ == a.pid};
    if (with_titles)
      for (uint32_t w : items_[a.element].children) app.windows.push_back(items_[w].info.label);
    if (app.frontmost)
      out.insert(out.begin(), std::move(app));
    else
      out.push_back(std::move(app));
  }
  return out;
}

std::vector<ScriptedEl> ScriptedDesktop::windows(const El& app_el) {
  record("windows " + name(app_el));
  std::vector<El> out;
  if (app_el.index >= items_.size()) return out;
  const auto& kids = items_[app_el.index].children;
  // The window holding the focus comes first.
  std::optional<uint32_t> focused_window;
  // Climbs from the focus until an element's parent is this application. Focus in another
  // application, or on the application element itself, finds no match and leaves script order
  // unchanged.
  for (std::optional<uint32_t> at = focus_; at; at = items_[*at].parent)
    if (items_[*at].parent == app_el.index) focused_window = *at;
  if (focused_window) out.push_back(handle(*focused_window));
  // An empty `focused_window` differs from every index, so without a match all windows are added
  // here.
  for (uint32_t w : kids)
    if (w != focused_window) out.push_back(handle(w));
  return out;
}

int32_t ScriptedDesktop::pid_of(const El& e) {
  record("pid_of " + name(e));
  return item(e).pid;
}

// Throws where `frontmost_pid` would return an empty optional.
int32_t ScriptedDesktop::frontmost() {
  record("frontmost");
  if (!frontmost_) throw tw::Error("no app is frontmost");
  return *frontmost_;
}

std::string ScriptedDesktop::screenshot(const Rect& r, uint32_t longest_side) {
  record(fmt::format("screenshot {},{},{},{} {}", r.x, r.y, r.w, r.h, longest_side));
  // No image is made. The result spells out the requested region and size after two fixed bytes,
  // so equal requests give equal results that a test can compare.
  return fmt::format("\xFF\xD8 {},{},{},{} {}", r.x, r.y, r.w, r.h, longest_side);
}

std::vector<Above> ScriptedDesktop::windows_above(const El& e) {
  record("windows_above " + name(e));
  const int32_t pid = item(e).pid;
  std::vector<Above> out;
  // Applications in stacking order: the frontmost first, then script order.
  std::vector<const AppItem*> order;
  for (const AppItem& a : apps_)
    if (frontmost_ == a.pid) order.insert(order.begin(), &a);
    else order.push_back(&a);
  for (const AppItem* a : order) {
    if (a->pid == pid) break;
    for (uint32_t w : items_[a->element].children)
      if (const Info& i = items_[w].info; i.frame) out.push_back(Above{a->pid, a->name, *i.frame});
  }
  return out;
}

// Reports whether the script lists "AXPress" for the element. Pressing changes no state; the
// effect is visible only in `calls_`.
bool ScriptedDesktop::press_action(const El& e) {
  record("press_action " + name(e));
  const Item& it = item(e);
  for (const auto& a : it.actions)
    if (a == "AXPress") return true;
  return false;
}

void ScriptedDesktop::scroll_into_view(const El& e) { record("scroll_into_view " + name(e)); }

// Only recorded: even with `front` set, the app list and the frontmost pid stay as they are.
void ScriptedDesktop::open(const std::string& target, std::optional<std::string> app_name, bool front) {
  record(fmt::format("open {}{}{}", target, app_name ? " in " + *app_name : "", front ? " front" : ""));
}

void ScriptedDesktop::focus(const El& e) {
  record("focus " + name(e));
  // Called for its bounds check alone. A bad handle throws here, after the call was recorded but
  // before the focus moves.
  item(e);
  focus_ = e.index;
}

bool ScriptedDesktop::paste(const std::string& text) {
  record("paste " + text);
  return paste_;
}

void ScriptedDesktop::press(const El& e, uint8_t kind) {
  record(fmt::format("press {} {}", name(e), kind));
  item(e);
}

// Without an element the keyboard focus stays where it was, even if that is in another
// application.
void ScriptedDesktop::activate(int32_t pid, std::optional<El> e) {
  record(fmt::format("activate {}{}", pid, e ? " " + name(*e) : ""));
  frontmost_ = pid;
  if (e) focus_ = e->index;
}

// Returns false and leaves the value alone when the element lacks the editable flag. Otherwise
// typing "c" into "ab" gives "abc", or "c" with `clear`; an absent value counts as empty.
bool ScriptedDesktop::type_into(const El& e, const std::string& text, bool clear) {
  record(fmt::format("type_into {} {}{}", name(e), text, clear ? " clear" : ""));
  item(e);
  Item& it = items_[e.index];
  if (!it.info.has(flag::editable)) return false;
  it.info.value = clear ? text : it.info.value.value_or("") + text;
  return true;
}

}  // namespace tarnwell::computer
