// What the agent screens decide without a browser (see chat.hpp).
#include "web/src/core/chat.hpp"

#include <cctype>
#include <unordered_set>
#include <utility>

#include "web/src/core/screens.hpp"
#include "web/src/core/texts.hpp"

namespace web::core {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Turns the daemon's codes into screen texts and works out list, text and diff changes as plain
// data for the screens to apply. The label functions mostly go through this one lookup, whose
// fallback is often the key itself, so an unknown code is shown and not lost. Nothing is
// remembered between calls: the clock, the ids and the text so far come in as arguments.
template <size_t N>
std::string_view lookup(const Pair (&table)[N], std::string_view key, std::string_view fallback) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return fallback;
}

constexpr Pair kStatus[] = {{"starting", "Başlatılıyor"}, {"idle", "Boşta"},  {"running", "Çalışıyor"},
                            {"needs_input", "Yanıt bekliyor"}, {"error", "Hata"}, {"closed", "Kapalı"}};
constexpr Pair kModeLabels[] = {{"read_only", "Salt okunur"}, {"ask", "Onay iste"}, {"auto", "Otomatik"}, {"full", "Tam erişim"}};
constexpr Pair kModeDescriptions[] = {
    {"read_only", "Planlar ve okur; diskte hiçbir şey değişmez."},
    {"ask", "Komut çalıştırmadan ve dosya değiştirmeden önce sorar."},
    {"auto", "Dosyaları kendisi düzenler, riskli komutlarda sorar."},
    {"full", "Ajan, komutları çalıştırabilir ve dosyaları onay almadan değiştirebilir."}};
constexpr Pair kEfforts[] = {{"low", "Düşük"}, {"medium", "Orta"}, {"high", "Yüksek"}, {"xhigh", "Çok yüksek"}, {"max", "En yüksek"}};
constexpr Pair kToolKinds[] = {{"shell", "Komut"},     {"read", "Okundu"},      {"edit", "Düzenlendi"},
                               {"write", "Oluşturuldu"}, {"sub_agent", "Alt görev"}, {"plan", "Plan"},
                               {"search", "Arandı"},     {"fetch", "Açıldı"}};
constexpr Pair kToolStates[] = {{"running", "sürüyor"}, {"completed", "tamam"}, {"failed", "başarısız"}, {"canceled", "iptal"}};
// Kinds without an entry here, such as "plan" and "sub_agent", get the general verb in
// tool_running_label.
constexpr Pair kRunning[] = {{"read", "okunuyor"},   {"edit", "düzenleniyor"}, {"write", "oluşturuluyor"},
                             {"search", "aranıyor"}, {"fetch", "açılıyor"},    {"shell", "çalıştırılıyor"}};
constexpr Pair kTurnEnds[] = {{"completed", "Tur tamamlandı"}, {"failed", "Tur hatayla bitti"}, {"interrupted", "Tur durduruldu"}};
constexpr Pair kNotices[] = {
    {"compacted", "Sohbet geçmişi özetlendi (bağlam sıkıştırıldı)."},
    {"api_retry", "Bağlantı sorunu, istek yeniden deneniyor…"},
    {"rate_limited", "Kullanım limitine ulaşıldı."},
    {"resume_failed", "Önceki oturum devam ettirilemedi, yeni oturum açıldı."},
    {"mcp_elicitation_declined", "Bir araç senden bilgi istedi; bu henüz desteklenmiyor."}};

constexpr std::string_view kAskCommand = "Komut çalıştırılsın mı?";
constexpr std::string_view kAskEdit = "Dosya düzenlensin mi?";
constexpr std::string_view kAskCreate = "Dosya oluşturulsun mu?";
constexpr std::string_view kAskOpen = "Sayfa açılsın mı?";
constexpr std::string_view kAskOther = "İşlem yapılsın mı?";

}  // namespace

// For an unknown status the result is a view of the argument itself, so the caller's string must
// outlive it. The same holds for the other labels that fall back to their key.
std::string_view status_label(std::string_view status) { return lookup(kStatus, status, status); }
std::string_view mode_label(std::string_view mode) { return lookup(kModeLabels, mode, mode); }
std::string_view mode_description(std::string_view mode) { return lookup(kModeDescriptions, mode, ""); }
std::string_view effort_label(std::string_view effort) {
  return effort.empty() ? txt::kDefaultEffort : lookup(kEfforts, effort, effort);
}

