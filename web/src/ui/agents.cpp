// The agent list (/) beside the pane of the route: the start view, the
// new-agent form or a conversation. The list follows the agent events
// through `AppState::agents`; its filter lasts as long as the page.
#include <algorithm>

#include "web/src/core/chat.hpp"
#include "web/src/core/texts.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/agents.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using widgets::text;

namespace {

// What the list keeps between drawings. `root` is null until the first show_agents and is not
// reset when the list leaves the page, so its users check isConnected as well. `selected` is empty
// unless the route is a conversation.
struct ListView {
  val root = val::null();  // the list's element while it is in the page
  core::Filter filter = core::Filter::All;
  std::string selected;
};
// Allocated once and never deleted, so the handle in `root` is not released by a static destructor
// at exit.
ListView& list_view() {
  static ListView* v = new ListView();
  return *v;
}

// Empties `rows` and builds each row again from the agents, the filter and the selection. The
// click handlers keep `shell` by reference, so it must outlive the rows.
void draw_rows(val rows, Shell& shell) {
  ListView& v = list_view();
  dom::clear(rows);
  std::vector<val> agents;
  for (const auto& [id, a] : shell.state.agents) agents.push_back(a);
  // Newest change first.
  std::stable_sort(agents.begin(), agents.end(), [](const val& a, const val& b) {
    // The agents come out of the map in id order, and the stable sort keeps that order for equal
    // times. With times a=100, b=200, c=100 the rows are b, a, c.
    return widgets::number(a, "updated_at") > widgets::number(b, "updated_at");
  });
  // No agents at all, archived ones included; a filter that merely hides them all ends in the
  // other message, after the loop.
  if (agents.empty()) {
    val empty = append(rows, el("div", {{"class", "empty"}}));
    append(empty, el("p", {{"class", "muted"}}, sv(core::txt::kNoAgents)));
    append(empty, widgets::button(sv(core::txt::kNewAgent), "primary", [&shell] { shell.navigate({core::Screen::NewAgent, {}}); }));
    return;
  }
  // Read once, so the ages of all rows are measured from the same moment.
  const int64_t now = widgets::now_ms();
  int shown = 0;
  for (const val& a : agents) {
    const std::string id = text(a, "id");
    const std::string status = text(a, "status");
    val attention = a["attention"];
    // The fallback -1 marks a missing time: no `archived_at` gives -1 and false, while a time of 0
    // or later means archived.
    const bool archived = widgets::number(a, "archived_at", -1) >= 0;
    if (!core::in_filter(v.filter, archived, status, dom::is_object(attention))) continue;
    ++shown;
    const core::Route target{core::Screen::Chat, id};
    val row = append(rows, el("a", {{"class", id == v.selected ? "agent-row selected" : "agent-row"},
                                    {"href", core::route_path(target)},
                                    {"data-agent", id}}));
    if (id == v.selected) row.call<void>("setAttribute", std::string("aria-current"), std::string("page"));
    // Without preventDefault the browser would follow the href and load the page anew, losing the
    // filter and the connection. `target` is copied because the handler outlives this pass of the
    // loop.
    dom::on(row, "click", [&shell, target](val e) {
      e.call<void>("preventDefault");
      shell.navigate(target);
    });
    const std::string provider = text(a, "provider");
    append(row, widgets::provider_tile(provider, provider == "claude" ? "Claude Code" : provider == "codex" ? "Codex" : provider));
    val body = append(row, el("div", {{"class", "agent-body"}}));
    val head = append(body, el("div", {{"class", "agent-head"}}));
    append(head, el("span", {{"class", "agent-title"}}, text(a, "title", id)));
    const double at = widgets::number(a, "updated_at", widgets::number(a, "created_at"));
    append(head, el("span", {{"class", "agent-age muted"}}, core::relative_time(now, static_cast<int64_t>(at))));
    const std::string preview = text(a, "preview");
    if (!preview.empty()) append(body, el("div", {{"class", "agent-preview muted"}}, preview));
    if (dom::is_object(attention))
      append(body, el("div", {{"class", "agent-attention"}}, core::attention_line(text(attention, "kind"), text(attention, "tool_name"))));
    val foot = append(body, el("div", {{"class", "agent-foot"}}));
    append(foot, el("span", {{"class", "agent-cwd mono muted"}}, text(a, "cwd")));
    append(foot, widgets::status_pill(status));
  }
  if (shown == 0) append(rows, el("p", {{"class", "empty muted"}}, sv(core::txt::kNoneInFilter)));
}

// Returns the list not yet attached; the caller puts it into the page and keeps it as `root`.
val build_list(Shell& shell) {
  ListView& v = list_view();
  val list = el("aside", {{"class", "agent-list"}, {"aria-label", sv(core::txt::kAgents)}});
  val head = append(list, el("div", {{"class", "list-head"}}));
  append(head, el("h1", {}, sv(core::txt::kAgents)));
  append(head, widgets::button(sv(core::txt::kNewAgent), "primary", [&shell] { shell.navigate({core::Screen::NewAgent, {}}); }));
  val filters = append(list, el("div", {{"class", "segmented filters"}, {"role", "group"}}));
  // Made before the filter buttons, whose handlers capture it, but appended after them to stand
  // below.
  val rows = el("div", {{"class", "agent-rows"}});
  const std::pair<core::Filter, std::string_view> choices[] = {
      {core::Filter::All, core::txt::kAll}, {core::Filter::Waiting, core::txt::kWaiting}, {core::Filter::Archived, core::txt::kArchive}};
  for (const auto& choice : choices) {
    const core::Filter f = choice.first;
    val b = append(filters, widgets::button(sv(choice.second)));
    b.call<void>("setAttribute", std::string("aria-pressed"), std::string(f == v.filter ? "true" : "false"));
    dom::on(b, "click", [f, filters, rows, &shell](val e) mutable {
      // Set before the redraw, since draw_rows reads the filter from the shared view.
      list_view().filter = f;
      val buttons = filters.call<val>("querySelectorAll", std::string("button"));
      for (int i = 0, n = buttons["length"].as<int>(); i < n; ++i)
        buttons[i].call<void>("setAttribute", std::string("aria-pressed"), std::string("false"));
      // After all buttons are reset, the one that owns the handler is pressed, so exactly one
      // stays marked.
      e["currentTarget"].call<void>("setAttribute", std::string("aria-pressed"), std::string("true"));
      draw_rows(rows, shell);
    });
  }
  append(list, rows);
  draw_rows(rows, shell);
  return list;
}

}  // namespace

