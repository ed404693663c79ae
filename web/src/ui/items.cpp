// The conversation's timeline items drawn as elements (see agents.hpp):
// bubbles, Markdown answers, reasoning, tool calls with their input,
// output, exit code and diffs, to-dos, turn ends, notices and the
// permission, plan and question cards. Text from the agent only ever
// becomes text nodes (or the Markdown renderer's nodes).
#include <emscripten.h>

#include <memory>
#include <string_view>

#include "web/src/core/chat.hpp"
#include "web/src/core/texts.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/agents.hpp"
#include "web/src/ui/markdown_view.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using widgets::text;

namespace {

// Each element of `places` (the empty element that holds an item's place)
// takes the attributes and the children of the element made for its item
// at the same index: the attributes it lacks are added after its own, so
// it ends up as the made element would be, and it stays in the list, where
// taking it out and putting another in costs more than filling it.
EM_JS(void, tw_fill_places, (emscripten::EM_VAL places_handle, emscripten::EM_VAL made_handle), {
  const places = Emval.toValue(places_handle), made = Emval.toValue(made_handle);
  for (let k = 0; k < places.length; ++k) {
    const place = places[k], item = made[k];
    // The write is skipped where the place already has the same value, as with the class and
    // data-item that ItemBatch::place gave it.
    for (const a of item.attributes)
      if (place.getAttribute(a.name) !== a.value) place.setAttribute(a.name, a.value);
    // Spreading copies the live childNodes list before append starts moving nodes out of it. The
    // nodes are moved, not cloned, so the made element ends up empty.
    place.append(...item.childNodes);
  }
});

// The thing a tool call works on, for its summary line.
std::string tool_target(const val& call) {
  val d = call["detail"];
  const std::string type = text(d, "type");
  if (type == "shell") return text(d, "command");
  if (type == "read" || type == "edit" || type == "write") return text(d, "path");
  if (type == "search") return text(d, "query");
  if (type == "fetch") return text(d, "url");
  if (type == "sub_agent") return text(d, "description");
  if (type == "mcp") return text(d, "server") + " · " + text(d, "tool");
  return text(call, "name");
}

// Writes nothing for an empty body, so callers can pass optional fields without a check and no
// label stands over an empty box.
void section(dom::Tree& t, std::string_view label, const std::string& body, const std::string& cls = "") {
  if (body.empty()) return;
  t.open("div", {{"class", "tool-section " + cls}});
  t.el("div", {{"class", "tool-section-label muted"}}, label);
  t.el("pre", {{"class", "mono"}}, body);
  t.close();
}

void write_diff(dom::Tree& t, const std::string& diff) {
  t.open("div", {{"class", "diff mono"}});
  // A row with no text is written as one space, so every diff line has a text node.
  for (const core::DiffRow& row : core::diff_rows(diff))
    t.el("div", {{"class", "diff-line " + sv(core::diff_class(row.kind))}}, row.text.empty() ? std::string_view(" ") : row.text);
  t.close();
}

// Writes one details element: the summary line with kind, target and state, then a body that
// depends on the detail's type. Each open must meet its close, or what is written next would land
// inside this call.
void write_tool_call(dom::Tree& t, const val& call) {
  val d = call["detail"];
  const std::string type = text(d, "type");
  const std::string status = text(call, "status");
  t.open("details", {{"class", "tool"}, {"data-status", status}, {"data-tool", type}});
  t.open("summary");
  t.el("span", {{"class", "tool-kind"}}, core::tool_kind_label(type, text(d, "tool")));
  const std::string target = tool_target(call);
  // The running label is built from the type and the target together. Once the call has ended, the
  // target stands alone, apart from a sub-agent's prefix.
  if (status == "running") {
    t.el("span", {{"class", "tool-target mono"}}, core::tool_running_label(type, target));
  } else {
    t.el("span", {{"class", "tool-target mono"}}, type == "sub_agent" ? sv(core::txt::kSubTask) + target : target);
  }
  t.el("span", {{"class", "tool-state muted"}}, core::tool_state_label(status));
  t.close();
  t.open("div", {{"class", "tool-body"}});
  if (type == "shell") {
    section(t, core::txt::kInput, "$ " + text(d, "command"), "input");
    section(t, core::txt::kOutput, text(d, "output"), "output");
    // The check is for a number, not for a non-zero value: exit code 0 becomes "0" and is shown,
    // while a missing or null code leaves the section out.
    if (d["exit_code"].isNumber()) section(t, core::txt::kExitCode, std::to_string(d["exit_code"].as<int>()), "exit");
  } else if (type == "edit") {
    section(t, core::txt::kInput, text(d, "path"), "input");
    const std::string diff = text(d, "diff");
    // Unlike section, write_diff opens its box even for empty text, so the check is made here.
    if (!diff.empty()) write_diff(t, diff);
  } else if (type == "write") {
    section(t, core::txt::kInput, text(d, "path"), "input");
    section(t, core::txt::kOutput, text(d, "preview"), "output");
  } else if (type == "sub_agent") {
    section(t, core::txt::kInput, text(d, "description"), "input");
    section(t, core::txt::kOutput, text(d, "result"), "output");
  } else if (type == "mcp" || type == "other") {
    section(t, core::txt::kInput, text(d, "input"), "input");
    section(t, core::txt::kOutput, text(d, "output"), "output");
  } else if (type == "plan") {
    write_markdown(t, text(d, "text"));
  } else {
    // Reads, searches, fetches and unknown types show what the summary shows, because they have no
    // branch of their own above.
    section(t, core::txt::kInput, target, "input");
  }
  // This stands outside the chain of types, so a failed call shows its error whatever its type,
  // below any output it had.
  const std::string error = text(call, "error");
  if (!error.empty()) t.el("div", {{"class", "error-box"}}, error);
  t.close();
  t.close();
}

// For 3 calls this gives the group's word followed by " · 3". Both tool_group and
// set_tool_group_count use it, so a changed count keeps the same wording.
std::string tool_group_label(size_t count) { return sv(core::txt::kToolGroup) + " · " + std::to_string(count); }

// The closed state of a card, or nothing while it is open.
void closed_state(val card, const val& p) {
  // The resolution must be an object, which permission_card checks first. Its decision is an
  // object too, and the word itself sits one level deeper.
  val res = p["resolution"];
  const std::string label = sv(core::resolution_label(text(res["decision"], "decision"), text(res, "by")));
  append(card, el("div", {{"class", "card-state"}, {"role", "status"}}, label));
}

// What the handlers of one card share. The actions and problem elements are set for an open card
// alone, so answer must not be called for a closed one.
struct CardState {
  val card = val::null();
  val actions = val::null();
  val problem = val::null();
};

// Sends `decision_json` for the card; a refusal says the request is stale.
void answer(const std::shared_ptr<CardState>& s, const val& p, const std::string& decision_json, ItemActions& actions) {
  // The controls are disabled before the request goes out, so a second click cannot send a second
  // decision. After a refusal they stay disabled, since the request is stale.
  val controls = s->actions.call<val>("querySelectorAll", std::string("button, input, textarea"));
  for (int i = 0, n = controls["length"].as<int>(); i < n; ++i) controls[i].set("disabled", true);
  actions.respond(p, decision_json, [s](bool ok) {
    if (ok) return;  // the item's update closes the card
    s->problem.set("hidden", false);
    s->problem.set("textContent", sv(core::txt::kStale));
  });
}

// Builds the card for one request: a title and its subject by kind, then either the closed state
// or the controls. The click handlers send their decision through answer.
val permission_card(const val& item, const val& p, ItemActions& actions) {
  const std::string kind = text(p, "kind");
  // A request counts as open until its record holds a resolution object. The state is fixed when
  // the card is drawn, so a later resolution needs the card drawn again.
  const bool open = !dom::is_object(p["resolution"]);
  val card = el("div", {{"class", "card " + kind + (open ? " open" : " closed")}, {"data-request", text(p, "request_id")}});
  auto s = std::make_shared<CardState>();
  s->card = card;
  if (kind == "plan") {
    append(card, el("div", {{"class", "card-title"}}, sv(core::txt::kPlanCard)));
    val plan = p["detail"];
    // A plan without text of its own falls back to the request's title.
    append(card, markdown_view(text(plan, "text", text(p, "title"))));
  } else if (kind == "question") {
    append(card, el("div", {{"class", "card-title"}}, sv(core::txt::kQuestionCard)));
  } else {
    append(card, el("div", {{"class", "card-title"}}, sv(core::txt::kPermissionCard)));
    val detail = p["detail"];
    append(card, el("div", {{"class", "card-question"}},
                    sv(core::permission_question(text(detail, "type"), text(p, "tool_name")))));
    const std::string command = text(detail, "command");
    // A command is shown with a "$ " before it. Requests without one, such as those for files,
    // show their title instead.
    append(card, el("pre", {{"class", "card-target mono"}}, command.empty() ? text(p, "title") : "$ " + command));
  }
  // A closed card ends here, so it has no controls and no hidden problem box.
  if (!open) {
    closed_state(card, p);
    return card;
  }
  s->actions = append(card, el("div", {{"class", "card-actions"}}));
  s->problem = el("div", {{"class", "card-problem error-box"}, {"role", "alert"}, {"hidden", ""}});
  // The handlers run on later clicks and keep this pointer, not a copy, so the caller's
  // ItemActions must live as long as the card can be clicked.
  ItemActions* acts = &actions;
  if (kind == "plan") {
    val note = append(s->actions, el("textarea", {{"rows", "2"}, {"placeholder", sv(core::txt::kRevisePlaceholder)}}));
    append(s->actions, widgets::button(sv(core::txt::kApprovePlan), "primary", [s, p, acts] {
      answer(s, p, "{\"decision\":\"allow\"}", *acts);
    }));
    append(s->actions, widgets::button(sv(core::txt::kRevisePlan), "", [s, p, acts, note] {
      // The note is free text, so the decision is built as an object and turned into JSON, which
      // escapes quotes and line breaks. The fixed decisions can be plain strings. An empty note
      // sends no message.
      val d = val::object();
      d.set("decision", std::string("deny"));
      const std::string msg = note["value"].as<std::string>();
      if (!msg.empty()) d.set("message", msg);
      answer(s, p, widgets::json(d), *acts);
    }));
  } else if (kind == "question") {
    val questions = p["questions"];
    const int nq = questions.isArray() ? questions["length"].as<int>() : 0;
    std::vector<val> groups;
    for (int qi = 0; qi < nq; ++qi) {
      val q = questions[qi];
      val group = append(s->actions, el("fieldset", {{"class", "question"}}));
      append(group, el("legend", {}, text(q, "question")));
      const bool multi = widgets::flag(q, "multi_select");
      val options = q["options"];
      const int no = options.isArray() ? options["length"].as<int>() : 0;
      if (!multi && no > 0) append(group, el("div", {{"class", "muted"}}, std::to_string(no) + " seçenekten birini seç"));
      // Radio buttons with one name exclude each other. With the index in it, request "r1" gives
      // "r1-0" and "r1-1", so a choice in one question does not clear the choice in another.
      const std::string name = text(p, "request_id") + "-" + std::to_string(qi);
      for (int oi = 0; oi < no; ++oi) {
        val label = append(group, el("label", {{"class", "option"}}));
        val input = append(label, el("input", {{"type", multi ? "checkbox" : "radio"}, {"name", name}, {"value", text(options[oi], "label")}}));
        (void)input;
        append(label, el("span", {}, text(options[oi], "label")));
      }
      // The free text field is added even to a question without options, which could not be
      // answered otherwise.
      append(group, el("input", {{"type", "text"}, {"class", "other"}, {"placeholder", sv(core::txt::kOtherAnswer)}}));
      groups.push_back(group);
    }
    append(s->actions, widgets::button(sv(core::txt::kSendAnswer), "primary", [s, p, acts, questions, groups] {
      // [question, answer] pairs; several answers of a question go as a list.
      val pairs = val::array();
      // One group was pushed per question, so the same index serves both lists.
      for (size_t qi = 0; qi < groups.size(); ++qi) {
        val chosen = val::array();
        // This matches checked boxes and radio buttons. The text field cannot be checked and is
        // read separately below.
        val boxes = groups[qi].call<val>("querySelectorAll", std::string("input:checked"));
        for (int i = 0, n = boxes["length"].as<int>(); i < n; ++i) chosen.call<void>("push", boxes[i]["value"]);
        val other = groups[qi].call<val>("querySelector", std::string("input.other"));
        const std::string free = other["value"].as<std::string>();
        // Typed text is added to the picked options and does not replace them, so one picked radio
        // button plus text makes two answers.
        if (!free.empty()) chosen.call<void>("push", free);
        val pair = val::array();
        pair.call<void>("push", questions[static_cast<int>(qi)]["question"]);
        // One answer "A" is sent as ["Q", "A"], two as ["Q", ["A", "B"]], and none as ["Q", []].
        pair.call<void>("push", chosen["length"].as<int>() == 1 ? chosen[0] : chosen);
        pairs.call<void>("push", pair);
      }
      val d = val::object();
      d.set("decision", std::string("answer"));
      d.set("answers", pairs);
      answer(s, p, widgets::json(d), *acts);
    }));
  } else {
    val allow_row = append(s->actions, el("div", {{"class", "allow-row"}}));
    // The switch is made before the button whose handler reads it, though it is placed after that
    // button. Its state is read at the click, not when the card is drawn.
    val always = el("input", {{"type", "checkbox"}, {"role", "switch"}});
    append(allow_row, widgets::button(sv(core::txt::kAllow), "primary", [s, p, acts, always] {
      answer(s, p, always["checked"].as<bool>() ? "{\"decision\":\"allow\",\"remember\":true}" : "{\"decision\":\"allow\"}", *acts);
    }));
    val switch_label = append(allow_row, el("label", {{"class", "switch"}}));
    append(switch_label, always);
    append(switch_label, el("span", {}, sv(core::txt::kAlwaysAllow)));
    append(s->actions, widgets::button(sv(core::txt::kDeny), "", [s, p, acts] { answer(s, p, "{\"decision\":\"deny\"}", *acts); }));
  }
  // The problem box sits below the controls and stays hidden until answer reveals it.
  append(card, s->problem);
  (void)item;
  return card;
}

}  // namespace

