/*
 * Turns timeline items into the text that a provider taking over an agent reads first. `prompt`
 * asks `line` for one entry per item, and `line` uses `step` to word tool calls and `clip` to
 * shorten long texts. The entries are then fitted into a byte budget, dropping from the middle, so
 * the start of the conversation and its newest part stay. Cuts inside a text fall on character
 * starts, so they do not split a UTF-8 sequence.
 */
#include "tw-daemon/src/agents/handoff.hpp"

#include <fmt/format.h>

#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::agents::handoff {

namespace tl = tw_protocol::timeline;

namespace {

// Byte offsets of the character starts of `s`.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    // A byte that starts no valid sequence gives length 0 and counts as one character, so the loop
    // moves on even in malformed text.
    const size_t n = p[i] < 0x80 ? 1 : tw::utf8_sequence_length(p + i, end);
    i += n == 0 ? 1 : n;
  }
  return out;
}

// The last `n` characters of `s`, "…" first, when it has more than `n`.
std::string last_chars(std::string_view s, size_t n) {
  const auto starts = char_starts(s);
  if (starts.size() <= n) return std::string(s);
  return "…" + std::string(s.substr(starts[starts.size() - n]));
}

// Words one tool call by its kind of detail; a kind without its own phrase falls through to the
// tool's name.
std::string step(const tl::ToolCall& call) {
  using D = tl::ToolDetail;
  const auto& d = call.detail.value;
  if (const auto* s = std::get_if<D::Shell>(&d)) {
    std::string out = "ran `" + clip(s->command) + "`";
    if (s->exit_code) out += fmt::format(" (exit {})", *s->exit_code);
    const bool failed = call.status == tl::ToolStatus::Failed || (s->exit_code && *s->exit_code != 0);
    // Output is carried over only for a failure, and only its last 600 characters, where the error
    // usually stands. A call with exit code 2 counts as failed even if its status does not say so.
    if (s->output && failed) out += "\n  " + last_chars(tw::trim_ascii(*s->output), 600);
    return out;
  }
  if (const auto* r = std::get_if<D::Read>(&d)) return "read " + r->path;
  if (const auto* e = std::get_if<D::Edit>(&d)) return "edited " + e->path;
  if (const auto* w = std::get_if<D::Write>(&d)) return "created " + w->path;
  if (const auto* q = std::get_if<D::Search>(&d)) return "searched for " + clip(q->query);
  if (const auto* f = std::get_if<D::Fetch>(&d)) return "opened " + f->url;
  if (const auto* a = std::get_if<D::SubAgent>(&d)) return "ran a sub-agent: " + clip(a->description);
  if (const auto* m = std::get_if<D::Mcp>(&d)) return "used " + m->server + "/" + m->tool;
  if (const auto* p = std::get_if<D::Plan>(&d)) return "proposed a plan:\n" + clip(p->text);
  return "used " + call.name;
}

