#pragma once
// What the agent list, the new-agent form and the conversation decide
// without a browser (compiled into the WebAssembly module and natively for
// the tests): the labels of the daemon's values, relative times, durations
// and queue lengths, the list's filter, the composer's state, streamed text
// deltas applied at their byte offsets, consecutive tool calls grouped, the
// steps that bring a drawn list to a new order, and unified diffs split
// into lines to draw. Everything is a pure function of
// its arguments; nothing here throws. Unknown values get a neutral label
// (the value itself, or "Araç" for a tool) rather than an error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::core {

// ---- Labels of the daemon's values ----

std::string_view status_label(std::string_view status);        // "running" → "Çalışıyor"
std::string_view mode_label(std::string_view mode);            // "ask" → "Onay iste"
std::string_view mode_description(std::string_view mode);
inline constexpr std::string_view kModes[] = {"read_only", "ask", "auto", "full"};
std::string_view effort_label(std::string_view effort);        // empty → "Varsayılan"
// A tool call's kind label from its detail's type ("shell", "search", ...)
// and, for searches, the detail's tool name ("WebSearch" → "Web'de arandı").
std::string_view tool_kind_label(std::string_view detail_type, std::string_view search_tool = {});
std::string_view tool_state_label(std::string_view status);    // "running" → "sürüyor"
// "main.cpp okunuyor": the target and the running verb of its kind.
std::string tool_running_label(std::string_view detail_type, std::string_view target);
// The permission card's question from the request's detail type, else its
// tool name ("Bash", "Edit", "Write", "WebFetch", ...).
std::string_view permission_question(std::string_view detail_type, std::string_view tool_name);
std::string_view turn_end_label(std::string_view outcome);     // "completed" → "Tur tamamlandı"
// The notice's label by its code; an unknown code shows the daemon's text.
std::string notice_label(std::string_view code, std::string_view text);
// The list's attention line: plan, question, or "Bash için izin istiyor".
std::string attention_line(std::string_view kind, std::string_view tool_name);
// The closed state of a permission card from its resolution.
std::string_view resolution_label(std::string_view decision, std::string_view by);

// ---- Times, durations and counts ----

// `then_ms` seen at `now_ms` (both milliseconds since the epoch): "az önce"
// under a minute, "5 dk önce", "3 sa önce", "2 gün önce"; ahead of now:
// "birazdan" under a minute, "12 dk sonra", "2 sa 5 dk sonra".
std::string relative_time(int64_t now_ms, int64_t then_ms);
// "850 ms", "12 sn", "3 dk 4 sn", "2 sa 5 dk", "3 gündür açık".
std::string duration_label(uint64_t ms);
// "Sırada 3 mesaj".
std::string queue_label(size_t count);

// ---- Agent list ----

enum class Filter { All, Waiting, Archived };
// Whether an agent belongs under a filter: "Arşiv" holds exactly the
// archived ones; "Tümü" the others; "Bekleyen" those of the others that
// wait for the owner (status needs_input or an attention).
bool in_filter(Filter f, bool archived, std::string_view status, bool attention);
// The provider's tile when it has no icon: up to two initials, upper case.
std::string provider_initials(std::string_view name);

// ---- Composer ----

struct ComposerState {
  std::string_view placeholder;
  std::string_view hint;
  bool queues = false;  // Enter and the button queue ("Sıraya ekle", "Durdur")
};
// From the agent's status and whether a permission, plan or question card
// waits unanswered. Messages queue while the agent is starting, running or
// waiting for an answer.
ComposerState composer_state(std::string_view status, bool request_waiting);

// ---- Streamed text ----

enum class DeltaResult { Applied, Gap };
// Applies a text delta whose `offset` counts bytes of the item's UTF-8
// text: the text is cut to `offset` and `delta` appended, unless the text
// already holds exactly `delta` there (a delta seen again changes
// nothing). An offset beyond the text is a gap: nothing changes and the
// item must be fetched again.
DeltaResult apply_delta(std::string& text, uint64_t offset, std::string_view delta);

// ---- Tool grouping ----

// One block of the timeline: `count` items from `first`; a tool group
// holds consecutive tool calls, every other block one item.
struct Block {
  size_t first = 0;
  size_t count = 1;
  bool tools = false;
  bool operator==(const Block&) const = default;
};
// `is_tool[i]` says whether item i is a tool call.
std::vector<Block> group_blocks(const std::vector<bool>& is_tool);

// ---- Drawing a list in place ----

// One step that brings a drawn list (children of one element, each known by
// a node id that is never reused) closer to the wanted one: remove `node`,
// or insert `node` before `before` (0: at the end). Inserting a node that
// is already in the list, or in another one, moves it.
struct ListStep {
  enum class Kind : uint8_t { Remove, Insert };
  Kind kind = Kind::Insert;
  uint64_t node = 0;
  uint64_t before = 0;
  bool operator==(const ListStep&) const = default;
};
// The steps from `drawn` to `wanted` (ids, each at most once per list):
// first the removals of nodes no longer wanted here (in drawn order), then
// the insertions, in wanted order. Nodes that keep their order are left
// alone, so appending, prepending or replacing one node costs one or two
// steps whatever the length; `before` is always a node that stays.
std::vector<ListStep> list_steps(const std::vector<uint64_t>& drawn, const std::vector<uint64_t>& wanted);

// ---- Diffs ----

enum class DiffLine { File, Hunk, Added, Deleted, Context };
struct DiffRow {
  DiffLine kind = DiffLine::Context;
  std::string text;
  bool operator==(const DiffRow&) const = default;
};
// A unified diff split into its lines with their kinds ("---"/"+++" and
// "diff "/"index " lines are file headers, "@@" lines hunks).
std::vector<DiffRow> diff_rows(std::string_view diff);
std::string_view diff_class(DiffLine kind);  // "file", "hunk", "add", "del", "ctx"

// ---- Ids ----

// "create-…" and "msg-…" ids from a counter and a random part the caller draws.
std::string client_id(std::string_view prefix, uint64_t counter, uint64_t random);

}  // namespace web::core
