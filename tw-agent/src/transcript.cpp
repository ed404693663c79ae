// Reading past Claude Code and Codex sessions. The log formats belong to
// those programs: the readers take the keys they know and pass over the rest.
// Nothing here fails inside a file; unusable lines, entries and candidates are
// skipped.
#include "tw-agent/src/transcript.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "tw-agent/src/tools.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/json/lenient.hpp"
#include "tw-protocol/src/json/members.hpp"

namespace tw_agent::transcript {

namespace {

using tw_protocol::json::find_member;

using nlohmann::json;
namespace tl = tw_protocol::timeline;
namespace tj = tw_protocol::json;

constexpr std::string_view kLogTarget = "tw_agent::transcript";

// ---- characters --------------------------------------------------------

// The code point starting at `s[i]` and its length in bytes; an invalid
// sequence counts as one byte that is not white space.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // Bytes that cannot lead a sequence, such as a stray continuation byte or 0xC0, get length 0 and
  // fall to the next line. That answer still has length 1, so every caller that steps by the
  // returned length moves forward and its loop ends.
  size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3 and
  // 4. With the bytes E2 80 A9, cp goes from 0x02 to 0x80 to 0x2029, which is_white_space accepts.
  char32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The set is Unicode's White_Space property. U+200B (zero width space) is not in it, so a text
// made of that character alone counts as visible and survives trimming.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decode_at(s, i);
    if (!is_white_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

// Trailing white space is found from the end: a sequence whose lead byte is
// followed by all of its continuation bytes decodes the same whichever way
// the text is walked, and anything else ends in a byte that is not white space.
std::string_view trim(std::string_view s) {
  s = trim_start(s);
  size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to the likely lead byte. The decode that
    // follows sees the text cut at `end`, and its length must reach `end` exactly; a stray
    // continuation byte fails that test and stops the trimming.
    size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    auto [c, n] = decode_at(s.substr(0, end), lead);
    if (lead + n != end || !is_white_space(c)) break;
    end = lead;
  }
  return s.substr(0, end);
}

bool has_visible(std::string_view s) { return !trim_start(s).empty(); }

// Bytes read from a log as text, invalid sequences replaced by U+FFFD.
std::string decode(std::string bytes) {
  if (tw::is_utf8(bytes)) return bytes;
  return tw::lossy_utf8(bytes);
}

// substr clamps to the end of `s`, so a text shorter than the prefix compares unequal and needs no
// length check here.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// ---- JSON members ------------------------------------------------------

bool is_true(const json& v, std::string_view key) {
  const json* m = find_member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

bool string_is(const json& v, std::string_view key, std::string_view want) {
  const json* m = find_member(v, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == want;
}

// One line read with the engine's strict reader; a line that is not one JSON
// text gives a discarded value. Log lines are objects, so a line that cannot
// start one is turned away before reading, and only broken JSON pays for the
// reader's exception. A line the reader refuses gets nlohmann's verdict, so
// values nested deeper than the reader's limit (tool inputs) still read.
json parse_line(std::string_view line) {
  size_t at = line.find_first_not_of(" \t\r\n");
  // A discarded value stands for "no JSON" to the callers; they must test is_discarded() before
  // they look for members.
  if (at == std::string_view::npos || (line[at] != '{' && line[at] != '[')) return json(json::value_t::discarded);
  try {
    return tw_protocol::json::parse(line);
  } catch (const tw_protocol::json::ReadError&) {
    return json::parse(line, nullptr, false);
  }
}

// ---- log lines read straight into records -------------------------------
//
// The session readers pull the members they use out of each line with the
// engine's strict reader; members they do not use are passed over without
// building anything. Repeated keys keep the last value, as a parsed value
// would, and a member of another type than expected counts as missing
// (the engine's lenient members).

// One log line read into a record of type T (through its `read_json`), or
// none for a line that is not one JSON object. A line the strict reader
// refuses (values nested deeper than its limit) gets nlohmann's verdict, and
// when that is an object the same `read_json` reads the parsed value, so such
// lines read as they always did. The happy path throws nothing; lines that
// cannot start an object are turned away before reading.
template <class T>
std::optional<T> read_line(std::string_view line) {
  size_t at = line.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos || line[at] != '{') return std::nullopt;
  try {
    return tj::read_text<T>(line, tj::Options{tj::Duplicates::LastWins});
  } catch (const tj::ReadError&) {
  }
  // Reached only when the strict reader threw. Whatever it had filled in went with its own record,
  // so read_value starts from a fresh one and no half-read member is left over.
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return tj::read_value<T>(std::move(v));
}

// One content block of a Claude Code message.
struct ClaudeBlock {
  std::optional<std::string> type, text, thinking, id, name, tool_use_id;
  bool is_error = false;
  json input;                   // a tool call's input; null when missing
  std::optional<json> content;  // a tool result's content, when present
};

// The members of a Claude Code log line that a session read uses.
struct ClaudeLine {
  std::optional<std::string> type, timestamp;
  bool sidechain = false, meta = false;
  std::optional<std::string> text;                 // the message's content when it is a string
  std::optional<std::vector<ClaudeBlock>> blocks;  // ... when it is a list (its objects)
};

// Each key's value has to be consumed before the next key is asked for, by a typed read,
// take_value or skip_value. A new branch that leaves its value unread would put the reader out of
// step for the rest of the line.
void read_claude_block(tj::Reader& r, ClaudeBlock& b) {
  r.begin_object("");
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "type") b.type = tj::string_or_none(r);
    else if (key == "text") b.text = tj::string_or_none(r);
    else if (key == "thinking") b.thinking = tj::string_or_none(r);
    else if (key == "id") b.id = tj::string_or_none(r);
    else if (key == "name") b.name = tj::string_or_none(r);
    else if (key == "tool_use_id") b.tool_use_id = tj::string_or_none(r);
    else if (key == "is_error") b.is_error = tj::true_or_false(r);
    else if (key == "input") b.input = r.take_value();
    else if (key == "content") b.content = r.take_value();
    else r.skip_value();
  }
}

void read_claude_message(tj::Reader& r, ClaudeLine& l) {
  // Clears what an earlier "message" key of the same line may have left, before the type is looked
  // at, so that a repeated key wins even when its value is not an object.
  l.text.reset();
  l.blocks.reset();
  if (r.peek() != tj::Token::Object) return r.skip_value();
  r.begin_object("");
  std::string_view key;
  while (r.next_key(key)) {
    if (key != "content") {
      r.skip_value();
      continue;
    }
    // The same rule for a repeated "content" key: a string followed by a list leaves only the
    // list. So `text` and `blocks` are not both set, and claude_user_line can treat them as
    // alternatives.
    l.text.reset();
    l.blocks.reset();
    const tj::Token t = r.peek();
    if (t == tj::Token::String) {
      l.text = r.read_string("");
    } else if (t == tj::Token::Array) {
      // The list is created before its elements are read, so an empty list gives empty `blocks`
      // rather than none. Elements that are not objects are dropped and leave no empty block
      // behind.
      auto& blocks = l.blocks.emplace();
      r.begin_array("");
      while (r.next_element()) {
        if (r.peek() == tj::Token::Object) read_claude_block(r, blocks.emplace_back());
        else r.skip_value();
      }
    } else {
      r.skip_value();
    }
  }
}

void read_json(tj::Reader& r, ClaudeLine& l) {
  if (r.peek() != tj::Token::Object) return r.skip_value();
  r.begin_object("");
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "type") l.type = tj::string_or_none(r);
    else if (key == "timestamp") l.timestamp = tj::string_or_none(r);
    else if (key == "isSidechain") l.sidechain = tj::true_or_false(r);
    else if (key == "isMeta") l.meta = tj::true_or_false(r);
    else if (key == "message") read_claude_message(r, l);
    else r.skip_value();
  }
}

