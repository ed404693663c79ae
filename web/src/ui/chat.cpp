// One agent's conversation (/chat/:id): the head, the timeline followed
// through timeline.subscribe (unsubscribed on leaving) with older pages on
// request and streamed text applied in place, the queued messages and the
// composer. One conversation is open at a time; its items live here while
// it is subscribed and are drawn by items.cpp. The list is drawn in place:
// a change touches only the nodes of the items it concerns (draw_items),
// and streamed text redraws only the blocks of the message that changed.
#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <emscripten.h>

#include <cstdlib>

#include "web/src/core/chat.hpp"
#include "web/src/core/texts.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/agents.hpp"

namespace web::ui {

namespace {

// What every item of a page needs here, read in one call rather than a
// few per item: per item its id, seq, pos, kind type and kind text as
// fields ended by US (0x1f), the item ended by RS (0x1e); ESC (0x1b) comes
// before an ESC, US or RS that is part of a value. A value that is missing
// or of another type reads as empty text or 0, as widgets::text and
// widgets::number read it.
EM_JS(emscripten::EM_VAL, tw_item_heads, (emscripten::EM_VAL handle), {
  const items = Emval.toValue(handle);
  const ESC = String.fromCharCode(27), RS = String.fromCharCode(30), US = String.fromCharCode(31);
  const text = (s) => typeof s === 'string' ? s.split(ESC).join(ESC + ESC).split(RS).join(ESC + RS).split(US).join(ESC + US) : '';
  const num = (n) => typeof n === 'number' ? String(n) : '0';
  const obj = (v) => v !== null && typeof v === 'object';
  let out = '';
  for (const j of Array.isArray(items) ? items : []) {
    const kind = obj(j) && obj(j.kind) ? j.kind : {};
    out += (obj(j) ? text(j.id) + US + num(j.seq) + US + num(j.pos) : US + '0' + US + '0') + US + text(kind.type) + US + text(kind.text) + US + RS;
  }
  return Emval.toHandle(out);
});

}  // namespace

using dom::append;
using dom::el;
using widgets::text;

namespace {

struct Item {
  std::string id;
  uint64_t seq = 0;
  uint64_t pos = 0;
  std::string type;
  val json = val::undefined();
  std::string text;  // assistant and reasoning texts, extended by deltas
  ItemView view;     // its node is null until placed
  uint64_t node_id = 0;  // of view.node
  bool drawn = false;    // false while view.node is the empty element that holds its place
};

// A drawn tool group, known by its first item's id.
struct Group {
  uint64_t node_id = 0;
  val node = val::null();
  std::vector<uint64_t> calls;  // the call nodes drawn in it, in order
};

struct Image {
  std::string media_type;
  std::string data_base64;
  std::string url;
};

struct Chat {
  Shell* shell = nullptr;
  std::string agent_id;
  val root = val::null(), head = val::null(), status = val::null(), older = val::null(), list = val::null(),
      working = val::null(), bottom = val::null(), queue = val::null(), thumbs = val::null(), input = val::null(),
      hint = val::null(), buttons = val::null();
  std::vector<Item> items;  // by position
  std::unordered_set<std::string> item_ids;
  // What the list holds: the nodes drawn under ".items" and in its tool
  // groups (each by an id never reused), so that a change moves, adds or
  // removes only the nodes it concerns.
  val box = val::null();
  uint64_t last_node_id = 0;
  std::vector<uint64_t> drawn;  // children of the box
  std::map<std::string, Group> groups;
  std::unordered_map<uint64_t, val> placed;
  bool slices_asked = false;
  uint64_t max_seq = 0;
  bool has_older = false;
  bool loaded = false;
  std::vector<Image> images;
  std::map<std::string, bool> group_open;  // by the group's first item
  val providers = val::undefined();
  ItemActions actions;
  std::vector<val> early;  // events that came before the first page
  std::vector<std::string> streamed;  // items whose text grew since the last frame
  bool frame_asked = false;
  bool stick = false;        // the list was at its bottom before the frame's first streamed draw
  double frame_spent = 0;    // milliseconds of streamed drawing since the last frame
};

std::shared_ptr<Chat>& current() {
  static auto* c = new std::shared_ptr<Chat>();
  return *c;
}

val summary_of(const Chat& c) {
  auto it = c.shell->state.agents.find(c.agent_id);
  return it == c.shell->state.agents.end() ? val::undefined() : it->second;
}

std::string params_for(const Chat& c) {
  val p = val::object();
  p.set("agent_id", c.agent_id);
  return widgets::json(p);
}

bool request_waiting(const Chat& c) {
  for (const Item& i : c.items)
    if (i.type == "permission" && !dom::is_object(i.json["kind"]["resolution"])) return true;
  return false;
}

bool near_bottom(const Chat& c) {
  val box = c.list;
  return box["scrollHeight"].as<double>() - box["scrollTop"].as<double>() - box["clientHeight"].as<double>() < 80;
}

void scroll_to_bottom(const Chat& c) {
  val box = c.list;
  box.set("scrollTop", box["scrollHeight"]);
}

// A long page is not drawn in one go: its newest items, which fill the
// screen, are drawn at once, and each older one gets its empty element in
// place, drawn in slices of about kSliceMs after it, newest first, so the
// conversation shows at once and the page stays responsive meanwhile. The
// page lays the list out and paints it again after each slice (the style
// sheet spares it the items and tool groups off screen: content-visibility),
// which costs about as much as drawing a few hundred items, so a slice is
// long enough for the rest of a full page (1,000 items) in one go.
constexpr size_t kDrawnAtOnce = 40;
constexpr double kSliceMs = 200;

double monotonic_ms() { return val::global("performance").call<double>("now"); }

// Draws items into the empty elements that hold their places (which stay
// in the list), all made in one call into the page.
void draw_in_place(Chat& c, const std::vector<Item*>& items) {
  ItemBatch batch;
  std::vector<val> places;
  places.reserve(items.size());
  for (const Item* i : items) {
    batch.item(i->json, i->text);
    places.push_back(i->view.node);
  }
  std::vector<ItemView> views = batch.fill(places, c.actions);
  for (size_t k = 0; k < items.size(); ++k) {
    items[k]->view = std::move(views[k]);
    items[k]->drawn = true;
  }
}

// Items drawn together within a slice; the time is read between groups.
constexpr size_t kSliceGroup = 20;

void draw_slice(const std::shared_ptr<Chat>& c) {
  c->slices_asked = false;
  const double start = monotonic_ms();
  auto it = c->items.rbegin();
  for (;;) {
    std::vector<Item*> group;
    for (; it != c->items.rend() && group.size() < kSliceGroup; ++it)
      if (!it->drawn && !it->view.node.isNull()) group.push_back(&*it);
    if (group.empty()) return;
    draw_in_place(*c, group);
    if (it != c->items.rend() && monotonic_ms() - start >= kSliceMs) break;
  }
  c->slices_asked = true;
  std::weak_ptr<Chat> weak = c;
  dom::after(0, [weak] {
    if (auto c = weak.lock()) draw_slice(c);
  });
}

// Brings the drawn list to the items, grouping consecutive tool calls:
// items not placed yet are drawn (or hold their place, above), and only
// nodes that are new, gone or out of place are touched
// (web::core::list_steps), so a new item costs one insertion.
void draw_items(const std::shared_ptr<Chat>& c) {
  const bool stick = near_bottom(*c);
  c->status.set("hidden", !c->items.empty() || !c->loaded);
  if (c->loaded && c->items.empty()) c->status.set("textContent", sv(core::txt::kNoMessages));
  std::unordered_map<uint64_t, val> fresh;
  std::vector<bool> is_tool;
  is_tool.reserve(c->items.size());
  bool undrawn = false;
  ItemBatch batch;
  std::vector<Item*> made;
  for (size_t k = 0; k < c->items.size(); ++k) {
    Item& i = c->items[k];
    is_tool.push_back(i.type == "tool_call");
    if (!i.view.node.isNull()) continue;
    i.drawn = k + kDrawnAtOnce >= c->items.size();
    if (i.drawn) {
      batch.item(i.json, i.text);
    } else {
      batch.place(i.type, i.id);
      undrawn = true;
    }
    i.node_id = ++c->last_node_id;
    made.push_back(&i);
  }
  std::vector<ItemView> views = batch.make(c->actions);
  for (size_t k = 0; k < made.size(); ++k) {
    made[k]->view = std::move(views[k]);
    fresh.emplace(made[k]->node_id, made[k]->view.node);
  }
  // What each list should hold: the box its items and groups, each group its calls.
  std::vector<uint64_t> top;
  std::map<std::string, Group> groups;
  std::vector<std::pair<Group*, std::vector<uint64_t>>> calls;
  std::unordered_set<uint64_t> wanted;
  ItemBatch new_groups;
  std::vector<Group*> made_groups;
  for (const core::Block& b : core::group_blocks(is_tool)) {
    if (!b.tools) {
      top.push_back(c->items[b.first].node_id);
      wanted.insert(top.back());
      continue;
    }
    const std::string key = c->items[b.first].id;
    auto held = c->groups.find(key);
    Group& g = groups[key];
    std::vector<uint64_t> ids;
    for (size_t k = b.first; k < b.first + b.count; ++k) ids.push_back(c->items[k].node_id);
    if (held != c->groups.end()) {
      g = std::move(held->second);
      if (ids.size() != g.calls.size()) set_tool_group_count(g.node, ids.size());
    } else {
      auto open = c->group_open.find(key);
      new_groups.tool_group(open == c->group_open.end() ? true : open->second, ids.size());
      g.node_id = ++c->last_node_id;
      made_groups.push_back(&g);
    }
    top.push_back(g.node_id);
    wanted.insert(g.node_id);
    wanted.insert(ids.begin(), ids.end());
    calls.emplace_back(&g, std::move(ids));
  }
  std::vector<ItemView> group_views = new_groups.make(c->actions);
  for (size_t k = 0; k < made_groups.size(); ++k) {
    made_groups[k]->node = group_views[k].node;
    fresh.emplace(made_groups[k]->node_id, made_groups[k]->node);
  }
  auto node_of = [&](uint64_t id) -> const val& {
    auto f = fresh.find(id);
    return f != fresh.end() ? f->second : c->placed.at(id);
  };
  // A node no list wants is removed; one that another list wants is moved
  // there by its insertion.
  auto apply = [&](const val& parent, const std::vector<uint64_t>& drawn, const std::vector<uint64_t>& want) {
    for (const core::ListStep& s : core::list_steps(drawn, want)) {
      if (s.kind == core::ListStep::Kind::Remove) {
        if (!wanted.contains(s.node)) node_of(s.node).call<void>("remove");
      } else {
        parent.call<void>("insertBefore", node_of(s.node), s.before == 0 ? val::null() : node_of(s.before));
      }
    }
  };
  for (auto& [g, ids] : calls) {
    apply(g->node, g->calls, ids);
    g->calls = std::move(ids);
  }
  if (c->drawn.empty()) {
    // A first page goes in at once, put together apart from the page.
    val whole = dom::document().call<val>("createDocumentFragment");
    apply(whole, {}, top);
    c->box.call<void>("appendChild", whole);
  } else {
    apply(c->box, c->drawn, top);
  }
  c->drawn = std::move(top);
  c->groups = std::move(groups);
  std::unordered_map<uint64_t, val> placed;
  placed.reserve(wanted.size());
  for (uint64_t id : wanted) {
    auto f = fresh.find(id);
    placed.emplace(id, std::move(f != fresh.end() ? f->second : c->placed.at(id)));
  }
  c->placed = std::move(placed);
  c->older.set("hidden", !c->has_older);
  if (stick) scroll_to_bottom(*c);
  if (undrawn && !c->slices_asked) {
    c->slices_asked = true;
    std::weak_ptr<Chat> weak = c;
    dom::after(0, [weak] {
      if (auto c = weak.lock()) draw_slice(c);
    });
  }
}

// Takes items from a page or an event: new ones are placed by position,
// known ones replaced (their text from the daemon wins over deltas).
void take_items(Chat& c, val items) {
  const std::string heads = val::take_ownership(tw_item_heads(items.as_handle())).as<std::string>();
  size_t at = 0;
  // The next field of `heads` (see tw_item_heads).
  auto field = [&] {
    std::string out;
    while (at < heads.size() && heads[at] != '\x1f') {
      if (heads[at] == '\x1b' && at + 1 < heads.size()) ++at;
      out += heads[at++];
    }
    ++at;
    return out;
  };
  for (int k = 0; at < heads.size(); ++k, ++at) {  // ++at: past the item's RS
    Item it;
    it.id = field();
    it.seq = static_cast<uint64_t>(std::strtod(field().c_str(), nullptr));
    it.pos = static_cast<uint64_t>(std::strtod(field().c_str(), nullptr));
    it.type = field();
    it.text = field();
    it.json = items[k];
    c.max_seq = std::max(c.max_seq, it.seq);
    if (c.item_ids.contains(it.id)) {
      auto same = std::find_if(c.items.rbegin(), c.items.rend(), [&](const Item& i) { return i.id == it.id; });
      if (it.seq >= same->seq) *same = std::move(it);  // drawn again
      continue;
    }
    c.item_ids.insert(it.id);
    auto place = std::upper_bound(c.items.begin(), c.items.end(), it.pos, [](uint64_t pos, const Item& i) { return pos < i.pos; });
    c.items.insert(place, std::move(it));
  }
}

void draw_controls(const std::shared_ptr<Chat>& c);

void send(const std::shared_ptr<Chat>& c) {
  const std::string body = c->input["value"].as<std::string>();
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank && c->images.empty()) return;
  val p = val::object();
  p.set("agent_id", c->agent_id);
  p.set("text", body);
  val images = val::array();
  for (const Image& i : c->images) {
    val img = val::object();
    img.set("media_type", i.media_type);
    img.set("data_base64", i.data_base64);
    images.call<void>("push", img);
  }
  p.set("images", images);
  p.set("client_message_id", widgets::fresh_id("msg-"));
  // The text leaves the field at once; a failed send puts it back.
  c->input.set("value", std::string());
  auto kept = std::move(c->images);
  c->images.clear();
  draw_controls(c);
  c->shell->rpc.call("agents.send", widgets::json(p), [c, body, kept](state::CallResult r) mutable {
    if (r.ok) return;
    widgets::fail(*c->shell, r.error);
    if (c->input["value"].as<std::string>().empty()) c->input.set("value", body);
    if (c->images.empty()) c->images = std::move(kept);
    draw_controls(c);
  });
}

void simple_call(const std::shared_ptr<Chat>& c, const std::string& method, const std::string& params,
                 std::string ok_toast = {}) {
  c->shell->rpc.call(method, params, [c, ok_toast](state::CallResult r) {
    if (!r.ok) return widgets::fail(*c->shell, r.error);
    if (!ok_toast.empty()) c->shell->state.toast(ok_toast);
  });
}

void draw_thumbs(const std::shared_ptr<Chat>& c) {
  dom::clear(c->thumbs);
  c->thumbs.set("hidden", c->images.empty());
  for (size_t k = 0; k < c->images.size(); ++k) {
    val t = append(c->thumbs, el("div", {{"class", "thumb"}}));
    append(t, el("img", {{"src", c->images[k].url}, {"alt", sv(core::txt::kImage)}}));
    append(t, widgets::button(sv(core::txt::kRemove), "small", [c, k] {
      if (k < c->images.size()) c->images.erase(c->images.begin() + static_cast<std::ptrdiff_t>(k));
      draw_thumbs(c);
    }));
  }
}

// Placeholder, hint, buttons, queue and the working line from the summary.
void draw_controls(const std::shared_ptr<Chat>& c) {
  val a = summary_of(*c);
  const std::string status = text(a, "status");
  const core::ComposerState cs = core::composer_state(status, request_waiting(*c));
  c->input.set("placeholder", sv(cs.placeholder));
  c->hint.set("textContent", sv(cs.hint));
  c->working.set("hidden", status != "running" && status != "starting");
  dom::clear(c->buttons);
  if (cs.queues) {
    append(c->buttons, widgets::button(sv(core::txt::kQueue), "primary", [c] { send(c); }));
    append(c->buttons, widgets::button(sv(core::txt::kStop), "", [c] { simple_call(c, "agents.interrupt", params_for(*c)); }));
  } else {
    append(c->buttons, widgets::button(sv(core::txt::kSend), "primary", [c] { send(c); }));
  }
  dom::clear(c->queue);
  val queued = dom::is_object(a) ? a["queued"] : val::array();
  const int n = queued.isArray() ? queued["length"].as<int>() : 0;
  c->queue.set("hidden", n == 0);
  if (n > 0) append(c->queue, el("div", {{"class", "queue-title muted"}}, core::queue_label(static_cast<size_t>(n))));
  for (int k = 0; k < n; ++k) {
    val m = queued[k];
    const std::string id = text(m, "id");
    val row = append(c->queue, el("div", {{"class", "queued"}, {"data-message", id}}));
    append(row, el("span", {{"class", "queued-text"}}, text(m, "text")));
    append(row, widgets::button(sv(core::txt::kRemove), "small", [c, id] {
      val p = val::object();
      p.set("agent_id", c->agent_id);
      p.set("message_id", id);
      simple_call(c, "agents.unqueue", widgets::json(p));
    }));
    append(row, widgets::button(sv(core::txt::kStopAndSend), "small", [c] { simple_call(c, "agents.send_queued_now", params_for(*c)); }));
  }
  draw_thumbs(c);
}

void draw_head(const std::shared_ptr<Chat>& c) {
  val a = summary_of(*c);
  dom::clear(c->head);
  append(c->head, widgets::button(sv(core::txt::kBack), "round back", [c] { c->shell->navigate({core::Screen::Agents, {}}); }));
  val titles = append(c->head, el("div", {{"class", "chat-titles"}}));
  append(titles, el("h1", {{"class", "chat-title"}}, text(a, "title", c->agent_id)));
  const std::string status = text(a, "status");
  val sub = append(titles, el("div", {{"class", "chat-subtitle muted"}}));
  append(sub, el("span", {{"class", "mono"}}, text(a, "cwd")));
  if (!status.empty()) append(sub, widgets::status_pill(status));
  if (!dom::is_object(a)) return;

  std::vector<std::pair<std::string, std::string>> modes;
  for (std::string_view m : core::kModes) modes.push_back({sv(m), sv(core::mode_label(m))});
  append(c->head, widgets::select(modes, text(a, "mode"), sv(core::txt::kAccess), [c](const std::string& m) {
           val p = val::object();
           p.set("agent_id", c->agent_id);
           p.set("mode", m);
           simple_call(c, "agents.set_mode", widgets::json(p));
         }));
  // The provider's models, once the provider list is here.
  std::vector<std::pair<std::string, std::string>> models;
  const std::string model = text(a, "model");
  if (c->providers.isArray()) {
    for (int i = 0, n = c->providers["length"].as<int>(); i < n; ++i) {
      val p = c->providers[i];
      if (text(p, "provider") != text(a, "provider")) continue;
      val ms = p["models"];
      for (int k = 0, m = ms.isArray() ? ms["length"].as<int>() : 0; k < m; ++k)
        models.push_back({text(ms[k], "id"), text(ms[k], "label", text(ms[k], "id"))});
    }
  }
  if (!model.empty() && std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.first == model; }))
    models.insert(models.begin(), {model, model});
  if (model.empty()) models.insert(models.begin(), {"", sv(core::txt::kDefaultEffort)});
  append(c->head, widgets::select(models, model, sv(core::txt::kModel), [c](const std::string& m) {
           val p = val::object();
           p.set("agent_id", c->agent_id);
           if (!m.empty()) p.set("model", m);
           simple_call(c, "agents.set_model", widgets::json(p), sv(core::txt::kModelUpdated));
         }));
  val menu = append(c->head, el("details", {{"class", "menu"}}));
  append(menu, el("summary", {{"class", "round"}}, sv(core::txt::kMore)));
  val items = append(menu, el("div", {{"class", "menu-items"}, {"role", "menu"}}));
  const bool archived = widgets::number(a, "archived_at", -1) >= 0;
  append(items, widgets::button(sv(archived ? core::txt::kUnarchiveAction : core::txt::kArchiveAction), "", [c, archived, menu]() mutable {
    menu.set("open", false);
    val p = val::object();
    p.set("agent_id", c->agent_id);
    p.set("archived", !archived);
    const std::string done = sv(archived ? core::txt::kUnarchived : core::txt::kArchived);
    c->shell->rpc.call("agents.archive", widgets::json(p), [c, done](state::CallResult r) {
      if (!r.ok) return widgets::fail(*c->shell, r.error);
      c->shell->state.toast(done);
      // The closing agent may announce its last state after the archive's
      // own announcement; the list is read again from the store.
      c->shell->rpc.call("agents.list", "{\"include_archived\":true}", [c](state::CallResult l) {
        if (l.ok && l.result.isArray()) c->shell->state.set_agents(l.result);
      });
    });
  }));
  append(items, widgets::button(sv(core::txt::kDelete), "danger", [c, menu]() mutable {
    menu.set("open", false);
    if (!val::global("window").call<bool>("confirm", sv(core::txt::kConfirmDelete))) return;
    c->shell->rpc.call("agents.delete", params_for(*c), [c](state::CallResult r) {
      if (!r.ok) return widgets::fail(*c->shell, r.error);
      if (c->shell->state.agents.erase(c->agent_id) > 0)
        c->shell->state.agents_version.set(c->shell->state.agents_version.get() + 1);
      c->shell->navigate({core::Screen::Agents, {}});
    });
  }));
}