std::string join(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string clip(std::string_view text) {
  const std::string_view t = tw::trim_ascii(text);
  if (t.size() <= kClipChars) return std::string(t);  // never more characters than bytes
  const auto starts = char_starts(t);
  if (starts.size() <= kClipChars) return std::string(t);
  // With 5,000 characters, `starts[2000]` ends the first part and `starts[3000]` begins the last
  // one, so 1,000 characters are left out.
  const size_t half = kClipChars / 2;
  return std::string(t.substr(0, starts[half])) + " […] " + std::string(t.substr(starts[starts.size() - half]));
}

std::optional<std::string> line(const tl::TimelineItem& item) {
  const auto& k = item.kind;
  if (const auto* u = k.get_if<tl::KindUserMessage>()) {
    std::string out = "[user] " + clip(u->text);
    if (u->image_count > 0) out += fmt::format(" [{} image(s) not carried over]", u->image_count);
    return out;
  }
  if (const auto* a = k.get_if<tl::KindAssistantMessage>()) {
    if (tw::trim_ascii(a->text).empty()) return std::nullopt;
    return "[agent] " + clip(a->text);
  }
  if (const auto* p = k.get_if<tl::PermissionItem>()) {
    // An answered request is dropped; an open one is still news to the next provider.
    if (p->resolution) return std::nullopt;
    return "[waiting for the user] " + clip(p->title);
  }
  if (const auto* e = k.get_if<tl::KindError>()) return "[error] " + clip(e->message);
  if (const auto* c = k.get_if<tl::ToolCall>()) {
    std::string out = "[step] " + step(*c);
    if (c->status == tl::ToolStatus::Failed && c->error) out += " — failed: " + clip(*c->error);
    return out;
  }
  return std::nullopt;
}

std::string prompt(const std::vector<tl::TimelineItem>& items, std::string_view from, std::string_view to,
                   std::string_view cwd) {
  std::vector<std::string> entries;
  for (const auto& it : items)
    if (auto l = line(it)) entries.push_back(std::move(*l));

  std::string todo;
  // Walks from the newest item back and stops at the first list with entries; an empty newer list
  // does not hide it.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* list = it->kind.get_if<tl::KindTodo>();
    if (!list || list->items.empty()) continue;
    for (size_t i = 0; i < list->items.size(); ++i) {
      const auto& e = list->items[i];
      const char* mark = e.status == tl::TodoStatus::Completed    ? "x"
                         : e.status == tl::TodoStatus::InProgress ? "~"
                                                                  : " ";
      if (i) todo += '\n';
      todo += fmt::format("- [{}] {}", mark, e.text);
    }
    break;
  }

  const std::string header = fmt::format(
      "You are taking over this conversation from another coding agent ({}); you are {}. You work in the same "
      "folder, {}, with the same access. Everything below happened before; do not redo finished work. Reply in one "
      "or two short sentences, in the language the user writes in: what is done and what comes next. Do not run "
      "tools in this reply; wait for the user's next message.\n\n## Conversation so far\n",
      from, to, cwd);
  // The header and the to-do list are charged first. The 32 bytes cover the list's 22-byte heading
  // with its line breaks.
  const size_t used = header.size() + (todo.empty() ? 0 : todo.size() + 32);
  // The comparison keeps the unsigned subtraction from wrapping; a very long to-do list leaves a
  // budget of 0.
  const size_t budget = used >= kPromptBudget ? 0 : kPromptBudget - used;

  size_t total = 0;
  for (const auto& e : entries) total += e.size() + 1;
  std::string body;
  if (total <= budget) {
    body = join(entries, 0, entries.size());
  } else {
    // The oldest entries get a third of the budget, at most 8,000 bytes: a budget of 12,000 gives
    // 4,000, one of 50,000 gives 8,000.
    const size_t head_cap = std::min(budget / 3, kHeadCap);
    size_t head = 0, head_sum = 0;
    while (head < entries.size() && head_sum + entries[head].size() + 1 <= head_cap) head_sum += entries[head++].size() + 1;
    // The 64 bytes are room for the marker line. With a budget of 50,000 and 7,500 used by the
    // head, 42,436 remain for the tail.
    const size_t rest = budget > head_sum + 64 ? budget - (head_sum + 64) : 0;
    // The tail grows backwards from the newest entry and stops at the first one that does not fit,
    // so it has no gaps. It never passes `head`, so no entry appears twice, and `tail - head` is
    // the number left out.
    size_t tail = entries.size(), tail_sum = 0;  // the tail is [tail, size)
    while (tail > head && tail_sum + entries[tail - 1].size() + 1 <= rest) tail_sum += entries[--tail].size() + 1;
    body = fmt::format("{}\n[… {} earlier entries left out …]\n{}", join(entries, 0, head), tail - head,
                       join(entries, tail, entries.size()));
  }
  std::string out = header + body;
  if (!todo.empty()) out += "\n\n## Latest todo list\n" + todo;
  return out;
}

}  // namespace tarnwell::agents::handoff