// A non-empty JSON object parsed from a line, or none.
std::optional<json> object_line(std::string_view line) {
  json v = parse_line(line);
  if (v.is_discarded() || !v.is_object() || v.empty()) return std::nullopt;
  return v;
}

// Line feeds go between the pieces only: "a" and "b" give "a\nb", and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

// ---- files -------------------------------------------------------------

class Fd {
 public:
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts. A failed
  // open leaves -1, which ok() reports; errno then still tells the reason to a caller that asks at
  // once.
  explicit Fd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor. A copy would close the same number twice, and by the second
  // time that number could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A read buffer kept across the files of a listing: it is neither zeroed
// nor given back between reads.
class ReadBuffer {
 public:
  // Up to `limit` bytes from `offset`, valid until the next read; none when
  // reading fails.
  std::optional<std::string_view> read_at(int fd, off_t offset, size_t limit) {
    if (cap_ < limit) {
      // Growing throws away the old contents, which is allowed because a view from an earlier read
      // is already declared invalid. The buffer does not shrink, so once it has held a large read,
      // smaller reads allocate nothing.
      data_ = std::make_unique_for_overwrite<char[]>(limit);
      cap_ = limit;
    }
    size_t got = 0;
    while (got < limit) {
      // pread may return less than was asked, so the loop goes on until `limit` bytes or the end
      // of the file. A result shorter than `limit` therefore means the file ended there. The
      // descriptor's own position is not moved.
      ssize_t n = ::pread(fd, data_.get() + got, limit - got, offset + off_t(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      got += size_t(n);
    }
    return std::string_view(data_.get(), got);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
};

// Reads a file line by line through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(const fs::path& path) : fd_(path) {}
  bool ok() const { return fd_.ok(); }

  enum class Got { line, end, too_long };
  // The next line without its line feed. A line longer than `max` bytes is
  // not read to its end: the result is too_long.
  Got next(std::string& line, size_t max = std::numeric_limits<size_t>::max()) {
    line.clear();
    // Tells an unfinished last line from the end of the file. For "a\nb" the calls give "a", "b"
    // and then end; for "a\n" they give "a" and then end, because no byte follows the line feed.
    bool any = false;
    while (true) {
      if (pos_ == len_) {
        if (eof_) return any ? Got::line : Got::end;
        ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        // A read error is handled as the end of the file: text gathered so far is still returned
        // as a line, and later calls report the end.
        if (n <= 0) {
          eof_ = true;
          continue;
        }
        pos_ = 0, len_ = size_t(n);
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? size_t(static_cast<const char*>(nl) - start) : len_ - pos_;
      // Chunks of the line taken before this point are already consumed, so another call would
      // continue in the middle of the same line. A caller that gets too_long has to stop reading,
      // as codex_head does.
      if (line.size() + take > max) return Got::too_long;
      line.append(start, take);
      pos_ += take;
      if (nl) {
        // Steps over the line feed, which `take` did not count. Without this the next call would
        // find the same line feed again and return empty lines without end.
        ++pos_;
        return Got::line;
      }
    }
  }

 private:
  Fd fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Calls f(line) for each line of `text` (split at "\n", one "\r" before it
// removed, the last line included).
template <class F>
void each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The carriage return goes only when a line feed follows it; a last line without a line feed
    // keeps its own. A text that ends in a line feed gives one more call with an empty line, which
    // parse_line turns away.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The part of a file name after its last "."; a name whose only "." is its
// first character has none.
bool has_extension(const std::string& name, std::string_view ext) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == ext;
}

std::string stem(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The id becomes part of a file name. Allowing hex digits and "-" alone rules out "/" and ".", so
// an id stays one path component. It also rules out the "agent-" names that claude_file_listed
// hides, since "g" is not a hex digit.
bool valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// Items of a session, the newest kItemCap kept in a ring that is allocated
// once (a long session pushes many times that many).
class Items {
 public:
  void push(int64_t t, ItemKind kind) {
    if (items_.size() < kItemCap) {
      // The whole ring is reserved at the first push. Filling it then moves no items, and a
      // session without items allocates nothing.
      if (items_.empty()) items_.reserve(kItemCap);
      items_.emplace_back(t, std::move(kind));
      return;
    }
    // With a ring of 3 holding a, b, c, pushing d overwrites slot 0 and sets oldest_ to 1; reading
    // from slot 1 round gives b, c, d. Until the ring is full oldest_ stays 0 and the slots are
    // already in order.
    items_[oldest_] = TranscriptItem(t, std::move(kind));
    oldest_ = (oldest_ + 1) % kItemCap;
  }
  // The newest item for which `pred` holds, or none.
  template <class Pred>
  TranscriptItem* newest_where(Pred&& pred) {
    for (size_t k = items_.size(); k-- > 0;) {
      // Walks from the newest slot back to the oldest, k being the age order. The pointer leads
      // into the ring itself, so a later push may overwrite the item; use it before pushing again.
      TranscriptItem& item = items_[(oldest_ + k) % items_.size()];
      if (pred(item)) return &item;
    }
    return nullptr;
  }
  // The items, oldest first.
  std::vector<TranscriptItem> take() {
    // Turns the ring so that the oldest item comes first; with oldest_ at 0 this changes nothing.
    // The vector is then moved out, so take() belongs after the last push.
    std::rotate(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(oldest_), items_.end());
    oldest_ = 0;
    return std::move(items_);
  }

 private:
  std::vector<TranscriptItem> items_;
  size_t oldest_ = 0;  // index of the oldest item once the ring is full
};

// Files of one folder with the extension "jsonl" and a readable time.
void collect_jsonl(const fs::path& dir, std::vector<std::pair<int64_t, fs::path>>& out,
                   bool (*keep)(const std::string& name)) {
  // The error_code forms keep the file system calls from throwing. A path that is no folder, or
  // one that cannot be read, adds nothing, and an error midway keeps the files found so far.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!has_extension(name, "jsonl") || (keep && !keep(name))) continue;
    if (auto t = modified_ms(it->path())) out.emplace_back(*t, it->path());
  }
}

void newest_first(std::vector<std::pair<int64_t, fs::path>>& files) {
  // Stable, so files with the same time keep the order in which the folders gave them.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

// ---- Claude Code -------------------------------------------------------

constexpr size_t kHeadBytes = 256 * 1024;
// Smaller than kHeadBytes, so the tail read of head_meta fits in the buffer its head read already
// allocated.
constexpr size_t kTailBytes = 192 * 1024;

// Title records seen so far; a later record of a kind replaces the earlier.
struct Titles {
  std::optional<std::string> custom, ai, summary;

  // A cheap text search picks the slot before any JSON is parsed. When a line holds several
  // markers, the first branch that matches decides, and the others are not tried.
  void see_line(std::string_view line) {
    std::string_view key, type;
    std::optional<std::string>* slot = nullptr;
    if (line.find("\"custom-title\"") != std::string_view::npos) {
      key = "customTitle", type = "custom-title", slot = &custom;
    } else if (line.find("\"ai-title\"") != std::string_view::npos) {
      key = "aiTitle", type = "ai-title", slot = &ai;
    } else if (line.find("\"type\":\"summary\"") != std::string_view::npos) {
      key = "summary", type = "summary", slot = &summary;
    } else {
      return;
    }
    json v = parse_line(line);
    if (v.is_discarded()) return;
    auto text = str_field(v, key);
    // The marker may just as well be quoted inside a message, so the parsed "type" has to confirm
    // it. A record without its text member leaves the earlier title in place.
    if (text && string_is(v, "type", type)) *slot = std::move(text);
  }

  // The title records of a stretch of log bytes, found in one pass. Every
  // marker ends with a quote after an 'e' or a 'y', so the scan stops only at
  // such pairs (looked for 16 bytes at a time where SSE2 is there), and only
  // a line holding a marker is decoded and read.
  void see_text(std::string_view text) {
    static constexpr std::string_view kMarkers[] = {"\"custom-title\"", "\"ai-title\"", "\"type\":\"summary\""};
    // Starts at 1 because next_marker_end looks at the byte before each position. The shortest
    // marker is longer than that, so no marker can end at byte 0.
    size_t at = 1;
    for (;;) {
      const size_t close = next_marker_end(text, at);
      if (close == std::string_view::npos) return;
      const bool marked = std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](std::string_view m) {
        // The length test comes first: without it the subtraction would wrap for a quote near the
        // start of the text. The compare then checks that a whole marker ends on this quote. In
        // "type":"summary" the scan also stops after "type", where no marker ends, and goes on.
        return close + 1 >= m.size() && text.compare(close + 1 - m.size(), m.size(), m) == 0;
      });
      if (!marked) {
        at = close + 1;
        continue;
      }
      const size_t nl_before = text.rfind('\n', close);
      const size_t begin = nl_before == std::string_view::npos ? 0 : nl_before + 1;
      size_t end = text.find('\n', close);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      see_line(decode(std::string(line)));
      // Continues after the line just read, so a line with several markers is read once. At the
      // last line this lies past the end of the text, which makes next_marker_end return npos.
      at = end + 1;
    }
  }

  // The first quote at or after `at` (at least 1) whose byte before is an
  // 'e' or a 'y'; npos when there is none.
  static size_t next_marker_end(std::string_view text, size_t at) {
    const char* d = text.data();
    const size_t n = text.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), e = _mm_set1_epi8('e'), y = _mm_set1_epi8('y');
    for (; at + 16 <= n; at += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
      // The same 16 positions shifted one byte back, so lane k compares the byte at + k with its
      // predecessor. This load is the reason `at` must be at least 1.
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at - 1));
      const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, quote),
                                        _mm_or_si128(_mm_cmpeq_epi8(before, e), _mm_cmpeq_epi8(before, y)));
      // The lowest set bit is the first hit. For a long enough text starting with {"type",
      // scanning from 1, the quote at index 6 follows the "e" at index 5; that is lane 5, and 1 +
      // 5 gives 6.
      if (const int mask = _mm_movemask_epi8(hit)) return at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    // Covers the last bytes that do not fill a block of 16, or the whole text where SSE2 is not
    // there.
    for (; at < n; ++at) {
      if (d[at] == '"' && (d[at - 1] == 'e' || d[at - 1] == 'y')) return at;
    }
    return std::string_view::npos;
  }
};