std::string_view tool_kind_label(std::string_view detail_type, std::string_view search_tool) {
  // Tested before the table, which has only one text for "search". The match is case-sensitive:
  // "WebSearch" passes, "websearch" does not.
  if (detail_type == "search" && search_tool.find("Web") != std::string_view::npos) return "Web'de arandı";
  return lookup(kToolKinds, detail_type, "Araç");
}

std::string_view tool_state_label(std::string_view status) { return lookup(kToolStates, status, status); }

std::string tool_running_label(std::string_view detail_type, std::string_view target) {
  const std::string_view verb = lookup(kRunning, detail_type, "kullanılıyor");
  if (target.empty()) return std::string(verb);
  return std::string(target) + " " + std::string(verb);
}

std::string_view permission_question(std::string_view detail_type, std::string_view tool_name) {
  // Either the detail type or the tool name is enough, and the first match wins: type "shell" with
  // tool "Write" asks about a command.
  if (detail_type == "shell" || tool_name == "Bash") return kAskCommand;
  if (detail_type == "edit" || tool_name == "Edit" || tool_name == "MultiEdit" || tool_name == "NotebookEdit") return kAskEdit;
  if (detail_type == "write" || tool_name == "Write") return kAskCreate;
  if (detail_type == "fetch" || tool_name == "WebFetch") return kAskOpen;
  return kAskOther;
}

std::string_view turn_end_label(std::string_view outcome) { return lookup(kTurnEnds, outcome, outcome); }

std::string notice_label(std::string_view code, std::string_view text) {
  // An unknown code shows the notice's own text. The copy into a string frees the result from the
  // lifetime of text.
  return std::string(lookup(kNotices, code, text));
}

std::string attention_line(std::string_view kind, std::string_view tool_name) {
  if (kind == "plan") return "Planını onaylamanı bekliyor";
  if (kind == "question") return "Bir sorusu var";
  // Any other kind is taken as a permission request; without a tool name a general word stands in.
  return std::string(tool_name.empty() ? std::string_view("İşlem") : tool_name) + " için izin istiyor";
}

std::string_view resolution_label(std::string_view decision, std::string_view by) {
  // Expiry comes first, so it wins whatever the decision says. At the end, any decision other than
  // "allow" or "answer" reads as denied.
  if (by == "expired") return txt::kExpired;
  if (decision == "allow") return txt::kAllowed;
  if (decision == "answer") return txt::kAnswered;
  return txt::kDenied;
}

std::string relative_time(int64_t now_ms, int64_t then_ms) {
  const int64_t diff = now_ms - then_ms;
  if (diff >= 0) {
    // Division drops the remainder: 119 minutes give "1 sa önce", and 47 hours give "1 gün önce".
    const int64_t minutes = diff / 60'000;
    if (minutes < 1) return "az önce";
    if (minutes < 60) return std::to_string(minutes) + " dk önce";
    if (minutes < 24 * 60) return std::to_string(minutes / 60) + " sa önce";
    return std::to_string(minutes / (24 * 60)) + " gün önce";
  }
  // Times ahead keep their minutes and never turn into days: 150 minutes give "2 sa 30 dk sonra"
  // and 1500 give "25 sa 0 dk sonra".
  const int64_t minutes = (-diff) / 60'000;
  if (minutes < 1) return "birazdan";
  if (minutes < 60) return std::to_string(minutes) + " dk sonra";
  return std::to_string(minutes / 60) + " sa " + std::to_string(minutes % 60) + " dk sonra";
}

std::string duration_label(uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  const uint64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " sn";
  if (s < 3600) return std::to_string(s / 60) + " dk " + std::to_string(s % 60) + " sn";
  // 3,725,000 ms is 3725 s: one hour, then 125 / 60 = 2, so "1 sa 2 dk". From 86400 s on,
  // uptime_text takes over and is given seconds, not milliseconds.
  if (s < 86400) return std::to_string(s / 3600) + " sa " + std::to_string(s % 3600 / 60) + " dk";
  return uptime_text(s);
}

