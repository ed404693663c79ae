// The folder browser over fs.list_dir (the new-agent form and the job
// editor): crumbs, the parent folder, a filter, the sub-folders (git ones
// marked) and "Bu klasörü kullan".
#include <memory>

#include "web/src/core/texts.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/agents.hpp"

namespace web::ui::widgets {

using dom::append;
using dom::el;

namespace {

// One Browser is shared by the reply and button callbacks, which keep it alive after
// folder_browser returns. The shell is borrowed and must outlive them.
struct Browser {
  Shell* shell = nullptr;
  val node = val::null();
  std::function<void(const std::string&)> chosen;
};

void list_folder(const std::shared_ptr<Browser>& b, const std::string& path);

// Rebuilds the browser's content from one listing. The node itself stays, so the caller's handle
// to it remains good from folder to folder.
void draw_listing(const std::shared_ptr<Browser>& br, val listing) {
  val b = br->node;
  dom::clear(b);
  const std::string path = text(listing, "path");
  b.call<void>("setAttribute", std::string("data-path"), path);
  val crumbs = append(b, el("nav", {{"class", "crumbs"}, {"aria-label", sv(core::txt::kWorkFolder)}}));
  std::string prefix;
  size_t start = 0;
  // For "/home/a" the first part is empty and leaves the prefix empty, then "home" gives "/home"
  // and "a" gives "/home/a". The <= lets a path ending in a slash finish with an empty last part,
  // which gets no crumb.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    prefix += (start == 0 ? "" : "/") + part;
    if (start == 0 && part.empty()) {
      prefix = "";
    } else if (!part.empty()) {
      // The prefix keeps growing in later rounds, so the handler takes its own copy.
      const std::string target = prefix;
      append(crumbs, button(part, "crumb", [br, target] { list_folder(br, target); }));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  val tools = append(b, el("div", {{"class", "browser-tools"}}));
  if (listing["parent"].isString()) {
    const std::string parent = listing["parent"].as<std::string>();
    append(tools, button(sv(core::txt::kParentFolder), "", [br, parent] { list_folder(br, parent); }));
  }
  val filter = append(tools, el("input", {{"type", "search"}, {"placeholder", sv(core::txt::kFilter)}, {"aria-label", sv(core::txt::kFilter)}}));
  val entries = append(b, el("ul", {{"class", "entries"}}));
  val list = listing["entries"];
  for (int i = 0, n = list.isArray() ? list["length"].as<int>() : 0; i < n; ++i) {
    val e = list[i];
    if (!flag(e, "is_dir")) continue;
    const std::string to = text(e, "path");
    // The filter below matches against data-name, so a row must carry it.
    val item = append(entries, el("li", {{"data-name", text(e, "name")}}));
    val open = append(item, button(text(e, "name"), "entry", [br, to] { list_folder(br, to); }));
    if (flag(e, "is_git_repo")) append(open, el("span", {{"class", "git-mark"}, {"title", "git"}}, "git"));
  }
  // Both sides are lowercased, so "DOC" finds "docs". Rows are hidden, not removed, and an empty
  // filter shows them again.
  dom::on(filter, "input", [filter, entries](val) mutable {
    const std::string needle = val::global("String")(filter["value"]).call<std::string>("toLowerCase");
    val items = entries["children"];
    for (int i = 0, n = items["length"].as<int>(); i < n; ++i) {
      val li = items[i];
      const std::string name = li.call<val>("getAttribute", std::string("data-name")).call<std::string>("toLowerCase");
      li.set("hidden", !needle.empty() && name.find(needle) == std::string::npos);
    }
  });
  append(b, button(sv(core::txt::kUseFolder), "primary", [br, path] {
    // The node leaves the page before the callback runs, so the job editor's check for an open
    // browser finds none afterwards.
    br->node.call<void>("remove");
    br->chosen(path);
  }));
}

void list_folder(const std::shared_ptr<Browser>& b, const std::string& path) {
  val params = val::object();
  // An empty path is left out of the request, which leaves the choice of the first folder to
  // fs.list_dir.
  if (!path.empty()) params.set("path", path);
  b->shell->rpc.call("fs.list_dir", json(params), [b](state::CallResult r) {
    // The reply can arrive after the browser was removed, and then nothing is drawn. A refusal
    // returns before draw_listing clears the node, so the previous folder stays usable.
    if (!b->node["isConnected"].as<bool>()) return;
    if (!r.ok) return fail(*b->shell, r.error);
    draw_listing(b, r.result);
  });
}

}  // namespace

// Returns the node while it is still empty, as the listing comes with the reply. The container
// must be in the page by then.
val folder_browser(Shell& shell, val container, const std::string& start,
                   std::function<void(const std::string&)> chosen) {
  auto b = std::make_shared<Browser>();
  b->shell = &shell;
  b->node = append(container, el("div", {{"class", "folder-browser"}}));
  b->chosen = std::move(chosen);
  list_folder(b, start);
  return b->node;
}

}  // namespace web::ui::widgets