// Adds to `pane` without clearing it. The selection is set before build_list, which draws the rows
// from it. close_chat must precede open_chat, which replaces the current conversation without
// unsubscribing it: going from chat a to chat b, a is unsubscribed first, then b is opened.
void show_agents(val pane, const core::Route& route, Shell& shell) {
  ListView& v = list_view();
  v.selected = route.screen == core::Screen::Chat ? route.id : std::string();
  close_chat();
  val layout = append(pane, el("div", {{"class", "agents-layout"}}));
  v.root = append(layout, build_list(shell));
  val side = append(layout, el("section", {{"class", "agent-pane"}}));
  if (route.screen == core::Screen::NewAgent) {
    show_new_chat(side, shell);
  } else if (route.screen == core::Screen::Chat) {
    open_chat(side, route.id, shell);
  } else {
    val start = append(side, el("div", {{"class", "start-view"}}));
    append(start, el("p", {{"class", "muted"}}, sv(core::txt::kPickAgent)));
  }
}

void refresh_agent_list(Shell& shell) {
  ListView& v = list_view();
  // The null test comes first because reading a property of a JavaScript null throws. A list that
  // was shown but has since left the page is skipped too.
  if (v.root.isNull() || !v.root["isConnected"].as<bool>()) return;
  // Only the contents of this element are replaced; the element itself stays, so the filter
  // buttons' handlers still point at the rows on the page.
  val rows = v.root.call<val>("querySelector", std::string(".agent-rows"));
  if (!rows.isNull()) draw_rows(rows, shell);
}

}  // namespace web::ui