// Builds the listing entry from the two ends of a log without reading its middle. None when the
// file cannot be read, when no folder stands in the head, or when neither a title record nor an
// owner's message gives a title.
std::optional<SessionMeta> head_meta(const fs::path& path, int64_t modified, ReadBuffer& buf) {
  SessionMeta meta;
  meta.id = tw::lossy_utf8(stem(path.filename().string()));
  meta.modified_ms = modified;
  Fd fd(path);
  if (!fd.ok()) return std::nullopt;
  // This view dies with the tail read further down, which uses the same buffer. Everything kept
  // from the head has to be copied into strings before that, as Titles and the optionals here do.
  auto head = buf.read_at(fd.get(), 0, kHeadBytes);
  if (!head) return std::nullopt;

  // Titles come from one scan of the bytes; lines are decoded and read only
  // until the folder, the origin and the first message are known.
  Titles titles;
  titles.see_text(*head);
  std::optional<std::string> cwd, origin, first_owner;
  each_line(*head, [&](std::string_view raw) {
    // each_line cannot be stopped early, so once all three are known the remaining lines are
    // passed over before any decoding or parsing.
    if (cwd && origin && first_owner) return;
    const std::string line = decode(std::string(raw));
    json v = parse_line(line);
    if (v.is_discarded()) return;
    if (!cwd) cwd = str_field(v, "cwd");
    if (!origin) origin = str_field(v, "entrypoint");
    if (!first_owner && string_is(v, "type", "user") && !is_true(v, "isMeta")) {
      if (const json* msg = find_member(v, "message")) {
        if (const json* content = find_member(*msg, "content")) {
          // When owner_text rejects the content, first_owner stays empty and the next user line
          // gets its turn. A session that opens with a slash command record is thus titled by the
          // first real message.
          if (content->is_string()) first_owner = owner_text(content->get_ref<const std::string&>());
          else if (content->is_array()) first_owner = owner_blocks(*content);
        }
      }
    }
  });

  // claude_list drops sessions of this origin, so the tail read is spared for them. claude_read
  // still accepts one and titles it from the head alone. A missing origin compares unequal and
  // takes the branch.
  if (origin != "sdk-cli") {
    struct stat st {};
    off_t start = 0;
    // A file of 500 KiB is read from 308 KiB on. A file no larger than the tail size, or one whose
    // size cannot be read, starts at 0, and then its first line is whole.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > off_t(kTailBytes)) start = st.st_size - off_t(kTailBytes);
    if (auto tail = buf.read_at(fd.get(), start, kTailBytes)) {
      std::string_view rest = *tail;
      if (start > 0) {
        // A tail that starts inside the file usually begins in the middle of a line, so everything
        // up to the first line feed is dropped. If the whole stretch is one piece of a longer
        // line, nothing is left to scan.
        size_t nl = rest.find('\n');
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      }
      titles.see_text(rest);
    }
  }

  if (!cwd) return std::nullopt;
  std::optional<std::string> title;
  // In order of preference. A candidate that is present but blank gives no title line, and the
  // next one is tried, so an empty custom title does not hide the generated one.
  for (const auto* candidate : {&titles.custom, &titles.ai, &titles.summary, &first_owner}) {
    if (*candidate && (title = title_line(**candidate))) break;
  }
  if (!title) return std::nullopt;
  meta.cwd = std::move(*cwd);
  meta.title = std::move(*title);
  meta.origin = std::move(origin);
  return meta;
}