std::string queue_label(size_t count) { return "Sırada " + std::to_string(count) + " mesaj"; }

bool in_filter(Filter f, bool archived, std::string_view status, bool attention) {
  switch (f) {
    case Filter::Archived: return archived;
    case Filter::All: return !archived;
    // The attention flag is enough by itself, whatever the status, but an archived entry never
    // shows here.
    case Filter::Waiting: return !archived && (status == "needs_input" || attention);
  }
  return false;
}

std::string provider_initials(std::string_view name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    // Digits count as letters. The cast is needed because the cctype functions are undefined for
    // negative char values.
    const bool letter = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (letter && start && out.size() < 2) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only a character right after a separator can be an initial: "my-agent box" gives "MA", as
    // the third word meets the limit of two.
    start = !letter;
  }
  return out.empty() ? "?" : out;
}

ComposerState composer_state(std::string_view status, bool request_waiting) {
  // A turn that waits for an answer still runs: messages queue behind it.
  const bool busy = status == "running" || status == "starting" || status == "needs_input";
  std::string_view placeholder = txt::kWriteMessage;
  // A waiting request decides the placeholder only; the hint and the busy flag still follow the
  // status.
  if (request_waiting) {
    placeholder = txt::kAnswerFirst;
  } else if (busy) {
    placeholder = txt::kQueueMessage;
  } else if (status == "closed" || status == "error") {
    placeholder = txt::kRestartByMessage;
  }
  return {placeholder, busy ? txt::kHintRunning : txt::kHint, busy};
}

DeltaResult apply_delta(std::string& text, uint64_t offset, std::string_view delta) {
  // The offset counts bytes of text. Equal to the size it is a plain append; beyond it, bytes are
  // missing, and text is left untouched.
  if (offset > text.size()) return DeltaResult::Gap;
  // A delta delivered again (a replay after a page that already holds it)
  // must not cut what followed it.
  if (std::string_view(text).substr(static_cast<size_t>(offset), delta.size()) == delta) return DeltaResult::Applied;
  // Different bytes at the offset replace everything from there on: "abcdef" with offset 3 and
  // "XY" becomes "abcXY". A repeated "bc" at offset 1 returned above, where this cut would have
  // left "abc". An empty delta also returns above and never shortens the text.
  text.resize(static_cast<size_t>(offset));
  text.append(delta);
  return DeltaResult::Applied;
}

std::vector<Block> group_blocks(const std::vector<bool>& is_tool) {
  std::vector<Block> out;
  for (size_t i = 0; i < is_tool.size(); ++i) {
    // Only neighbouring tools share a block: tool, tool, text, tool gives {0, 2}, {2, 1} and {3,
    // 1} as first and count. Two texts in a row stay two blocks.
    if (is_tool[i] && !out.empty() && out.back().tools && out.back().first + out.back().count == i) {
      ++out.back().count;
    } else {
      out.push_back({i, 1, is_tool[i]});
    }
  }
  return out;
}

// The steps must be applied in order, and ids must be unique and not 0, since 0 as the target
// means there is no kept node to insert before. Example: drawn 1, 2, 3 and wanted 3, 1, 4 gives
// remove 2, insert 3 before 1, then insert 4 at the end; node 1 is never touched.
std::vector<ListStep> list_steps(const std::vector<uint64_t>& drawn, const std::vector<uint64_t>& wanted) {
  std::vector<ListStep> out;
  const std::unordered_set<uint64_t> want(wanted.begin(), wanted.end());
  std::vector<uint64_t> kept;  // drawn and still wanted, in drawn order
  kept.reserve(drawn.size());
  for (uint64_t id : drawn) {
    if (want.contains(id)) {
      kept.push_back(id);
    } else {
      out.push_back({ListStep::Kind::Remove, id, 0});
    }
  }
  // Walk both in order: a wanted node that is the next kept one stays;
  // any other is inserted before the next kept one (moved, when it was
  // drawn further on; the walk then passes over it).
  std::unordered_set<uint64_t> placed;
  size_t j = 0;
  for (uint64_t id : wanted) {
    while (j < kept.size() && placed.contains(kept[j])) ++j;
    if (j < kept.size() && kept[j] == id) {
      ++j;
    } else {
      out.push_back({ListStep::Kind::Insert, id, j < kept.size() ? kept[j] : 0});
    }
    // Marks a moved node so that its old place in kept is skipped. In the example, 3 is still
    // ahead when 4 is handled; without the mark, 4 would be inserted before 3.
    placed.insert(id);
  }
  return out;
}

