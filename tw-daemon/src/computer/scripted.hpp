#pragma once
// ScriptedDesktop: an in-process desktop read from a JSON script, for tests
// and benchmarks of everything above the desktop interface. It records every
// call (`calls`), can make reads fail, and charges each read its cost on the
// monotonic clock through `tw::sleep_for` (so a `tw::VirtualClock` sees walk
// budgets run out without sleeping).
//
// Script (every key optional):
//   { "read_cost_ms": 0,                 default cost of one read_el
//     "focus": "id",                     the element with the keyboard focus
//     "frontmost": 10,                   pid in front (else the first app's)
//     "apps": [ { "name": "Mail", "pid": 10, "windows": [ element, ... ] } ],
//     "roots": [ element, ... ] }        trees outside any application
// element:
//   { "id": "name",  "role": "button",  "label": "...",  "value": "...",
//     "url": "...",  "level": 2,  "flags": ["disabled", "editable", ...],
//     "frame": [x, y, w, h],  "children": [ element, ... ],
//     "fail": "message"  (read_el throws it),  "cost_ms": 5,
//     "hash": 7  (elements may share a hash),  "actions": ["AXPress"] }
// Applications list in script order (front to back); each gets an element of
// role "application" whose children are its windows. Ids must be unique;
// unnamed elements are called "#N" in `calls` (N their creation index).
// A malformed script throws tw::Error "bad desktop script: ...".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tw-daemon/src/computer/desktop.hpp"

namespace tarnwell::computer {

// A scripted element handle: equal by identity, hashed by the script's hash.
struct ScriptedEl {
  uint32_t index = 0;
  uint64_t hash = 0;
  bool operator==(const ScriptedEl& o) const { return index == o.index; }
};

}  // namespace tarnwell::computer

template <>
struct std::hash<tarnwell::computer::ScriptedEl> {
  std::size_t operator()(const tarnwell::computer::ScriptedEl& e) const noexcept { return e.hash; }
};

namespace tarnwell::computer {

class ScriptedDesktop {
 public:
  using El = ScriptedEl;

  explicit ScriptedDesktop(std::string_view script);

  // The element with script id `id`; throws when there is none.
  El el(std::string_view id) const;
  // The id an element is shown under in `calls`.
  std::string name(const El& e) const;
  // The calls made so far, one text each ("read_el inbox children", "press ok 1").
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  // Makes later reads of `id` fail with `message` (nullopt: succeed again).
  void set_fail(std::string_view id, std::optional<std::string> message);
  // Changes an element's label (a later read sees it).
  void set_label(std::string_view id, std::string label);
  // The current description of an element (as `read_el` would give it).
  const Info& info(const El& e) const;

  // ---- Desktop ----
  ElementRead<El> read_el(const El& e, bool with_children);
  std::optional<El> focused_element();
  std::optional<int32_t> frontmost_pid();
  std::optional<El> window_of(const El& e);
  std::vector<El> elements(const El& e, const std::string& attribute);
  bool supports(const El& e, const std::string& action);
  El app(int32_t pid);
  std::vector<App> apps(bool with_titles);
  std::vector<El> windows(const El& app_el);
  int32_t pid_of(const El& e);
  int32_t frontmost();
  std::string screenshot(const Rect& region, uint32_t longest_side);
  std::vector<Above> windows_above(const El&) { return {}; }
  bool press_action(const El& e);
  void scroll_into_view(const El& e);
  void open(const std::string& target, std::optional<std::string> app_name, bool front);
  void focus(const El& e);
  bool paste(const std::string& text);
  void press(const El& e, uint8_t kind);
  void activate(int32_t pid, std::optional<El> e);
  bool type_into(const El& e, const std::string& text, bool clear);

 private:
  struct Item {
    std::string id;
    Info info;
    std::vector<uint32_t> children;
    std::optional<uint32_t> parent;
    int32_t pid = 0;
    uint64_t hash = 0;
    int64_t cost_ms = -1;
    std::optional<std::string> fail;
    std::vector<std::string> actions;
  };
  struct AppItem {
    std::string name;
    int32_t pid = 0;
    uint32_t element = 0;
  };

  uint32_t add(const nlohmann::json& element, std::optional<uint32_t> parent, int32_t pid);
  const Item& item(const El& e) const;
  El handle(uint32_t index) const { return El{index, items_[index].hash}; }
  void record(std::string text) { calls_.push_back(std::move(text)); }

  std::vector<Item> items_;
  std::vector<AppItem> apps_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::optional<uint32_t> focus_;
  std::optional<int32_t> frontmost_;
  int64_t read_cost_ms_ = 0;
  std::vector<std::string> calls_;
};

static_assert(Desktop<ScriptedDesktop>);

}  // namespace tarnwell::computer