bool claude_file_listed(const std::string& name) { return !starts_with(stem(name), "agent-"); }

// A user line's content: the owner's message, then the results of tool calls.
void claude_user_line(ClaudeLine& line, int64_t t, Items& items, uint32_t& user_messages) {
  // Content given as one string has no blocks, so there are no images or tool results to look for
  // and the function ends here. The message counter keeps counting after the ring has begun to
  // drop old items.
  if (line.text) {
    if (auto text = owner_text(*line.text)) {
      items.push(t, tl::KindUserMessage{std::move(*text), 0, std::nullopt});
      ++user_messages;
    }
    return;
  }
  if (!line.blocks) return;
  std::vector<std::string> kept;
  uint32_t images = 0;
  for (const auto& block : *line.blocks) {
    // Images are counted over the whole line, wherever they stand among the text. An injected
    // ide_opened_file block, the text "fix it" and one image become a single message "fix it" with
    // 1 image. Without any kept text no message is pushed, whatever the image count.
    images += block.type == "image";
    if (block.type != "text" || !block.text) continue;
    if (auto owner = owner_text(*block.text)) kept.push_back(std::move(*owner));
  }
  if (!kept.empty()) {
    items.push(t, tl::KindUserMessage{join(kept), images, std::nullopt});
    ++user_messages;
  }
  for (auto& block : *line.blocks) {
    if (block.type != "tool_result" || !block.tool_use_id) continue;
    const std::string& call_id = *block.tool_use_id;
    std::optional<std::string> output;
    if (block.content) output = content_text(*block.content);
    auto* found = items.newest_where([&](TranscriptItem& item) {
      auto* call = item.second.get_if<ToolCall>();
      return call && call->call_id == call_id;
    });
    if (found) {
      auto* call = found->second.get_if<ToolCall>();
      call->detail = with_output(std::move(call->detail), std::move(output));
      // claude_assistant_line sets each call to Completed when it is pushed, and this is where it
      // turns into Failed. A call whose result is missing from the log therefore stays Completed.
      if (block.is_error) call->status = tl::ToolStatus::Failed;
    }
  }
}

void claude_assistant_line(ClaudeLine& line, int64_t t, Items& items, std::optional<std::string>& last_reply) {
  if (!line.blocks) return;
  for (auto& block : *line.blocks) {
    if (!block.type) continue;
    const std::string& kind = *block.type;
    if (kind == "thinking") {
      if (block.thinking && has_visible(*block.thinking))
        items.push(t, tl::KindReasoning{std::move(*block.thinking), false});
    } else if (kind == "tool_use") {
      std::string name = block.name.value_or("");
      if (name == "TodoWrite") {
        // An input that claude_todos cannot read is not lost: control falls through and the entry
        // is shown as an ordinary tool call.
        if (auto todos = claude_todos(block.input)) {
          items.push(t, tl::KindTodo{std::move(*todos)});
          continue;
        }
      }
      ToolCall call;
      call.call_id = block.id.value_or("");
      call.status = tl::ToolStatus::Completed;
      // Has to come before the name is moved into the call on the next line.
      call.detail = claude_detail(name, block.input);
      call.name = std::move(name);
      items.push(t, std::move(call));
    } else if (kind == "text") {
      if (block.text && has_visible(*block.text)) {
        // A copy, taken before the text is moved into the item. Each visible text block replaces
        // the previous one, so the last of them remains as the reply.
        last_reply = *block.text;
        items.push(t, tl::KindAssistantMessage{std::move(*block.text), false});
      }
    }
  }
}

// ---- Codex -------------------------------------------------------------

constexpr size_t kCodexTitleBytes = 524'287;

// The owner's text of an event line, when it is one of the owner's messages.
std::optional<std::string> codex_owner_event(const json& v) {
  // A message comes in one of two shapes: a "user_message" payload with plain text, or a completed
  // "UserMessage" item with content blocks. Both end in owner_text, so injected text gives none
  // and codex_head reads on to the next line.
  if (!string_is(v, "type", "event_msg")) return std::nullopt;
  const json* payload = find_member(v, "payload");
  if (!payload || !payload->is_object()) return std::nullopt;
  std::optional<std::string> text;
  if (string_is(*payload, "type", "user_message")) {
    text = str_field(*payload, "message");
  } else if (string_is(*payload, "type", "item_completed")) {
    const json* item = find_member(*payload, "item");
    if (item && string_is(*item, "type", "UserMessage")) text = codex_text(*item);
  }
  if (!text) return std::nullopt;
  return owner_text(*text);
}