// Brings a message or reasoning item up to date. The text must be the whole text so far, not the
// newest piece, and the node must already hold the elements that ItemBatch::item writes for that
// type.
void update_streamed(ItemView& view, const std::string& type, const std::string& text, bool streaming) {
  val& node = view.node;
  node.call<void>("setAttribute", std::string("data-streaming"), std::string(streaming ? "true" : "false"));
  if (type == "reasoning") {
    val summary = node.call<val>("querySelector", std::string("summary"));
    summary.set("textContent", sv(streaming ? core::txt::kThinking : core::txt::kThought));
    // Reasoning is plain text, so its content is replaced on each call and no live view is kept.
    node.call<val>("querySelector", std::string(".reasoning-text")).set("textContent", text);
    return;
  }
  // The live view is made on the first streaming call and kept in the view. The last call, with
  // streaming false, then still goes to it, while a message without one is drawn whole.
  if (!view.body) {
    // A finished message drawn whole once; one that streams keeps its view.
    val body = node.call<val>("querySelector", std::string(".message-body"));
    // The body may hold an earlier drawing, which would otherwise stay above the new one.
    dom::clear(body);
    if (!streaming) {
      append(body, markdown_view(text));
      return;
    }
    view.body = std::make_shared<LiveMarkdown>();
    append(body, view.body->root());
  }
  view.body->update(text);
}