void fetch_older(const std::shared_ptr<Chat>& c) {
  if (c->items.empty()) return;
  val p = val::object();
  p.set("agent_id", c->agent_id);
  p.set("before_pos", static_cast<double>(c->items.front().pos));
  widgets::call(*c->shell, c->root, "timeline.fetch", widgets::json(p), [c](state::CallResult r) {
    if (!r.ok) return widgets::fail(*c->shell, r.error);
    c->has_older = widgets::flag(r.result, "has_older");
    const double before = c->list["scrollHeight"].as<double>();
    take_items(*c, r.result["items"]);
    draw_items(c);
    // Keep the reader's place: the new height goes above.
    c->list.set("scrollTop", c->list["scrollTop"].as<double>() + c->list["scrollHeight"].as<double>() - before);
  });
}

// Items after `after_seq` up to the newest, page by page.
void catch_up(const std::shared_ptr<Chat>& c, uint64_t after_seq) {
  val p = val::object();
  p.set("agent_id", c->agent_id);
  p.set("after_seq", static_cast<double>(after_seq));
  widgets::call(*c->shell, c->root, "timeline.fetch", widgets::json(p), [c](state::CallResult r) {
    if (!r.ok) return widgets::fail(*c->shell, r.error);
    if (current() != c) return;
    take_items(*c, r.result["items"]);
    draw_items(c);
    draw_controls(c);
    if (widgets::flag(r.result, "has_newer")) catch_up(c, c->max_seq);
  });
}