// Takes id, folder and source from the first line, then reads on only until the owner's first
// message, which becomes the title. None means the session is not shown; codex_read goes through
// here as well and reports such a session as having no messages.
std::optional<SessionMeta> codex_head(const fs::path& path, int64_t modified) {
  LineReader in(path);
  if (!in.ok()) return std::nullopt;
  std::string line;
  if (in.next(line) != LineReader::Got::line) return std::nullopt;
  json first = parse_line(line);
  if (first.is_discarded()) return std::nullopt;
  const json* payload = find_member(first, "payload");
  if (!payload || !payload->is_object() || payload->empty()) return std::nullopt;
  auto source = str_field(*payload, "source");
  if (!source) return std::nullopt;
  const std::string originator = str_field(*payload, "originator").value_or("");
  // Sessions started by these programs or through "exec" are left out, both from the list and from
  // codex_read. An originator that is missing reads as an empty string and passes.
  if (originator == "Claude Code" || originator == "tarnwell" || originator == "codex_exec" || *source == "exec") {
    return std::nullopt;
  }
  auto id = str_field(*payload, "id");
  if (!id) id = str_field(*payload, "session_id");
  auto cwd = str_field(*payload, "cwd");
  if (!id || !cwd) return std::nullopt;

  std::optional<std::string> owner;
  size_t seen = 0;
  while (!owner) {
    // One byte more than is left, so that a carriage return can be dropped.
    const size_t left = kCodexTitleBytes - seen;
    if (in.next(line, left + 1) != LineReader::Got::line) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With 10 bytes left, a line of 10 bytes and a carriage return is read as 11 and fits once
    // that is dropped. A line of 11 other bytes also passes the reader's limit and is refused
    // here.
    if (line.size() > left) break;
    seen += line.size();
    json v = parse_line(line);
    if (!v.is_discarded()) owner = codex_owner_event(v);
  }
  if (!owner) return std::nullopt;
  auto title = title_line(*owner);
  if (!title) return std::nullopt;
  return SessionMeta{std::move(*id), std::move(*cwd), std::move(*title), std::move(source), modified};
}

SessionMeta named(SessionMeta meta, const std::map<std::string, std::string>& names) {
  // A thread name recorded by Codex takes precedence over the title made from the first message;
  // without one the meta passes through unchanged.
  if (auto it = names.find(meta.id); it != names.end()) meta.title = it->second;
  return meta;
}

// "state_<n>.sqlite": n, a decimal number of 32 bits with an optional "+".
std::optional<uint32_t> state_number(std::string_view name) {
  constexpr std::string_view prefix = "state_", suffix = ".sqlite";
  // The "<=" demands at least one character between prefix and suffix, which also keeps the length
  // computed for the digits from wrapping on short names.
  if (name.size() <= prefix.size() + suffix.size() || !starts_with(name, prefix) ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
    // Tested after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit value cannot overflow. 4294967295 itself is accepted and 4294967296 is not.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return uint32_t(n);
}

// Thread names from the state database; throws tw::Error with the database's message.
std::vector<std::pair<std::string, std::string>> state_names(const fs::path& db_path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must be closed all the same,
  // so it is owned before rc is looked at. Without a handle the message comes from the error code
  // alone.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto fail = [&](int code) {
    return tw::Error(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code));
  };
  if (rc != SQLITE_OK) throw fail(rc);
  // Codex may hold a lock on its database; wait up to 300 ms for it instead of failing at once.
  sqlite3_busy_timeout(db.get(), 300);
  sqlite3_stmt* raw_stmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT id, name FROM threads WHERE name IS NOT NULL AND trim(name) != ''", -1,
                          &raw_stmt, nullptr);
  // Declared after the database so that it is destroyed first: sqlite3_close refuses to close a
  // connection that still has an open statement.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  if (rc != SQLITE_OK) throw fail(rc);
  std::vector<std::pair<std::string, std::string>> rows;
  auto text = [&](int col) {
    // One odd cell gives up the whole read, with no partial list. codex_names catches the error
    // and goes on with the names from the index file.
    if (sqlite3_column_type(stmt.get(), col) != SQLITE_TEXT) {
      throw tw::errorf("column {} of threads is not text", sqlite3_column_name(stmt.get(), col));
    }
    // Text is asked for before its length, the order SQLite wants, and copied at once because the
    // pointer holds only until the next step.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
    return std::string(p, size_t(sqlite3_column_bytes(stmt.get(), col)));
  };
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string id = text(0);
    rows.emplace_back(std::move(id), text(1));
  }
  // The loop also ends on an error, for example a lock that outlasted the timeout. Rows read until
  // then are discarded with the throw.
  if (rc != SQLITE_DONE) throw fail(rc);
  return rows;
}

}  // namespace

// ---- text rules ----------------------------------------------------------

std::optional<std::string> title_line(std::string_view text) {
  // The first trim removes leading blank lines, so the first line with something on it is used;
  // the second removes blanks left at its end. "\n  Fix bug \nmore" gives "Fix bug".
  std::string_view t = trim(text);
  t = t.substr(0, t.find('\n'));
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  t = trim(t);
  size_t end = 0;
  // Counts code points, not bytes, and moves by whole sequences, so the cut does not split a
  // character. Eighty characters of three bytes each give a title of 240 bytes.
  for (int chars = 0; end < t.size() && chars < 80; ++chars) end += decode_at(t, end).second;
  if (end == 0) return std::nullopt;
  return std::string(t.substr(0, end));
}

