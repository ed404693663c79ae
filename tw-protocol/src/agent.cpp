// Access modes, providers, statuses and the JSON forms of the agent records.
#include "tw-protocol/src/agent.hpp"

namespace tw_protocol::agent {

namespace {

// The position of each name is the numeric value of its AccessMode enumerator, because parse and
// read_json cast the index straight to Value. "auto" stands at index 2 and Auto is 2. Reordering
// the names here without the enum would silently turn one mode into another, and
// AccessMode::capped compares these same numbers.
const json::EnumDef kAccessMode{"AccessMode", {"read_only", "ask", "auto", "full"}};
// Same pairing by position as above: "needs_input" is at index 3, the value of NeedsInput. A new
// status has to go in the same place in both lists.
const json::EnumDef kAgentStatus{"AgentStatus", {"starting", "idle", "running", "needs_input", "error", "closed"}};

const json::Record<ModelInfo> kModelInfo{"ModelInfo", {
    json::required<&ModelInfo::id>("id"),
    json::required<&ModelInfo::label>("label"),
    json::defaulted<&ModelInfo::efforts>("efforts"),
    json::nullable<&ModelInfo::default_effort>("default_effort"),
    json::defaulted<&ModelInfo::is_default>("is_default"),
}};

// The mode is a required entry, so a spec has to state its access mode and does not fall back on
// the ReadOnly default of AccessMode.
const json::Record<AgentSpec> kAgentSpec{"AgentSpec", {
    json::required<&AgentSpec::provider>("provider"),
    json::required<&AgentSpec::cwd>("cwd"),
    json::required<&AgentSpec::mode>("mode"),
    json::nullable<&AgentSpec::model>("model"),
    json::nullable<&AgentSpec::effort>("effort"),
    json::nullable<&AgentSpec::title>("title"),
    json::nullable<&AgentSpec::instructions>("instructions"),
}};

const json::Record<UsageTotals> kUsageTotals{"UsageTotals", {
    json::omitted<&UsageTotals::input_unknown_turns>("input_unknown_turns"),
    json::omitted<&UsageTotals::output_unknown_turns>("output_unknown_turns"),
    json::omitted<&UsageTotals::cache_read_unknown_turns>("cache_read_unknown_turns"),
    json::omitted<&UsageTotals::cost_unknown_turns>("cost_unknown_turns"),
    json::required<&UsageTotals::input_tokens>("input_tokens"),
    json::required<&UsageTotals::output_tokens>("output_tokens"),
    json::required<&UsageTotals::cache_read_tokens>("cache_read_tokens"),
    json::required<&UsageTotals::cost_usd>("cost_usd"),
    json::required<&UsageTotals::turns>("turns"),
}};

const json::Record<Attention> kAttention{"Attention", {
    json::omitted<&Attention::command_len>("command_len"),
    json::omitted<&Attention::digest>("digest"),
    json::required<&Attention::request_id>("request_id"),
    json::required<&Attention::kind>("kind"),
    json::required<&Attention::tool_name>("tool_name"),
    json::required<&Attention::title>("title"),
    json::defaulted<&Attention::option_count>("option_count"),
}};

const json::Record<Activity> kActivity{"Activity", {
    json::required<&Activity::kind>("kind"),
    json::required<&Activity::target>("target"),
}};

const json::Record<QueuedMessage> kQueuedMessage{"QueuedMessage", {
    json::required<&QueuedMessage::id>("id"),
    json::required<&QueuedMessage::text>("text"),
    json::required<&QueuedMessage::image_count>("image_count"),
    json::required<&QueuedMessage::created_at>("created_at"),
}};

const json::Record<BackgroundTask> kBackgroundTask{"BackgroundTask", {
    json::required<&BackgroundTask::id>("id"),
    json::required<&BackgroundTask::kind>("kind"),
    json::required<&BackgroundTask::description>("description"),
    json::required<&BackgroundTask::started_at>("started_at"),
    json::omitted<&BackgroundTask::command>("command"),
    json::omitted<&BackgroundTask::status>("status"),
    json::omitted<&BackgroundTask::ended_at>("ended_at"),
    json::omitted<&BackgroundTask::summary>("summary"),
}};

const json::Record<ImageAttachment> kImageAttachment{"ImageAttachment", {
    json::required<&ImageAttachment::media_type>("media_type"),
    json::required<&ImageAttachment::data_base64>("data_base64"),
}};

const json::Record<AgentSummary> kAgentSummary{"AgentSummary", {
    json::required<&AgentSummary::id>("id"),
    json::required<&AgentSummary::provider>("provider"),
    json::required<&AgentSummary::title>("title"),
    json::omitted<&AgentSummary::short_name>("short_name"),
    json::required<&AgentSummary::cwd>("cwd"),
    json::nullable<&AgentSummary::model>("model"),
    json::nullable<&AgentSummary::effort>("effort"),
    json::required<&AgentSummary::mode>("mode"),
    json::required<&AgentSummary::status>("status"),
    json::nullable<&AgentSummary::session_ref>("session_ref"),
    json::nullable<&AgentSummary::preview>("preview"),
    json::nullable<&AgentSummary::last_error>("last_error"),
    json::nullable<&AgentSummary::job_id>("job_id"),
    json::required<&AgentSummary::created_at>("created_at"),
    json::required<&AgentSummary::updated_at>("updated_at"),
    json::nullable<&AgentSummary::archived_at>("archived_at"),
    json::required<&AgentSummary::usage>("usage"),
    json::nullable<&AgentSummary::attention>("attention"),
    json::nullable<&AgentSummary::activity>("activity"),
    json::nullable<&AgentSummary::progress>("progress"),
    json::defaulted<&AgentSummary::queued>("queued"),
    json::non_empty<&AgentSummary::background>("background"),
}};

const json::Record<ProviderInfo> kProviderInfo{"ProviderInfo", {
    json::required<&ProviderInfo::provider>("provider"),
    json::omitted<&ProviderInfo::name>("name"),
    json::required<&ProviderInfo::installed>("installed"),
    json::nullable<&ProviderInfo::binary>("binary"),
    json::nullable<&ProviderInfo::version>("version"),
    json::required<&ProviderInfo::models>("models"),
    json::nullable<&ProviderInfo::error>("error"),
}};

// No entry here is required, which is what lets "{}" read as the empty state.
const json::Record<LiveState> kLiveState{"LiveState", {
    json::nullable<&LiveState::attention>("attention"),
    json::nullable<&LiveState::activity>("activity"),
    json::nullable<&LiveState::progress>("progress"),
    json::non_empty<&LiveState::background>("background"),
}};

// Unicode white space (the set text is split into words by).
size_t space_len(std::string_view s, size_t i) {
  // Gives the byte length of the white space character that starts at `i`, or 0 when none does;
  // `i` must be inside `s`. The cast matters where char is signed, since bytes from 0x80 up would
  // otherwise compare as negative.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  // Bytes past the end read as 0, which matches none of the patterns below, so a sequence cut off
  // at the end of the text counts as no space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 (next line) and U+00A0 (no-break space).
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  // U+1680, the Ogham space mark.
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and U+202F.
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  // U+205F, the medium mathematical space.
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  // U+3000, the ideographic space.
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// The first `n` characters of `s` (whole UTF-8 sequences), and whether it was longer.
std::pair<std::string_view, bool> first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // The first byte is taken whatever it is, so the loop advances even on a stray continuation
    // byte; the inner loop then takes the continuation bytes (10xxxxxx) that follow. For "aéb" and
    // n = 2, `i` goes 1, then 3, and the result is "aé" with true.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  // The view points into `s` and lives no longer than its text. A text of exactly `n` characters
  // leaves no bytes over and gives false.
  return {s.substr(0, i), i < s.size()};
}

}  // namespace

// ---- Value types ----

std::optional<AccessMode> AccessMode::parse(std::string_view text) {
  int i = kAccessMode.find(text);
  // A negative index means the name is not in the table, and it must be caught before the cast to
  // Value.
  if (i < 0) return std::nullopt;
  return AccessMode(static_cast<Value>(i));
}
std::string_view AccessMode::name() const { return kAccessMode.name_of(v_); }

std::optional<AgentStatus> AgentStatus::parse(std::string_view text) {
  int i = kAgentStatus.find(text);
  if (i < 0) return std::nullopt;
  return AgentStatus(static_cast<Value>(i));
}
std::string_view AgentStatus::name() const { return kAgentStatus.name_of(v_); }

std::optional<Provider> Provider::parse(std::string_view text) {
  // The limit counts bytes, which equals characters here because the loop below admits only ASCII.
  if (text.empty() || text.size() > 40) return std::nullopt;
  // The built-in names are matched before the custom path, so parse never yields a Custom provider
  // called "codex" or "claude". The defaulted comparison looks at both kind_ and custom_, and two
  // forms of one id would compare unequal.
  if (text == "codex") return codex();
  if (text == "claude") return claude();
  // Upper case is refused too: "Claude" gives none, not the built-in provider.
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
  Provider p;
  p.kind_ = Custom;
  p.custom_ = std::string(text);
  return p;
}

std::string_view Provider::id() const noexcept {
  switch (kind_) {
    case Claude: return "claude";
    case Codex: return "codex";
    case Custom: break;
  }
  // For a custom provider the view points into this object, so it must not outlive the Provider;
  // the other two return literals.
  return custom_;
}

void read_json(json::Reader& r, AccessMode& v) { v = static_cast<AccessMode::Value>(kAccessMode.read(r)); }
void write_json(json::Writer& w, AccessMode v) { w.string(v.name()); }
void read_json(json::Reader& r, AgentStatus& v) { v = static_cast<AgentStatus::Value>(kAgentStatus.read(r)); }
void write_json(json::Writer& w, AgentStatus v) { w.string(v.name()); }

void read_json(json::Reader& r, Provider& v) {
  std::string_view s = r.read_string_view("a string");
  auto p = Provider::parse(s);
  // The dereference below relies on fail() not returning.
  if (!p) r.fail("invalid provider id " + json::debug_quoted(s));
  v = std::move(*p);
}
void write_json(json::Writer& w, const Provider& v) { w.string(v.id()); }

void read_json(json::Reader& r, Progress& v) {
  r.begin_array("a tuple of size 2");
  if (!r.next_element()) r.fail("invalid length 0, expected a tuple of size 2");
  // The members are filled as they are read, so a failure on length further down leaves `v`
  // already changed.
  read_json(r, v.completed);
  if (!r.next_element()) r.fail("invalid length 1, expected a tuple of size 2");
  read_json(r, v.total);
  size_t count = 2;
  // Surplus elements are skipped and counted instead of failing at the third, so that the error
  // can give the full length: [1,2,3,4] reports "invalid length 4".
  while (r.next_element()) {
    r.skip_value();
    ++count;
  }
  if (count > 2) r.fail(fmt::format("invalid length {}, expected 2 elements in sequence", count));
}
void write_json(json::Writer& w, const Progress& v) {
  w.begin_array();
  w.number(v.completed);
  w.number(v.total);
  w.end_array();
}

// ---- Records ----

TW_JSON_RECORD(ModelInfo, kModelInfo)
TW_JSON_RECORD(AgentSpec, kAgentSpec)
TW_JSON_RECORD(UsageTotals, kUsageTotals)
TW_JSON_RECORD(Attention, kAttention)
TW_JSON_RECORD(Activity, kActivity)
TW_JSON_RECORD(QueuedMessage, kQueuedMessage)
TW_JSON_RECORD(BackgroundTask, kBackgroundTask)
TW_JSON_RECORD(ImageAttachment, kImageAttachment)
TW_JSON_RECORD(AgentSummary, kAgentSummary)
TW_JSON_RECORD(ProviderInfo, kProviderInfo)
TW_JSON_RECORD(LiveState, kLiveState)

// ---- Derived texts ----

std::optional<std::string> message_preview(std::string_view text) {
  std::string joined;
  size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    if (size_t n = space_len(text, i)) {
      i += n;
      // A space is only noted here and written when another word follows, which drops white space
      // at both ends: "  a \n b " becomes "a b".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    // Copying single bytes cannot split a character wrongly, because a continuation byte (0x80 to
    // 0xBF) is never the first byte of a space that space_len recognises.
    joined.push_back(text[i++]);
  }
  if (joined.empty()) return std::nullopt;
  auto [head, longer] = first_chars(joined, 160);
  // Exactly 160 characters come back unchanged; 161 give the first 160 plus the ellipsis, written
  // as its three UTF-8 bytes. `head` is a view into `joined`, hence the copy.
  if (!longer) return joined;
  return std::string(head) + "\xE2\x80\xA6";
}

Activity activity_of(const timeline::ToolDetail& detail) {
  using TD = timeline::ToolDetail;
  // Detail kinds not named in the chain fall to the last branch and get an empty target, so a
  // newly added kind compiles without notice. The text is held in `target` because `line` below is
  // only a view of it.
  std::string target = std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, TD::Shell>) return d.command;
        else if constexpr (std::is_same_v<T, TD::Read> || std::is_same_v<T, TD::Edit> || std::is_same_v<T, TD::Write>)
          return d.path;
        else if constexpr (std::is_same_v<T, TD::Search>) return d.query;
        else if constexpr (std::is_same_v<T, TD::Fetch>) return d.url;
        else if constexpr (std::is_same_v<T, TD::SubAgent>) return d.description;
        else if constexpr (std::is_same_v<T, TD::Mcp>) return d.server + " \xC2\xB7 " + d.tool;
        else return {};
      },
      detail.value);
  std::string_view line = target;
  // The cut at the line feed comes first, so that the '\r' of a CRLF ending is then the last byte:
  // "make\r\ntest" gives "make". A text that starts with a line feed gives an empty target.
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The flag from first_chars is ignored, so unlike message_preview a cut target carries no
  // ellipsis.
  return Activity{std::string(detail.tag()), std::string(first_chars(line, 120).first)};
}

}  // namespace tw_protocol::agent