val render_item_place(const std::string& type, const std::string& id) {
  ItemBatch batch;
  batch.place(type, id);
  ItemActions none;
  return batch.make(none).front().node;
}

ItemView render_item(const val& item, const std::string& body_text, ItemActions& actions) {
  ItemBatch batch;
  batch.item(item, body_text);
  // The batch holds one item, so the front exists. The view is moved out of the temporary list.
  return std::move(batch.make(actions).front());
}

// Writes an empty element with the same class and data-item as the full item, so it can be found
// and kept in order before fill gives it content.
void ItemBatch::place(const std::string& type, const std::string& id) {
  tree_.el("div", {{"class", "item " + type}, {"data-item", id}});
  ++count_;
}

// Writes one item as one top element of the batch. Parts that need handlers or a live view are
// queued in live_ and added by finish, once real elements exist.
void ItemBatch::item(const val& item, const std::string& body_text) {
  val kind = item["kind"];
  const std::string type = text(kind, "type");
  dom::Tree& t = tree_;
  t.open("div", {{"class", "item " + type}, {"data-item", text(item, "id")}});
  if (type == "user_message") {
    t.open("div", {{"class", "bubble"}});
    const std::string source = text(kind, "source");
    // A prefix test, so any source that begins with "job" marks the message as coming from a
    // routine.
    if (source.starts_with("job")) t.el("div", {{"class", "routine muted"}}, core::txt::kFromRoutine);
    t.el("div", {{"class", "bubble-text"}}, text(kind, "text"));
    const int images = static_cast<int>(widgets::number(kind, "image_count"));
    if (images > 0) {
      t.open("div", {{"class", "thumbs"}});
      for (int i = 0; i < images; ++i) t.el("span", {{"class", "thumb"}}, core::txt::kImage);
      t.close();
    }
    t.close();
  } else if (type == "assistant_message") {
    const bool streaming = widgets::flag(kind, "streaming");
    // The attribute belongs to the item's own element, where update_streamed sets it later, so it
    // is written before the body is opened.
    t.attr("data-streaming", streaming ? "true" : "false");
    t.open("div", {{"class", "message-body"}});
    // A finished message is drawn whole once; one that streams gets its
    // live view once made.
    if (streaming) {
      // count_ is raised at the end of this method, so here it is still this item's index, which
      // finish uses to find its view.
      live_.push_back({count_, item, type, body_text});
    } else {
      write_markdown(t, body_text);
    }
    t.close();
  } else if (type == "reasoning") {
    const bool streaming = widgets::flag(kind, "streaming");
    t.attr("data-streaming", streaming ? "true" : "false");
    t.open("details", {{"class", "reasoning"}});
    t.el("summary", {}, streaming ? core::txt::kThinking : core::txt::kThought);
    t.el("div", {{"class", "reasoning-text muted"}}, body_text);
    t.close();
  } else if (type == "tool_call") {
    write_tool_call(t, kind);
  } else if (type == "todo") {
    t.el("div", {{"class", "todos-title"}}, core::txt::kTodos);
    t.open("ul", {{"class", "todos"}});
    val items = kind["items"];
    for (int i = 0, n = items.isArray() ? items["length"].as<int>() : 0; i < n; ++i)
      t.el("li", {{"class", "todo " + text(items[i], "status")}}, text(items[i], "text"));
    t.close();
  } else if (type == "permission") {
    live_.push_back({count_, item, type, {}});  // its card has buttons
  } else if (type == "turn_ended") {
    std::string line(core::turn_end_label(text(kind, "outcome")));
    // The value is read as a double because an int of milliseconds would overflow after about 24.8
    // days.
    if (kind["duration_ms"].isNumber()) line += " · " + core::duration_label(static_cast<uint64_t>(kind["duration_ms"].as<double>()));
    t.el("div", {{"class", "turn-end muted"}}, line);
    const std::string error = text(kind, "error");
    if (!error.empty()) t.el("div", {{"class", "error-box"}}, error);
  } else if (type == "error") {
    t.el("div", {{"class", "error-box"}}, text(kind, "message"));
  } else if (type == "notice") {
    t.el("div", {{"class", "notice " + text(kind, "level")}}, core::notice_label(text(kind, "code"), text(kind, "text")));
  }
  // An unknown type leaves an empty element, but it is still counted, so the items after it keep
  // their indexes.
  t.close();
  ++count_;
}