std::optional<std::string> owner_text(std::string_view text) {
  // Blocks that stand in front of the owner's words. They are cut off and the rest is kept, unlike
  // the prefixes below, which reject the whole text.
  static constexpr std::string_view wrappers[] = {"ide_opened_file", "ide_selection", "ide_diagnostics",
                                                  "system-reminder"};
  // Entries without a closing ">" cover tags that go on differently, so "<local-command-" also
  // matches "<local-command-stdout>". They are matched only at the start, once the wrappers are
  // gone; the same words later in a message do no harm.
  static constexpr std::string_view rejected[] = {"<command-name>",
                                                  "<command-message>",
                                                  "<command-args>",
                                                  "<local-command-",
                                                  "<bash-input>",
                                                  "<bash-stdout>",
                                                  "<bash-stderr>",
                                                  "<user-prompt-submit-hook>",
                                                  "<task-notification>",
                                                  "<agent-message",
                                                  "Caveat:",
                                                  "[Request interrupted",
                                                  "This session is being continued from a previous conversation"};
  std::string_view t = trim(text);
  // One wrapper is removed per round, because several may follow each other.
  // "<ide_selection>x</ide_selection> fix this" becomes "fix this" in the first round, and the
  // second finds no wrapper and leaves the loop. A text of nothing but wrappers ends up empty and
  // gives none.
  while (true) {
    if (t.empty()) return std::nullopt;
    bool unwrapped = false;
    for (auto name : wrappers) {
      // The length test makes the character after the name readable. That character must be a
      // space or ">", so a longer tag name that merely begins with one of these is not cut.
      if (t.size() <= name.size() + 1 || t[0] != '<' || t.substr(1, name.size()) != name) continue;
      const char after = t[name.size() + 1];
      if (after != ' ' && after != '>') continue;
      const std::string closing = "</" + std::string(name) + ">";
      size_t at = t.find(closing);
      // A wrapper that is not closed leaves no way to tell where the owner's text would begin, so
      // the whole text is given up.
      if (at == std::string_view::npos) return std::nullopt;
      t = trim_start(t.substr(at + closing.size()));
      unwrapped = true;
      break;
    }
    if (!unwrapped) break;
  }
  for (auto prefix : rejected) {
    if (starts_with(t, prefix)) return std::nullopt;
  }
  t = trim(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Keeps the same blocks as claude_user_line, but from a parsed value, so a title made from a
// message agrees with the text that message shows in the transcript.
std::optional<std::string> owner_blocks(const json& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& block : blocks) {
    if (!string_is(block, "type", "text")) continue;
    const json* text = find_member(block, "text");
    if (!text || !text->is_string()) continue;
    if (auto owner = owner_text(text->get_ref<const std::string&>())) kept.push_back(std::move(*owner));
  }
  if (kept.empty()) return std::nullopt;
  return join(kept);
}

namespace {

using tw_protocol::json::find_member;

// A signed decimal integer: an optional "+" or "-", then one or more digits.
std::optional<int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Digits are added with the sign of the number, not negated at the end: "-12" goes 0, -1, -12.
    // That way the smallest int64_t, which has no positive counterpart, still parses.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, negative ? -digit : digit, &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// The first three pieces of `s` split at `sep`, each a signed integer.
std::optional<std::array<int64_t, 3>> three_ints(std::string_view s, char sep) {
  std::array<int64_t, 3> out{};
  for (size_t k = 0; k < 3; ++k) {
    if (k > 0) {
      // Moves past the separator that ended the previous piece; a missing one means fewer than
      // three pieces. Anything after a third separator is ignored, so "1:2:3:4" gives 1, 2, 3.
      size_t at = s.find(sep);
      if (at == std::string_view::npos) return std::nullopt;
      s.remove_prefix(at + 1);
    }
    auto n = parse_int(s.substr(0, s.find(sep)));
    if (!n) return std::nullopt;
    out[k] = *n;
  }
  return out;
}

// Checked i64 arithmetic: a chain of operations that stops at the first overflow.
struct Checked {
  int64_t v;
  bool ok = true;
  Checked& add(int64_t x) {
    ok = ok && !__builtin_add_overflow(v, x, &v);
    return *this;
  }
  Checked& sub(int64_t x) {
    ok = ok && !__builtin_sub_overflow(v, x, &v);
    return *this;
  }
  Checked& mul(int64_t x) {
    ok = ok && !__builtin_mul_overflow(v, x, &v);
    return *this;
  }
  Checked& div(int64_t x) {  // truncating, like the C++ operator
    if (ok) v /= x;
    return *this;
  }
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; fields
// outside their ranges are carried through the same arithmetic.
std::optional<int64_t> days_from_civil(int64_t y, int64_t m, int64_t d) {
  Checked year{y};
  // The year is taken to begin in March, so January and February belong to the year before and a
  // leap day falls at the very end, where it shifts no other month.
  year.sub(m <= 2 ? 1 : 0);
  if (!year.ok) return std::nullopt;
  Checked era{year.v};
  // Makes the truncating division round down for negative years. For -1 the sum is -400 and the
  // era -1, so yoe becomes 399; without this step the era would be 0 and yoe negative.
  if (era.v < 0) era.sub(399);
  era.div(400);
  if (!era.ok) return std::nullopt;
  const int64_t yoe = year.v - era.v * 400;  // 0 to 399: cannot overflow
  Checked doy{m};
  // Day of the March-based year, counted from 0. March 1 gives (0 * 153 + 2) / 5 + 1 - 1 = 0, and
  // January 1, month index 10, gives 1532 / 5 + 1 - 1 = 306.
  doy.add(m > 2 ? -3 : 9).mul(153).add(2).div(5).add(d).sub(1);
  Checked days{era.v};
  // An era of 400 years has 146097 days, and 719468 moves day 0 from March 1 of year 0 to
  // 1970-01-01. That date has year 1969, era 4, yoe 369 and doy 306: 584388 + 134774 + 306 -
  // 719468 = 0.
  days.mul(146'097).add(yoe * 365 + yoe / 4 - yoe / 100).add(doy.v).sub(719'468);
  if (!doy.ok || !days.ok) return std::nullopt;
  return days.v;
}

}  // namespace

// "1970-01-02T00:00:01.5Z" gives 1 day, so 86400 + 1 seconds, times 1000 plus 500: 86401500.
// Fields are not checked against their ranges; an hour of 25 simply runs into the next day.
// Malformed text or an overflow gives none.
std::optional<int64_t> parse_ms(std::string_view text) {
  size_t t_at = text.find('T');
  if (t_at == std::string_view::npos) return std::nullopt;
  auto date = three_ints(text.substr(0, t_at), '-');
  if (!date) return std::nullopt;
  std::string_view time = text.substr(t_at + 1);
  while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
  std::string_view fraction = "0";
  if (size_t dot = time.find('.'); dot != std::string_view::npos) {
    fraction = time.substr(dot + 1);
    time = time.substr(0, dot);
  }
  auto clock = three_ints(time, ':');
  if (!clock) return std::nullopt;
  // Digits past the third are cut, not rounded, and missing ones count as 0: "5" gives 500 and
  // "123456" gives 123.
  fraction = fraction.substr(0, 3);
  int64_t ms = 0;
  for (size_t k = 0; k < 3; ++k) {
    char c = k < fraction.size() ? fraction[k] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  auto days = days_from_civil((*date)[0], (*date)[1], (*date)[2]);
  if (!days) return std::nullopt;
  Checked secs{*days};
  secs.mul(86'400);
  Checked h{(*clock)[0]}, mi{(*clock)[1]};
  h.mul(3'600);
  mi.mul(60);
  if (!h.ok || !mi.ok) return std::nullopt;
  // The milliseconds are added, also before 1970, because they run forward from the whole second:
  // 1969-12-31T23:59:59.500Z gives -1 * 1000 + 500 = -500.
  secs.add(h.v).add(mi.v).add((*clock)[2]).mul(1'000).add(ms);
  if (!secs.ok) return std::nullopt;
  return secs.v;
}

std::optional<int64_t> modified_ms(const fs::path& path) {
  struct stat st {};
  // A time before 1970 counts as unreadable. collect_jsonl and codex_files leave such files out,
  // while claude_read puts 0 in its place.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  Checked ms{int64_t(st.st_mtim.tv_sec)};
  ms.mul(1'000).add(int64_t(st.st_mtim.tv_nsec / 1'000'000));
  if (!ms.ok) return std::nullopt;
  return ms.v;
}

// ---- Claude Code ---------------------------------------------------------

std::string claude_project_dir_name(std::string_view cwd) {
  std::string out;
  out.reserve(cwd.size());
  for (size_t i = 0; i < cwd.size();) {
    const char c = cwd[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      ++i;
    } else {
      out += '-';
      // A character of several bytes becomes a single "-". "/home/a_b/é" gives "-home-a-b--".
      // Different folders can share a name this way, which is why claude_list also compares the
      // folder written in each log.
      i += decode_at(cwd, i).second;
    }
  }
  return out;
}

std::vector<SessionMeta> claude_list(const fs::path& home, const std::optional<std::string>& cwd, std::size_t limit) {
  std::vector<SessionMeta> out;
  if (limit == 0) return out;
  const fs::path projects = home / ".claude" / "projects";
  std::vector<fs::path> folders;
  if (cwd) {
    folders.push_back(projects / claude_project_dir_name(*cwd));
  } else {
    std::error_code ec;
    fs::directory_iterator it(projects, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Plain files need no test here: collect_jsonl cannot open them as a folder and adds
      // nothing.
      folders.push_back(it->path());
    }
  }
  std::vector<std::pair<int64_t, fs::path>> files;
  for (const auto& folder : folders) collect_jsonl(folder, files, claude_file_listed);
  newest_first(files);
  ReadBuffer buf;
  // Newest first, and the limit counts only sessions that pass the filters, so the loop can stop
  // without opening the older logs.
  for (const auto& [modified, path] : files) {
    auto meta = head_meta(path, modified, buf);
    if (!meta || meta->origin == "sdk-cli" || (cwd && meta->cwd != *cwd)) continue;
    out.push_back(std::move(*meta));
    if (out.size() >= limit) break;
  }
  return out;
}

Transcript claude_read(const fs::path& home, std::string_view id) {
  // Checked before the id is put into a path or a file name.
  if (!valid_session_id(id)) throw tw::errorf("not a Claude session id: {}", id);
  const fs::path projects = home / ".claude" / "projects";
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) throw tw::sys_error(ec.value()).context(fmt::format("cannot read {}", projects.string()));
  const std::string file_name = std::string(id) + ".jsonl";
  std::optional<fs::path> file;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / file_name;
    std::error_code ec2;
    if (fs::is_regular_file(candidate, ec2)) {
      file = std::move(candidate);
      break;
    }
  }
  if (!file) throw tw::errorf("no Claude session {}", id);
  // The file's time stands in for lines with a missing or unreadable timestamp, here and in
  // codex_read; when it cannot be had either, those lines get 0.
  const int64_t modified = modified_ms(*file).value_or(0);
  ReadBuffer buf;
  auto meta = head_meta(*file, modified, buf);
  if (!meta) throw tw::errorf("session {} has no messages", id);

  LineReader in(*file);
  if (!in.ok()) throw tw::sys_error(errno);
  Transcript out;
  out.meta = std::move(*meta);
  Items items;
  std::string line;
  // A second pass, now over the whole file, since head_meta saw only its ends. The order of the
  // lines matters: tool results are attached to calls that earlier lines pushed.
  while (in.next(line) == LineReader::Got::line) {
    auto l = read_line<ClaudeLine>(line);
    // Lines flagged as side chain or meta are kept out of both the items and the message count.
    if (!l || l->sidechain || l->meta) continue;
    int64_t t = modified;
    if (l->timestamp) t = parse_ms(*l->timestamp).value_or(modified);
    if (l->type == "user") claude_user_line(*l, t, items, out.user_messages);
    else if (l->type == "assistant") claude_assistant_line(*l, t, items, out.last_reply);
  }
  out.items = items.take();
  return out;
}

// ---- Codex ---------------------------------------------------------------

std::vector<std::pair<int64_t, fs::path>> codex_files(const fs::path& home) {
  std::vector<std::pair<int64_t, fs::path>> files;
  std::vector<std::pair<fs::path, int>> stack{{home / ".codex" / "sessions", 0}};
  while (!stack.empty()) {
    // Taken out before pop_back destroys the entry, and before emplace_back in the loop below can
    // move the stack's storage.
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code ec2;
      // The sessions folder has depth 0, so folders are entered down to depth 3, as in
      // sessions/a/b/c/x.jsonl. Folders below that are not searched.
      if (depth < 3 && it->is_directory(ec2)) {
        stack.emplace_back(it->path(), depth + 1);
      } else if (has_extension(it->path().filename().string(), "jsonl")) {
        if (auto t = modified_ms(it->path())) files.emplace_back(*t, it->path());
      }
    }
  }
  newest_first(files);
  return files;
}

std::map<std::string, std::string> codex_names(const fs::path& home) {
  std::map<std::string, std::string> names;
  const fs::path codex = home / ".codex";
  LineReader index(codex / "session_index.jsonl");
  if (index.ok()) {
    std::string line;
    while (index.next(line) == LineReader::Got::line) {
      json v = parse_line(line);
      if (v.is_discarded()) continue;
      auto id = str_field(v, "id");
      auto name = str_field(v, "thread_name");
      if (!id || !name) continue;
      // Later lines of the index replace earlier ones for the same id; a blank name gives no title
      // line and leaves the earlier name standing.
      if (auto title = title_line(*name)) names[*id] = std::move(*title);
    }
  }

  std::optional<std::pair<uint32_t, fs::path>> newest;
  std::error_code ec;
  fs::directory_iterator it(codex, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto n = state_number(it->path().filename().string());
      // Numbers are compared, not names, so state_10 beats state_9. Names with an equal number,
      // such as state_5 and state_05, leave the one met last.
      if (n && (!newest || *n >= newest->first)) newest.emplace(*n, it->path());
    }
  }
  if (!newest) return names;
  try {
    // The database is read after the index, so its names win. state_names returns a complete list
    // or throws, so a failure leaves the index names untouched.
    for (auto& [id, name] : state_names(newest->second)) {
      if (auto title = title_line(name)) names[id] = std::move(*title);
    }
  } catch (const tw::Error& e) {
    tw::log::debug(kLogTarget, "codex thread names unavailable: {}", e.message());
  }
  return names;
}

std::optional<std::string> codex_text(const json& item) {
  const json* content = find_member(item, "content");
  if (!content || !content->is_array()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const auto& block : *content) {
    const json* type = find_member(block, "type");
    if (!type || !type->is_string()) continue;
    const auto& word = type->get_ref<const std::string&>();
    // Accepts "text" in any ASCII case, so "Text" counts too. The length test must come first,
    // because std::equal reads as many characters of "text" as the word has.
    const bool is_text = word.size() == 4 && std::equal(word.begin(), word.end(), "text", [](char a, char b) {
                           return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
                         });
    if (!is_text) continue;
    if (auto text = str_field(block, "text")) pieces.push_back(std::move(*text));
  }
  if (pieces.empty()) return std::nullopt;
  return join(pieces);
}

ToolCall codex_command(const json& item) {
  std::vector<std::string> args;
  if (const json* command = find_member(item, "command"); command && command->is_array()) {
    for (const auto& a : *command) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  std::string text;
  // A shell call such as bash, -lc, "ls -l" is shown as the script alone, "ls -l". Other commands
  // are joined with spaces without quoting, so the text is for reading and not for running again.
  if (args.size() == 3 && starts_with(args[1], "-") && args[1].find('c') != std::string::npos) {
    text = args[2];
  } else {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) text += ' ';
      text += args[i];
    }
  }
  std::optional<int32_t> exit_code;
  if (const json* code = find_member(item, "exit_code"); code && code->is_number_integer()) {
    // Large unsigned values are kept apart because reading them as int64_t could wrap into a
    // plausible code. A code outside 32 bits is treated as missing.
    if (code->is_number_unsigned()) {
      auto u = code->get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<int32_t>::max())) exit_code = int32_t(u);
    } else {
      auto s = code->get<int64_t>();
      if (s >= std::numeric_limits<int32_t>::min() && s <= std::numeric_limits<int32_t>::max()) exit_code = int32_t(s);
    }
  }
  std::optional<std::string> cwd = str_field(item, "cwd");
  if (cwd) {
    std::string_view rest = *cwd;
    while (starts_with(rest, "file://")) rest.remove_prefix(7);
    cwd = std::string(rest);
  }
  std::optional<std::string> output = str_field(item, "aggregated_output");
  // An empty output is stored as none, so the two cases look the same to later code.
  if (output && output->empty()) output.reset();

  ToolCall call;
  call.call_id = str_field(item, "id").value_or("");
  call.name = "shell";
  // Only a known code other than 0 marks a failure; a command without a usable exit code counts as
  // completed.
  call.status = exit_code && *exit_code != 0 ? tl::ToolStatus::Failed : tl::ToolStatus::Completed;
  call.detail = tl::ToolDetail::Shell{std::move(text), std::nullopt, std::move(cwd), std::move(output), exit_code};
  return call;
}