// Streamed text is drawn as it comes while the drawing done since the last
// animation frame stays within a budget; past it, the texts that grew wait
// for the next frame and are drawn together. Keeping the newest text in
// view needs a layout, so it waits for the frame as well: the page lays
// out once per frame however many deltas came.
constexpr double kDrawBudgetMs = 4;

// Draws the texts that grew since the last draw.
void draw_streamed(const std::shared_ptr<Chat>& c) {
  for (const std::string& id : std::exchange(c->streamed, {})) {
    auto it = std::find_if(c->items.rbegin(), c->items.rend(), [&](const Item& i) { return i.id == id; });
    if (it == c->items.rend() || it->view.node.isNull()) continue;
    if (!it->drawn) {
      draw_in_place(*c, {&*it});  // with its text as it is now
    } else {
      update_streamed(it->view, it->type, it->text, true);
    }
  }
}

// The frame after streamed draws: what waited is drawn, and the list
// follows the newest text when it was at the bottom before the first draw.
void ask_frame(const std::shared_ptr<Chat>& c) {
  if (c->frame_asked) return;
  c->frame_asked = true;
  c->stick = near_bottom(*c);
  std::weak_ptr<Chat> weak = c;
  val::global("requestAnimationFrame")(dom::function(
      [weak](val) {
        auto c = weak.lock();
        if (!c) return;
        c->frame_asked = false;
        c->frame_spent = 0;
        draw_streamed(c);
        if (c->stick) scroll_to_bottom(*c);
      },
      true));
}