// Makes the batch's elements and returns one view for each, in the order they were added. An empty
// batch returns before the tree is made.
std::vector<ItemView> ItemBatch::make(ItemActions& actions) {
  if (count_ == 0) return {};
  return finish(tree_.make().top, actions);
}

// Puts the batch into elements that are already in the page. The places must match the added items
// in number and order, as they are paired by index.
std::vector<ItemView> ItemBatch::fill(const std::vector<val>& places, ItemActions& actions) {
  if (count_ == 0) return {};
  val made = tree_.make().top;
  val into = val::array();
  for (const val& p : places) into.call<void>("push", p);
  // The places are filled before finish runs, because it looks for the message body inside them.
  // The views then point at the places, not at the emptied elements.
  tw_fill_places(into.as_handle(), made.as_handle());
  return finish(into, actions);
}

std::vector<ItemView> ItemBatch::finish(const val& nodes, ItemActions& actions) {
  std::vector<ItemView> views(count_);
  // The k-th view takes the k-th top element. This holds because each method that raises count_
  // writes exactly one top element.
  for (size_t k = 0; k < count_; ++k) views[k].node = nodes[k];
  for (Live& l : live_) {
    ItemView& view = views[l.index];
    if (l.type == "permission") {
      append(view.node, permission_card(l.item, l.item["kind"], actions));
    } else {
      // Besides permissions, item queues only streaming messages, so passing true makes the live
      // view here.
      update_streamed(view, l.type, l.text, true);
    }
  }
  // Both are reset together, or a later batch would apply old indexes to new views.
  live_.clear();
  count_ = 0;
  return views;
}

// Writes the group's element with its summary alone; no tool call is put inside here. Its view is
// counted like an item's.
void ItemBatch::tool_group(bool open, size_t count) {
  tree_.open("details", {{"class", "tool-group"}});
  // The mere presence of the attribute opens a details element, so its value is empty.
  if (open) tree_.attr("open", "");
  tree_.el("summary", {}, tool_group_label(count));
  tree_.close();
  ++count_;
}

// Relies on the summary being the group's first child, as tool_group writes it. Tool calls must
// therefore be added after it.
void set_tool_group_count(const val& group, size_t count) { group["firstChild"].set("textContent", tool_group_label(count)); }

}  // namespace web::ui
