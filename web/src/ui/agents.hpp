#pragma once
// The agent screens (WebAssembly build): the agent list beside a pane that
// holds a start view (/), the new-agent form (/new, new_chat.cpp) or one
// conversation (/chat/:id, chat.cpp, its items drawn by items.cpp), and the
// small widgets they share (widgets.cpp). Everything from the daemon is
// drawn as elements and text nodes, never as HTML text; assistant text goes
// through the Markdown renderer, which builds nodes the same way.
#include <emscripten/val.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/src/core/panel.hpp"
#include "web/src/dom.hpp"
#include "web/src/state/state.hpp"
#include "web/src/ui/markdown_view.hpp"

namespace web::ui {

using emscripten::val;

inline std::string sv(std::string_view s) { return std::string(s); }

// What the agent screens need of the shell.
struct Shell {
  state::AppState& state;
  state::Rpc& rpc;
  std::function<void(const core::Route&)> navigate;
};

// Draws the list and the route's pane into `pane`; closes a conversation
// that the route leaves (its timeline is unsubscribed).
void show_agents(val pane, const core::Route& route, Shell& shell);
// Redraws the list alone (agent events); the pane stays.
void refresh_agent_list(Shell& shell);
// After every opening of the connection: the open conversation subscribes,
// again from its newest sequence once its first page came (a conversation
// opened while the connection is not open waits for this).
void resubscribe_chat(Shell& shell);

// The pane's screens.
void show_new_chat(val pane, Shell& shell);
void open_chat(val pane, const std::string& agent_id, Shell& shell);
void close_chat();
// The open conversation's agent summary changed (head, composer, queue).
void chat_summary_changed();

// ---- Widgets ----
namespace widgets {

// A JSON text member, or `fallback`.
std::string text(const val& object, const char* key, const std::string& fallback = "");
double number(const val& object, const char* key, double fallback = 0);
bool flag(const val& object, const char* key);
// JSON text of a value built in the page (the params of a call).
std::string json(const val& value);
val button(const std::string& label, const std::string& cls = "", std::function<void()> click = {});
// A <select> of (value, label) pairs with `current` chosen.
val select(const std::vector<std::pair<std::string, std::string>>& options, const std::string& current,
           const std::string& label, std::function<void(const std::string&)> changed);
// The status pill of an agent.
val status_pill(const std::string& status);
// The provider's tile: its icon for Claude Code and Codex, else initials.
val provider_tile(const std::string& provider, const std::string& name);
// Milliseconds since the epoch on the page's clock.
int64_t now_ms();
// A fresh id with `prefix` ("create-", "msg-").
std::string fresh_id(std::string_view prefix);
// The daemon's error as a toast.
void fail(Shell& shell, const std::string& error);
// A call made for a view: asked again shortly while the connection is not
// open yet, and its answer dropped once `root` has left the page.
void call(Shell& shell, val root, const std::string& method, const std::string& params,
          std::function<void(state::CallResult)> done);
// The folder browser (fs.list_dir) opened in `container` at `start` (the
// home folder when empty); "Bu klasörü kullan" removes it and calls `chosen`
// with the folder. Returns the browser's element.
val folder_browser(Shell& shell, val container, const std::string& start,
                   std::function<void(const std::string&)> chosen);

}  // namespace widgets

// ---- Items ----

// What an item's cards call back with.
struct ItemActions {
  // agents.respond with the request's id and digest and `decision`, a
  // JSON object text; `done` gets whether the daemon took it.
  std::function<void(const val& permission, const std::string& decision_json, std::function<void(bool)> done)> respond;
};
// One drawn item: its element and, for an assistant message that streams,
// its Markdown body, which streamed text redraws block by block.
struct ItemView {
  val node = val::null();
  std::shared_ptr<LiveMarkdown> body;
};
// One timeline item drawn; `text` is the item's text as held (streamed
// messages are rebuilt from their deltas).
ItemView render_item(const val& item, const std::string& text, ItemActions& actions);
// The item's own element, empty: what render_item fills, and what holds an
// item's place in the list until it is drawn.
val render_item_place(const std::string& type, const std::string& id);
// Items drawn together, as render_item and render_item_place draw them one
// by one: their elements are described in one dom::Tree and made in one
// call into the page, and what holds live handles (a streaming message's
// Markdown view, a card's buttons) is added to its item afterwards.
class ItemBatch {
 public:
  void item(const val& item, const std::string& text);
  void place(const std::string& type, const std::string& id);
  // An empty tool group, open or closed, whose summary counts `count` calls.
  void tool_group(bool open, size_t count);
  // The views in the order the items were added; the batch is then empty.
  std::vector<ItemView> make(ItemActions& actions);
  // The same, for items (added with `item`) whose places are held by the
  // empty elements `places` (one per item, in order): each item is drawn
  // into its place, whose element stays and becomes its view's node.
  std::vector<ItemView> fill(const std::vector<val>& places, ItemActions& actions);

 private:
  std::vector<ItemView> finish(const val& nodes, ItemActions& actions);
  struct Live {
    size_t index = 0;
    val item = val::undefined();
    std::string type;
    std::string text;
  };
  dom::Tree tree_;
  std::vector<Live> live_;
  size_t count_ = 0;
};
// The tool group "Yaptıkları · `count`" is ItemBatch::tool_group; the
// caller adds the drawn tool calls after its summary and keeps the count
// with `set_tool_group_count`.
void set_tool_group_count(const val& group, size_t count);
// Redraws the streamed text of the item in `view` from `text`: the
// reasoning text, or the changed blocks of a message's Markdown.
void update_streamed(ItemView& view, const std::string& type, const std::string& text, bool streaming);

}  // namespace web::ui