void on_event(const std::shared_ptr<Chat>& c, val e) {
  if (text(e, "agent_id") != c->agent_id) return;
  if (!c->loaded) {
    c->early.push_back(e);
    return;
  }
  const std::string type = text(e, "type");
  if (type == "timeline") {
    take_items(*c, e["items"]);
    draw_items(c);
    draw_controls(c);
    return;
  }
  // A text delta: the item's text grows in place.
  const std::string item_id = text(e, "item_id");
  auto it = std::find_if(c->items.rbegin(), c->items.rend(), [&](const Item& i) { return i.id == item_id; });
  if (it == c->items.rend()) return catch_up(c, c->max_seq);
  const auto offset = static_cast<uint64_t>(widgets::number(e, "offset"));
  if (core::apply_delta(it->text, offset, text(e, "delta")) == core::DeltaResult::Gap) return catch_up(c, it->seq - 1);
  if (std::find(c->streamed.begin(), c->streamed.end(), item_id) == c->streamed.end()) c->streamed.push_back(item_id);
  if (c->frame_asked && c->frame_spent >= kDrawBudgetMs) return;
  ask_frame(c);
  const double start = monotonic_ms();
  draw_streamed(c);
  c->frame_spent += monotonic_ms() - start;
}

void subscribe(const std::shared_ptr<Chat>& c, bool again) {
  val p = val::object();
  p.set("agent_id", c->agent_id);
  if (again) p.set("after_seq", static_cast<double>(c->max_seq));
  widgets::call(*c->shell, c->root, "timeline.subscribe", widgets::json(p), [c, again](state::CallResult r) {
    if (current() != c) return;
    if (!r.ok) {
      if (r.error.starts_with("no agent")) {
        dom::clear(c->root);
        append(c->root, el("p", {{"class", "empty muted"}}, sv(core::txt::kChatNotFound)));
        return;
      }
      return widgets::fail(*c->shell, r.error);
    }
    if (!again) c->has_older = widgets::flag(r.result, "has_older");
    c->loaded = true;
    take_items(*c, r.result["items"]);
    draw_items(c);
    draw_controls(c);
    for (val& e : std::exchange(c->early, {})) on_event(c, e);
    if (!again) scroll_to_bottom(*c);
    if (widgets::flag(r.result, "has_newer")) catch_up(c, c->max_seq);
  });
}