namespace {
// The line count after `sign` in a hunk header ("-3,4" → 4, "-3" → 1).
uint64_t hunk_count(std::string_view header, char sign) {
  // The space keeps the match at the start of a range. In "@@ -3,4 +5,6 @@" the sign '-' finds
  // "3,4" and returns 4, and '+' finds "5,6" and returns 6. A header without that range gives 0.
  const size_t at = header.find(std::string(" ") + sign);
  if (at == std::string_view::npos) return 0;
  std::string_view range = header.substr(at + 2);
  range = range.substr(0, range.find(' '));
  const size_t comma = range.find(',');
  // A range without a comma covers a single line.
  if (comma == std::string_view::npos) return 1;
  uint64_t n = 0;
  for (char c : range.substr(comma + 1)) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}
}  // namespace

std::vector<DiffRow> diff_rows(std::string_view diff) {
  std::vector<DiffRow> out;
  // Lines still due in the current hunk: inside one, "---" is a deleted
  // line that begins with "--", not a file header.
  uint64_t old_left = 0, new_left = 0;
  while (!diff.empty()) {
    const size_t nl = diff.find('\n');
    // Without a newline nl is npos, so the rest of the diff is the last line. A newline at the
    // very end adds no empty row.
    std::string_view line = diff.substr(0, nl);
    diff = nl == std::string_view::npos ? std::string_view() : diff.substr(nl + 1);
    // Drops the carriage return of a CRLF line, so it does not reach the screen.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    DiffLine kind = DiffLine::Context;
    // The hunk is open until both counts reach 0. After "@@ -1,2 +1 @@" the counts are 2 and 1, so
    // "--- x" is a deleted line and leaves 1 and 1. Once both are 0, the same text is a file
    // header again.
    if (old_left > 0 || new_left > 0) {
      if (line.starts_with("+")) {
        kind = DiffLine::Added;
        if (new_left > 0) --new_left;
      } else if (line.starts_with("-")) {
        kind = DiffLine::Deleted;
        if (old_left > 0) --old_left;
      } else if (!line.starts_with("\\")) {
        // A context line is present on both sides and uses up one of each. A line starting with a
        // backslash, such as the note about a missing final newline, belongs to neither side and
        // must not be counted.
        if (old_left > 0) --old_left;
        if (new_left > 0) --new_left;
      }
    } else if (line.starts_with("@@")) {
      kind = DiffLine::Hunk;
      old_left = hunk_count(line, '-');
      new_left = hunk_count(line, '+');
    } else if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("diff ") ||
               line.starts_with("index ")) {
      // Checked before the single signs below, as "+++ b/x" also starts with "+".
      kind = DiffLine::File;
    } else if (line.starts_with("+")) {
      // Signs still count outside a hunk, so a bare fragment without headers gets its added and
      // deleted rows.
      kind = DiffLine::Added;
    } else if (line.starts_with("-")) {
      kind = DiffLine::Deleted;
    }
    out.push_back({kind, std::string(line)});
  }
  return out;
}

std::string_view diff_class(DiffLine kind) {
  switch (kind) {
    case DiffLine::File: return "file";
    case DiffLine::Hunk: return "hunk";
    case DiffLine::Added: return "add";
    case DiffLine::Deleted: return "del";
    case DiffLine::Context: return "ctx";
  }
  // Reached only by a value outside the enumeration.
  return "ctx";
}

std::string client_id(std::string_view prefix, uint64_t counter, uint64_t random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += std::to_string(counter);
  out += '-';
  // Writes all 16 digits, highest first and with leading zeros: prefix "m", counter 7 and random
  // 0x1f give "m7-000000000000001f". The dash keeps the counter's digits apart from the random
  // ones.
  for (int i = 60; i >= 0; i -= 4) out += kHex[(random >> i) & 0xf];
  return out;
}

}  // namespace web::core