std::vector<SessionMeta> codex_list(const fs::path& home, const std::optional<std::string>& cwd, std::size_t limit) {
  std::vector<SessionMeta> out;
  if (limit == 0) return out;
  // Read once for the whole listing, not once per session.
  const auto names = codex_names(home);
  for (const auto& [modified, path] : codex_files(home)) {
    auto meta = codex_head(path, modified);
    if (!meta || (cwd && meta->cwd != *cwd)) continue;
    out.push_back(named(std::move(*meta), names));
    if (out.size() >= limit) break;
  }
  return out;
}

Transcript codex_read(const fs::path& home, std::string_view id) {
  if (!valid_session_id(id)) throw tw::errorf("not a Codex thread id: {}", id);
  const std::string ending = "-" + std::string(id) + ".jsonl";
  std::optional<std::pair<int64_t, fs::path>> file;
  // The files come newest first, so when several end in this id the most recently changed one is
  // taken.
  for (auto& f : codex_files(home)) {
    const std::string name = f.second.filename().string();
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      file = std::move(f);
      break;
    }
  }
  if (!file) throw tw::errorf("no Codex session {}", id);
  const int64_t modified = file->first;
  auto meta = codex_head(file->second, modified);
  if (!meta) throw tw::errorf("Codex session {} has no messages", id);

  LineReader in(file->second);
  if (!in.ok()) throw tw::sys_error(errno);
  Transcript out;
  out.meta = named(std::move(*meta), codex_names(home));

  // List A from finished items, list B from the plain events.
  Items a, b;
  uint32_t a_users = 0, b_users = 0;
  std::optional<std::string> a_reply, b_reply;
  std::string line;
  // Both lists are filled in the same pass, because only at the end of the log is it known whether
  // finished items carry the owner's messages.
  while (in.next(line) == LineReader::Got::line) {
    auto v = object_line(line);
    if (!v || !string_is(*v, "type", "event_msg")) continue;
    int64_t t = modified;
    if (auto stamp = str_field(*v, "timestamp")) t = parse_ms(*stamp).value_or(modified);
    const json* payload = find_member(*v, "payload");
    if (!payload || !payload->is_object() || payload->empty()) continue;
    if (string_is(*payload, "type", "item_completed")) {
      const json* item = find_member(*payload, "item");
      if (!item) continue;
      if (string_is(*item, "type", "Reasoning")) {
        std::vector<std::string> parts;
        if (const json* s = find_member(*item, "summary_text"); s && s->is_array()) {
          for (const auto& p : *s) {
            if (p.is_string()) parts.push_back(p.get<std::string>());
          }
        }
        if (!parts.empty()) a.push(t, tl::KindReasoning{join(parts), false});
      } else if (string_is(*item, "type", "UserMessage")) {
        auto text = codex_text(*item);
        // The same filter as for the title, so injected text is neither shown nor counted. An item
        // without text blocks is skipped as well.
        if (text) text = owner_text(*text);
        if (text) {
          a.push(t, tl::KindUserMessage{std::move(*text), 0, std::nullopt});
          ++a_users;
        }
      } else if (string_is(*item, "type", "AgentMessage")) {
        auto text = codex_text(*item);
        if (text && has_visible(*text)) {
          // Copied before the move on the next line empties the text.
          a_reply = *text;
          a.push(t, tl::KindAssistantMessage{std::move(*text), false});
        }
      } else if (string_is(*item, "type", "CommandExecution")) {
        a.push(t, codex_command(*item));
      }
    } else if (string_is(*payload, "type", "user_message")) {
      auto text = str_field(*payload, "message");
      if (text) text = owner_text(*text);
      if (text) {
        b.push(t, tl::KindUserMessage{std::move(*text), 0, std::nullopt});
        ++b_users;
      }
    } else if (string_is(*payload, "type", "agent_message")) {
      auto text = str_field(*payload, "message");
      if (text && has_visible(*text)) {
        b_reply = *text;
        b.push(t, tl::KindAssistantMessage{std::move(*text), false});
      }
    }
  }
  // One list is used whole and the two are not merged, since a message logged in both forms would
  // then appear twice. List B is used only when it has owner messages and A has none; if neither
  // has any, A is returned, possibly empty. Items, count and reply must come from the same list.
  if (a_users == 0 && b_users > 0) {
    out.items = b.take();
    out.user_messages = b_users;
    out.last_reply = std::move(b_reply);
  } else {
    out.items = a.take();
    out.user_messages = a_users;
    out.last_reply = std::move(a_reply);
  }
  return out;
}

}  // namespace tw_agent::transcript