void attach_pasted(const std::shared_ptr<Chat>& c, val e) {
  val items = e["clipboardData"].isUndefined() ? val::undefined() : e["clipboardData"]["items"];
  if (items.isUndefined() || items.isNull()) return;
  for (int k = 0, n = items["length"].as<int>(); k < n; ++k) {
    val item = items[k];
    const std::string type = item["type"].as<std::string>();
    if (item["kind"].as<std::string>() != "file" || !type.starts_with("image/")) continue;
    e.call<void>("preventDefault");
    val file = item.call<val>("getAsFile");
    if (file.isNull()) continue;
    val reader = val::global("FileReader").new_();
    std::weak_ptr<Chat> weak = c;
    dom::on(reader, "load", [weak, reader](val) {
      auto c = weak.lock();
      if (!c) return;
      // "data:image/png;base64,AAAA"
      const std::string url = reader["result"].as<std::string>();
      const size_t semi = url.find(';'), comma = url.find(',');
      if (!url.starts_with("data:") || semi == std::string::npos || comma == std::string::npos || semi > comma) return;
      c->images.push_back({url.substr(5, semi - 5), url.substr(comma + 1), url});
      draw_thumbs(c);
    });
    reader.call<void>("readAsDataURL", file);
  }
}

}  // namespace

void open_chat(val pane, const std::string& agent_id, Shell& shell) {
  auto c = std::make_shared<Chat>();
  current() = c;
  c->shell = &shell;
  c->agent_id = agent_id;
  std::weak_ptr<Chat> weak = c;
  c->actions.respond = [weak](const val& permission, const std::string& decision, std::function<void(bool)> done) {
    auto c = weak.lock();
    if (!c) return;
    val p = val::object();
    p.set("agent_id", c->agent_id);
    p.set("request_id", permission["request_id"]);
    if (permission["digest"].isString()) p.set("digest", permission["digest"]);
    p.set("decision", dom::parse_json(decision));
    c->shell->rpc.call("agents.respond", widgets::json(p), [done](state::CallResult r) { done(r.ok); });
  };
  shell.state.timeline_listener = [weak](val e) {
    if (auto c = weak.lock()) on_event(c, e);
  };
  c->root = append(pane, el("div", {{"class", "chat"}, {"data-agent", agent_id}}));
  c->head = append(c->root, el("header", {{"class", "chat-head"}}));
  c->list = append(c->root, el("div", {{"class", "timeline"}}));
  c->older = append(c->list, widgets::button(sv(core::txt::kOlder), "older", [weak] {
    if (auto c = weak.lock()) fetch_older(c);
  }));
  c->older.set("hidden", true);
  c->status = append(c->list, el("p", {{"class", "timeline-status muted"}}, sv(core::txt::kLoading)));
  c->box = append(c->list, el("div", {{"class", "items"}}));
  // A tool group remembers whether it is open (the toggle event does not
  // bubble; the list hears it on its way down). A group is known by its
  // first call, the first item inside it; every group drawn open sends one
  // toggle, so a page's worth of them must not each look through all groups.
  c->box.call<void>("addEventListener", std::string("toggle"), dom::function([weak](val e) {
    auto c = weak.lock();
    if (!c) return;
    val target = e["target"];
    val first = target.call<val>("querySelector", std::string(":scope > .item"));
    if (first.isNull()) return;
    auto g = c->groups.find(text(first["dataset"], "item"));
    if (g == c->groups.end() || !g->second.node.strictlyEquals(target)) return;
    c->group_open[g->first] = target["open"].as<bool>();
  }), true);
  c->working = append(c->list, el("div", {{"class", "working muted"}, {"hidden", ""}}, sv(core::txt::kWorking)));
  c->bottom = append(c->root, widgets::button(sv(core::txt::kToBottom), "small to-bottom", [weak] {
    if (auto c = weak.lock()) scroll_to_bottom(*c);
  }));
  val composer = append(c->root, el("div", {{"class", "composer"}}));
  c->queue = append(composer, el("div", {{"class", "queue"}, {"hidden", ""}}));
  c->thumbs = append(composer, el("div", {{"class", "thumbs"}, {"hidden", ""}}));
  c->input = append(composer, el("textarea", {{"rows", "3"}, {"aria-label", sv(core::txt::kWriteMessage)}}));
  val foot = append(composer, el("div", {{"class", "composer-foot"}}));
  c->hint = append(foot, el("span", {{"class", "hint"}}));
  c->buttons = append(foot, el("div", {{"class", "composer-buttons"}}));
  dom::on(c->input, "keydown", [weak](val e) {
    auto c = weak.lock();
    if (!c || e["key"].as<std::string>() != "Enter" || e["shiftKey"].as<bool>() || e["isComposing"].as<bool>()) return;
    e.call<void>("preventDefault");
    send(c);
  });
  dom::on(c->input, "paste", [weak](val e) {
    if (auto c = weak.lock()) attach_pasted(c, e);
  });
  draw_head(c);
  draw_controls(c);
  // One subscription per view: while the connection is not open yet, its
  // opening subscribes (resubscribe_chat); a call waiting for it here as
  // well would subscribe a second time and draw the whole page again.
  if (shell.rpc.is_open()) subscribe(c, false);
  widgets::call(shell, c->root, "providers.list", "{}", [weak](state::CallResult r) {
    auto c = weak.lock();
    if (!c || !r.ok) return;
    c->providers = r.result;
    draw_head(c);
  });
}

void close_chat() {
  auto& c = current();
  if (!c) return;
  c->shell->state.timeline_listener = nullptr;
  c->shell->rpc.call("timeline.unsubscribe", params_for(*c), [](state::CallResult) {});
  c.reset();
}

void chat_summary_changed() {
  auto c = current();
  if (!c || !c->root["isConnected"].as<bool>()) return;
  draw_head(c);
  draw_controls(c);
}

void resubscribe_chat(Shell& shell) {
  auto c = current();
  if (!c || c->shell != &shell || !c->root["isConnected"].as<bool>()) return;
  subscribe(c, c->loaded);
}

}  // namespace web::ui
