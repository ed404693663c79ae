// The strict readers: over text (positions, nesting limit, duplicate keys)
// and over parsed values, and the generic record, enumeration and union
// reading built on them.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/json/ascii_run.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/json/lenient.hpp"
#include "tw-protocol/src/json/raw_text.hpp"

namespace tw_protocol::json {

namespace {

// Turns JSON text, or an already parsed tree, into typed records by pulling one token at a time
// through a shared set of Reader calls. TextReader walks the bytes and checks syntax, UTF-8 and
// nesting as it goes; ValueReader walks a tree and moves strings and values out of it. RecordDef,
// EnumDef and UnionDef drive either reader from tables of fields, names and alternatives, and
// branch on on_text() where the two sources need different handling. A container is opened first,
// then asked for its next key or element before a value is read; the answer false also closes it.
constexpr int kMaxDepth = 128;  // the 128th nested level fails

std::string invalid_type_msg(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

// The wording follows how the number was stored, not its value: 5 is an integer, while 5.0 and -0
// are floating point.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Float: return "floating point `" + format_double(n.f) + "`";
  }
  return {};
}

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      return fmt::format("integer `{}`", i);
    }
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
  }
  return {};
}

// cp must be a finished code point: escape() joins or refuses surrogates before it calls here. The
// first byte's high bits give the length and the following bytes carry six bits apiece, so U+20AC
// becomes E2 82 AC and U+1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---------------------------------------------------------------- text

class TextReader final : public Reader {
 public:
  // The text is borrowed, not copied. It must outlive the reader and any view or raw value taken
  // from it.
  TextReader(std::string_view text, Duplicates d)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    duplicates_ = d;
  }
  // A reader of one value `span` inside the text `parent` reads, at the
  // parent's depth; positions count from the parent's text.
  TextReader(const TextReader& parent, std::string_view span)
      : begin_(parent.begin_), p_(span.data()), end_(span.data() + span.size()), depth_(parent.depth_) {
    // The policy goes along, so a repeated key inside the span is treated as it would be in the
    // parent.
    duplicates_ = parent.duplicates_;
  }

  // The record, union and RawText code casts a Reader to TextReader on the strength of this
  // answer, so no other kind of reader may return true.
  bool on_text() const noexcept override { return true; }

  // Reading one value stops right behind it, so without this call `1 2` would pass as 1.
  void finish() {
    skip_ws();
    if (p_ != end_) fail_peek("trailing characters");
  }

  // Consumes whitespace only and judges by the first byte. A Bool token is therefore no promise of
  // a valid word: `tru` fails later, in ident().
  Token peek() override {
    skip_ws();
    if (p_ == end_) fail_at(p_, "EOF while parsing a value");
    switch (*p_) {
      case 'n': return Token::Null;
      case 't':
      case 'f': return Token::Bool;
      case '"': return Token::String;
      case '[': return Token::Array;
      case '{': return Token::Object;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Token::Number;
      default: fail_peek("expected value");
    }
  }

  void read_null() override {
    skip_ws();
    ident("null");
  }

  bool read_bool(std::string_view expected) override {
    skip_ws();
    if (p_ != end_ && *p_ == 't') return ident("true"), true;
    if (p_ != end_ && *p_ == 'f') return ident("false"), false;
    fail_invalid_type(expected);
  }

  Number read_number(std::string_view expected) override {
    skip_ws();
    if (p_ != end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return number();
    fail_invalid_type(expected);
  }

  // The view may point into scratch_, which the next string with an escape overwrites. Copy it
  // before reading on.
  std::string_view read_string_view(std::string_view expected) override {
    skip_ws();
    if (p_ != end_ && *p_ == '"') return string();
    fail_invalid_type(expected);
  }

  std::string read_string(std::string_view expected) override { return std::string(read_string_view(expected)); }

  void begin_object(std::string_view expected) override {
    skip_ws();
    if (p_ == end_ || *p_ != '{') fail_invalid_type(expected);
    // Entering comes before stepping over the brace, so that a nesting error names the brace's own
    // column.
    enter();
    ++p_;
  }

  // Leaves the reader at the value, past the colon; that value must be read or skipped before the
  // next call. In `{"a":1,"b":2}` the first call passes `{`-side whitespace and "a", the second
  // starts at the comma, and the third finds `}` and leaves the object.
  bool next_key(std::string_view& key) override {
    skip_ws();
    if (p_ == end_) fail_at(p_, "EOF while parsing an object");
    // Before the first member a comma is not accepted, and after it one is required; this flag
    // tells the two situations apart.
    if (first_[depth_]) {
      first_[depth_] = false;
      if (*p_ == '}') return leave(), false;
    } else if (*p_ == '}') {
      return leave(), false;
    } else if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == '}') fail_peek("trailing comma");
    } else {
      fail_peek("expected `,` or `}`");
    }
    if (p_ == end_) fail_at(p_, "EOF while parsing an object");
    if (*p_ != '"') fail_peek("key must be a string");
    key = string();
    // Kept for do_fail_key, since p_ moves on past the colon.
    key_end_ = p_;
    colon();
    return true;
  }

  void begin_array(std::string_view expected) override {
    skip_ws();
    if (p_ == end_ || *p_ != '[') fail_invalid_type(expected);
    enter();
    ++p_;
  }

  // Takes at most one comma. In `[1,,2]` the second comma is left for the read of the value to
  // refuse.
  bool next_element() override {
    skip_ws();
    if (p_ == end_) fail_at(p_, "EOF while parsing a list");
    if (first_[depth_]) {
      first_[depth_] = false;
      if (*p_ == ']') return leave(), false;
      return true;
    }
    if (*p_ == ']') return leave(), false;
    if (*p_ != ',') fail_peek("expected `,` or `]`");
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') fail_peek("trailing comma");
    return true;
  }

  // Checks syntax as strictly as reading does, but builds nothing. For `{"a":[1,2]}` open grows to
  // `{`, then `{[`; the `]` and the `}` take one entry off apiece, and the empty string ends the
  // skip.
  void skip_value(bool depth_limited) override {
    // Non-recursive: the open containers are kept as a string of '{' and '['.
    std::string open;
    for (;;) {
      skip_ws();
      if (p_ == end_) fail_at(p_, "EOF while parsing a value");
      char c = *p_;
      if (c == '{' || c == '[') {
        // Adds the containers open in this skip to those already entered, so the limit falls on
        // the same level as in enter(). Without the limit only the string open grows, not the call
        // stack.
        if (depth_limited && depth_ + static_cast<int>(open.size()) + 1 >= kMaxDepth)
          fail_peek("recursion limit exceeded");
        ++p_;
        skip_ws();
        // An empty container counts as a finished value at once and is not pushed, so the loop
        // below looks at what follows it.
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          open.push_back(c);
          if (c == '{') skip_key();
          // The container's first value comes next, so the closing step below must not run yet.
          continue;
        }
      } else {
        scalar();
      }
      // After a value: close finished containers, or go on to the next member.
      for (;;) {
        if (open.empty()) return;
        skip_ws();
        if (p_ == end_) fail_at(p_, open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        char close = open.back() == '{' ? '}' : ']';
        if (*p_ == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') fail_peek(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == close) fail_peek("trailing comma");
        if (close == '}') skip_key();
        break;
      }
    }
  }

  // Skips the next value and gives its bytes (valid while the text is).
  std::string_view raw_value(bool depth_limited) {
    skip_ws();
    const char* start = p_;
    skip_value(depth_limited);
    return {start, static_cast<size_t>(p_ - start)};
  }

  // Recursion is bounded because begin_array and begin_object refuse too deep a level. A repeated
  // key keeps its last value here, whatever the duplicates policy says.
  Value take_value() override {
    switch (peek()) {
      case Token::Null: read_null(); return nullptr;
      case Token::Bool: return read_bool("a boolean");
      case Token::Number: {
        // peek() has already skipped whitespace and seen a digit or a minus, which is what
        // number() requires.
        Number n = number();
        if (n.kind == Number::Unsigned) return n.u;
        if (n.kind == Number::Signed) return n.i;
        return n.f;
      }
      case Token::String: return std::string(string());
      case Token::Array: {
        Value a = Value::array();
        begin_array("");
        while (next_element()) a.push_back(take_value());
        return a;
      }
      case Token::Object: {
        Value o = Value::object();
        begin_object("");
        std::string_view k;
        while (next_key(k)) {
          // The key is copied first, because reading the value may overwrite scratch_, where k can
          // point.
          std::string key(k);
          o[std::move(key)] = take_value();
        }
        return o;
      }
    }
    return nullptr;
  }

  // Reports the bytes consumed so far, so after a value has been read the column is that of its
  // last byte.
  void do_fail(std::string message) override { fail_at(p_, std::move(message)); }
  // Points at the closing quote of the latest key. It is meaningful only after next_key, and
  // before a nested object sets key_end_ anew.
  void do_fail_key(std::string message) override { fail_at(key_end_, std::move(message)); }
  void do_fail_here(std::string message) override {
    skip_ws();
    fail_peek(std::move(message));
  }

  // A scalar is consumed first, so the position is its end and a malformed one reports its own
  // syntax error instead. An array or object is not entered, so the position stays just before its
  // bracket.
  void do_fail_invalid_type(std::string_view expected) override {
    skip_ws();
    if (p_ == end_) fail_at(p_, "EOF while parsing a value");
    std::string found;
    switch (*p_) {
      case 'n': ident("null"); found = "null"; break;
      case 't': ident("true"); found = "boolean `true`"; break;
      case 'f': ident("false"); found = "boolean `false`"; break;
      case '"': found = "string " + debug_quoted(string()); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': found = describe_number(number()); break;
      default: fail_peek("expected value");
    }
    fail(invalid_type_msg(found, expected));
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // Lines are counted only here, on failure, by scanning from the start of the whole text. The
  // column is the number of bytes between the line's start and `at`: with three bytes of the first
  // line consumed, it is column 3.
  [[noreturn]] void fail_at(const char* at, std::string message) {
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q)
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    size_t col = static_cast<size_t>(at - line_start);
    std::string full = fmt::format("{} at line {} column {}", message, line, col);
    // Carries the message twice, with and without the position, so that read_buffered can throw it
    // again under another reader's position.
    throw ReadError(std::move(full), std::move(message));
  }
  // Errors about the byte not yet read: its own column.
  [[noreturn]] void fail_peek(std::string message) { fail_at(p_ == end_ ? p_ : p_ + 1, std::move(message)); }

  // The highest depth_ reached is 127, which keeps the index into first_ in range. The flag is set
  // afresh because an earlier sibling used the same slot.
  void enter() {
    if (depth_ + 1 >= kMaxDepth) fail_peek("recursion limit exceeded");
    ++depth_;
    first_[depth_] = true;
  }
  // p_ must stand on the closing bracket.
  void leave() {
    ++p_;
    --depth_;
  }

  // Fails at the first byte that differs: `nul` reports the end of the text, `nulx` the x. What
  // follows the word is not looked at, so the x of `nullx` is left for the next step to refuse.
  void ident(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) fail_at(p_, "EOF while parsing a value");
      if (*p_ != c) fail_peek("expected ident");
      ++p_;
    }
  }

  void colon() {
    skip_ws();
    if (p_ == end_) fail_at(p_, "EOF while parsing an object");
    if (*p_ != ':') fail_peek("expected `:`");
    ++p_;
  }

  // The key's text is dropped, but string() still checks its escapes and UTF-8, so members that
  // are passed over must be well formed too.
  void skip_key() {
    skip_ws();
    if (p_ == end_) fail_at(p_, "EOF while parsing an object");
    if (*p_ != '"') fail_peek("key must be a string");
    string();
    colon();
  }

  void scalar() {
    switch (*p_) {
      case 'n': ident("null"); return;
      case 't': ident("true"); return;
      case 'f': ident("false"); return;
      case '"': string(); return;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': number(); return;
      default: fail_peek("expected value");
    }
  }

  // At '"'. Returns the text, a view into the input when it has no escapes.
  std::string_view string() {
    ++p_;
    const char* start = p_;
    for (;;) {
      // The run may stop at a quote, a backslash, a control byte, a multibyte character or the
      // end, so the byte is looked at again below.
      p_ += plain_run();
      if (p_ == end_) fail_at(p_, "EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // The quotes are outside the view. Nothing was copied, so it stays valid as long as the
        // input does.
        std::string_view s(start, static_cast<size_t>(p_ - start));
        ++p_;
        return s;
      }
      if (c == '\\') break;
      if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      multibyte();
    }
    // The first backslash ends the view into the input: what was read so far is copied, and the
    // rest is added decoded.
    scratch_.assign(start, static_cast<size_t>(p_ - start));
    for (;;) {
      const char* run = p_;
      p_ += plain_run();
      scratch_.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) fail_at(p_, "EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        // Valid only until the next string with an escape is read.
        return scratch_;
      }
      if (c == '\\') {
        escape();
        continue;
      }
      if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      const char* at = p_;
      multibyte();
      scratch_.append(at, static_cast<size_t>(p_ - at));
    }
  }

  // Plain bytes from here on, sixteen at a time.
  size_t plain_run() const {
    return detail::plain_ascii_run(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
  }

  // A length of zero means the bytes are no valid UTF-8 sequence, so no such bytes get into a
  // string.
  void multibyte() {
    size_t n = tw::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) fail_peek("invalid unicode code point");
    p_ += n;
  }

  // Needs exactly four digits of either case: `00e9` gives 0xE9. The digit that does not fit is
  // named by its own column.
  uint32_t hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) fail_at(p_, "EOF while parsing a string");
      char c = *p_;
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else fail_peek("invalid escape");
      v = v * 16 + d;
      ++p_;
    }
    return v;
  }

  void escape() {
    ++p_;  // backslash
    if (p_ == end_) fail_at(p_, "EOF while parsing a string");
    // The letter is consumed before it is judged, so the errors below can use p_ and still name
    // its column.
    char c = *p_++;
    switch (c) {
      case '"': scratch_.push_back('"'); return;
      case '\\': scratch_.push_back('\\'); return;
      case '/': scratch_.push_back('/'); return;
      case 'b': scratch_.push_back('\b'); return;
      case 'f': scratch_.push_back('\f'); return;
      case 'n': scratch_.push_back('\n'); return;
      case 'r': scratch_.push_back('\r'); return;
      case 't': scratch_.push_back('\t'); return;
      case 'u': {
        uint32_t cp = hex4();
        // A trailing surrogate without a leading one before it stands for no character.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(p_, "invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail_at(p_, "lone leading surrogate in hex escape");
          p_ += 2;
          uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail_at(p_, "invalid unicode code point");
          // The two halves carry ten bits each above 0x10000: D83D and DE00 give 0x10000 + 0xF400
          // + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, cp);
        return;
      }
      default: fail_at(p_, "invalid escape");
    }
  }

  // Picks the narrowest kind that holds the text: Unsigned for plain integers from zero up, Signed
  // for negative ones, Float for the rest. p_ must be on a minus or a digit.
  Number number() {
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
    }
    if (p_ == end_) fail_at(p_, "EOF while parsing a value");
    uint64_t u = 0;
    bool overflow = false, is_float = false;
    if (*p_ == '0') {
      ++p_;
      // JSON allows no leading zeros, so 0 must be followed by something other than a digit, as in
      // 0.5.
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') fail_peek("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        unsigned d = static_cast<unsigned>(*p_ - '0');
        // Tests before multiplying, so u never wraps. With u at 1844674407370955161, the digit 5
        // still fits and gives the largest uint64_t, while 6 sets overflow. The remaining digits
        // are still walked over.
        if (u > (UINT64_MAX - d) / 10) overflow = true;
        else u = u * 10 + d;
        ++p_;
      }
    } else {
      fail_peek("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) fail_at(p_, "EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) fail_peek("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) fail_at(p_, "EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) fail_peek("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    Number n;
    if (!is_float && !overflow) {
      if (!neg) {
        n.kind = Number::Unsigned;
        n.u = u;
        return n;
      }
      // The magnitude may be one larger than the largest int64_t, so that -9223372036854775808
      // stays an integer.
      if (u != 0 && u <= (uint64_t{1} << 63)) {
        n.kind = Number::Signed;
        // Negates while still unsigned, because 2^63 has no positive int64_t to negate.
        n.i = static_cast<int64_t>(~u + 1);
        return n;
      }
      // An integer cannot keep the sign of -0, so it becomes a float, and integer fields refuse
      // it.
      if (u == 0) {
        n.kind = Number::Float;
        n.f = -0.0;
        return n;
      }
    }
    n.kind = Number::Float;
    // Integers too large for 64 bits also arrive here and lose precision as doubles. Parsing
    // starts at `start`, so the minus sign is included.
    auto r = std::from_chars(start, p_, n.f);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      std::string_view t(start, static_cast<size_t>(p_ - start));
      auto e = t.find_first_of("eE");
      // from_chars gives the same error for both directions, so the exponent's sign decides:
      // 1e-400 reads as 0.0, 1e400 is refused.
      bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
      if (!tiny) fail_at(p_, "number out of range");
      n.f = neg ? -0.0 : 0.0;
    } else if (!std::isfinite(n.f)) {
      fail_at(p_, "number out of range");
    }
    return n;
  }

  // Start of the whole text, also in a reader of a span, because positions are counted from here.
  const char* begin_;
  const char* p_;
  const char* end_;
  // Just past the closing quote of the key that next_key gave last.
  const char* key_end_ = nullptr;
  // Containers entered and not yet left. skip_value keeps its own count on top of this one.
  int depth_ = 0;
  // By depth: true until the container open at that depth has been asked for its first member or
  // element.
  std::array<bool, kMaxDepth + 1> first_{};
  // Holds the latest string that had escapes; views given out point into it.
  std::string scratch_;
};

// ---------------------------------------------------------------- value

using Members = std::vector<std::pair<std::string, Value>>;

class ValueReader final : public Reader {
 public:
  explicit ValueReader(Value& root) : cur_(&root) { duplicates_ = Duplicates::LastWins; }
  // Positioned inside an object given as its members, in document order.
  explicit ValueReader(Members& members) {
    duplicates_ = Duplicates::Refuse;
    Frame f;
    f.kind = Frame::List;
    f.members = &members;
    // The frame stands in for begin_object, so reading starts with next_key. Until that call cur_
    // is null and no value may be read.
    stack_.push_back(f);
  }

  bool on_text() const noexcept override { return false; }

  // Null also stands for the remaining types, such as a byte array.
  Token peek() override {
    switch (cur_->type()) {
      case Value::value_t::boolean: return Token::Bool;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float: return Token::Number;
      case Value::value_t::string: return Token::String;
      case Value::value_t::array: return Token::Array;
      case Value::value_t::object: return Token::Object;
      default: return Token::Null;
    }
  }
  // Nothing has to be consumed: cur_ moves only through next_key and next_element.
  void read_null() override {}
  bool read_bool(std::string_view expected) override {
    if (!cur_->is_boolean()) fail_invalid_type(expected);
    return cur_->get<bool>();
  }
  // A non-negative number stored as signed is turned into Unsigned. Signed therefore means
  // negative from both readers, and read_integer relies on that.
  Number read_number(std::string_view expected) override {
    Number n;
    switch (cur_->type()) {
      case Value::value_t::number_unsigned:
        n.kind = Number::Unsigned;
        n.u = cur_->get<uint64_t>();
        return n;
      case Value::value_t::number_integer: {
        int64_t i = cur_->get<int64_t>();
        if (i >= 0) {
          n.kind = Number::Unsigned;
          n.u = static_cast<uint64_t>(i);
        } else {
          n.kind = Number::Signed;
          n.i = i;
        }
        return n;
      }
      case Value::value_t::number_float:
        n.kind = Number::Float;
        n.f = cur_->get<double>();
        return n;
      default: fail_invalid_type(expected);
    }
  }
  // Leaves the string in the tree, unlike read_string, so the view lives as long as the tree does.
  std::string_view read_string_view(std::string_view expected) override {
    if (!cur_->is_string()) fail_invalid_type(expected);
    return cur_->get_ref<const std::string&>();
  }
  std::string read_string(std::string_view expected) override {
    if (!cur_->is_string()) fail_invalid_type(expected);
    // Takes the string out of the tree to save a copy, so a value can be read this way only once.
    return std::move(cur_->get_ref<std::string&>());
  }
  void begin_object(std::string_view expected) override {
    if (!cur_->is_object()) fail_invalid_type(expected);
    Frame f;
    f.kind = Frame::Object;
    f.container = cur_;
    f.it = cur_->begin();
    stack_.push_back(f);
  }
  bool next_key(std::string_view& key) override {
    Frame& f = stack_.back();
    if (f.kind == Frame::List) {
      // f refers to the popped frame, so nothing may touch it after this.
      if (f.index == f.members->size()) return stack_.pop_back(), false;
      auto& m = (*f.members)[f.index++];
      key = m.first;
      cur_ = &m.second;
      return true;
    }
    if (f.it == f.container->end()) return stack_.pop_back(), false;
    key = f.it.key();
    cur_ = &f.it.value();
    // Moves on before the value is read. cur_ stays good, as reading empties a value but does not
    // remove its entry.
    ++f.it;
    return true;
  }
  void begin_array(std::string_view expected) override {
    if (!cur_->is_array()) fail_invalid_type(expected);
    Frame f;
    f.kind = Frame::Array;
    f.container = cur_;
    stack_.push_back(f);
  }
  bool next_element() override {
    Frame& f = stack_.back();
    if (f.index == f.container->size()) return stack_.pop_back(), false;
    cur_ = &(*f.container)[f.index++];
    return true;
  }
  void skip_value(bool) override {}
  // Leaves a moved-from value behind; the tree must not be read again at this place.
  Value take_value() override { return std::move(*cur_); }

  // Lets EnumDef::read check the number of members before it opens the object; -1 means not an
  // object.
  long pending_object_size() override { return cur_->is_object() ? static_cast<long>(cur_->size()) : -1; }

  void do_fail(std::string message) override {
    // A tree has no positions, so both texts of the error are the same. The copy must be made
    // before message is moved from.
    std::string bare = message;
    throw ReadError(std::move(message), std::move(bare));
  }
  void do_fail_here(std::string message) override { fail(std::move(message)); }
  void do_fail_invalid_type(std::string_view expected) override {
    fail(invalid_type_msg(describe_value(*cur_), expected));
  }

 private:
  // One open container. Object uses container and it, Array uses container and index, List uses
  // members and index.
  struct Frame {
    enum Kind : uint8_t { Object, Array, List } kind = Object;
    Value* container = nullptr;
    Value::iterator it;
    size_t index = 0;
    Members* members = nullptr;
  };
  // The value the next read applies to. It is not moved back to the container when that ends.
  Value* cur_ = nullptr;
  std::vector<Frame> stack_;
};

// Integers: serde's texts for the wrong kind of number and for range.
template <class T>
T read_integer(Reader& r, std::string_view name) {
  Number n = r.read_number(name);
  // Refuses 1.0 as well as 1.5, and integers beyond 64 bits too, since these arrive as floats:
  // they get a type error, not a range error.
  if (n.kind == Number::Float) r.fail(invalid_type_msg(describe_number(n), name));
  if (n.kind == Number::Unsigned) {
    // For a u32 field, 4294967295 passes and 4294967296 is an invalid value.
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, name));
    return static_cast<T>(n.u);
  }
  // A Signed number is negative, so no unsigned type can hold it.
  if constexpr (std::is_unsigned_v<T>) {
    r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, name));
  } else {
    if (n.i < std::numeric_limits<T>::min()) r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, name));
    return static_cast<T>(n.i);
  }
}

}  // namespace

// ---------------------------------------------------------------- basic codecs

void read_json(Reader& r, std::string& v) { v = r.read_string("a string"); }
void read_json(Reader& r, bool& v) { v = r.read_bool("a boolean"); }
void read_json(Reader& r, uint32_t& v) { v = read_integer<uint32_t>(r, "u32"); }
void read_json(Reader& r, uint64_t& v) { v = read_integer<uint64_t>(r, "u64"); }
void read_json(Reader& r, int32_t& v) { v = read_integer<int32_t>(r, "i32"); }
void read_json(Reader& r, int64_t& v) { v = read_integer<int64_t>(r, "i64"); }
void read_json(Reader& r, double& v) {
  Number n = r.read_number("f64");
  // Integers are accepted for a double; those above 2^53 may be rounded.
  v = n.kind == Number::Float ? n.f : n.kind == Number::Unsigned ? static_cast<double>(n.u) : static_cast<double>(n.i);
}
void read_json(Reader& r, Value& v) { v = r.take_value(); }
// Spacing, key order and repeated keys survive on text, because the bytes are kept as they stand.
// The value path has only the tree to write from.
void read_json(Reader& r, RawText& v) {
  if (r.on_text()) v.text.assign(static_cast<TextReader&>(r).raw_value(true));
  else v.text = dump(r.take_value());
}
void write_json(Writer& w, const RawText& v) {
  // No JSON value has an empty text, so empty can safely stand for absent.
  if (v.text.empty()) w.null();
  else w.raw(v.text);
}

// ---------------------------------------------------------------- lenient members

std::optional<std::string> string_or_none(Reader& r) {
  // The type is known before the read, so the empty expected text cannot show up in an error.
  if (r.peek() == Token::String) return r.read_string("");
  r.skip_value(true);
  return std::nullopt;
}

bool true_or_false(Reader& r) {
  if (r.peek() == Token::Bool) return r.read_bool("");
  // The value must be consumed even though it is ignored, or the next next_key or next_element
  // would start in the middle of it.
  r.skip_value(true);
  return false;
}

// ---------------------------------------------------------------- records

RecordDef::RecordDef(std::string_view name, std::initializer_list<FieldDef> fields)
    : name_(name), expected_("struct " + std::string(name)), fields_(fields) {}

// A record may come as an object or as an array with its fields in table order.
void RecordDef::read(Reader& r, void* obj) const {
  if (r.peek() == Token::Array) {
    read_elements(r, obj);
    return;
  }
  r.begin_object(expected_);
  read_members(r, obj);
}

void RecordDef::read_elements(Reader& r, void* obj) const {
  r.begin_array(expected_);
  const size_t n = fields_.size();
  size_t i = 0;
  // The order of the tests matters: once all fields are read, no further element is asked for, so
  // the loop below can still find the first extra one. If the array ends early, it has been closed
  // here.
  for (; i < n && r.next_element(); ++i) fields_[i].read(r, obj);
  if (i == n) {
    size_t count = n;
    // The extra elements are walked through only to give their full number in the error.
    while (r.next_element()) {
      r.skip_value(true);
      ++count;
    }
    if (count > n) r.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
    return;
  }
  for (; i < n; ++i) {
    Presence p = fields_[i].presence;
    // These fields may be left off the end; what obj holds for them stays. With three fields, the
    // second of them Default and the third Required, `[1]` fails with "invalid length 2".
    if (p == Presence::Default || p == Presence::NonEmpty || p == Presence::OptionalDefault) continue;
    r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", i, name_, n, n == 1 ? "" : "s"));
  }
}

// The object must be open already; this reads up to and including its end. A tag_key is given when
// a union has consumed its tag and reads straight on, so that the tag is not taken for an ordinary
// unknown member.
void RecordDef::read_members(Reader& r, void* obj, std::string_view tag_key) const {
  // One bit per field, so a record can have at most 64 fields.
  uint64_t seen = 0;
  const size_t n = fields_.size();
  std::string_view key;
  auto field_of = [&](std::string_view key) {
    size_t i = 0;
    // The first byte first: most keys of a record differ there, and a call
    // of memcmp per field was a tenth of decoding a timeline item.
    for (; i < n; ++i) {
      // The lengths are compared first, so key[0] exists whenever k is not empty.
      const std::string_view k = fields_[i].key;
      if (k.size() == key.size() && (k.empty() || (k[0] == key[0] && std::memcmp(k.data(), key.data(), k.size()) == 0)))
        break;
    }
    return i;
  };
  if (r.on_text() && r.duplicates() == Duplicates::LastWins) {
    // Only the last occurrence of a field counts: note where each value
    // stands, then read each field once, from its last value.
    auto& text = static_cast<TextReader&>(r);
    std::vector<std::pair<size_t, std::string_view>> values;  // field, value text
    while (text.next_key(key)) {
      size_t i = field_of(key);
      // Unknown members are checked as well, then dropped. The views point into the input, not
      // into scratch_, so they stay good while further keys are read.
      std::string_view raw = text.raw_value(true);
      if (i < n) values.emplace_back(i, raw);
    }
    // Goes backwards so that the last occurrence is met first. For `{"a":1,"b":2,"a":3}` it keeps
    // 3 and 2 and marks the 1 with n, which no field has as its index.
    for (size_t k = values.size(); k-- > 0;) {
      size_t i = values[k].first;
      if ((seen >> i) & 1) values[k].first = n;  // an earlier occurrence: dropped
      seen |= uint64_t{1} << i;
    }
    for (const auto& [i, raw] : values) {
      if (i == n) continue;
      // Shares the parent's start, so an error in the value still names its place in the whole
      // text.
      TextReader one(text, raw);
      fields_[i].read(one, obj);
    }
  } else {
    while (r.next_key(key)) {
      size_t i = field_of(key);
      if (i == n) {
        // The union has consumed one tag already, so another is a repeat even though it is no
        // field of this record.
        if (!tag_key.empty() && key == tag_key && r.duplicates() == Duplicates::Refuse)
          r.fail_duplicate(tag_key);
        // Members that are passed over count against the nesting limit only inside a union.
        r.skip_value(!tag_key.empty());
        continue;
      }
      const FieldDef& f = fields_[i];
      // Checked before the value is read, while the reader's key position is still that of the
      // repeated key.
      if ((seen >> i) & 1 && r.duplicates() == Duplicates::Refuse) r.fail_duplicate(f.key);
      seen |= uint64_t{1} << i;
      f.read(r, obj);
    }
  }
  // Runs after the object has ended, so the error is placed there. The first missing field in
  // table order is the one named.
  for (size_t i = 0; i < n; ++i)
    if (fields_[i].presence == Presence::Required && !((seen >> i) & 1))
      r.fail(fmt::format("missing field `{}`", fields_[i].key));
}

// ---------------------------------------------------------------- enums

std::string unknown_variant(std::string_view got, const std::string& list, size_t count) {
  // The list comes ready made with commas and backquotes; count only chooses the sentence around
  // it.
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", got);
  if (count == 1) return fmt::format("unknown variant `{}`, expected {}", got, list);
  if (count == 2) {
    // Two names read "expected `a` or `b`".
    size_t comma = list.find(", ");
    return fmt::format("unknown variant `{}`, expected {} or {}", got, list.substr(0, comma), list.substr(comma + 2));
  }
  return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

EnumDef::EnumDef(std::string_view name, std::initializer_list<std::string_view> names)
    : name_(name), names_(names) {
  // The list is built once, so that errors need no loop over the names.
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i) list_ += ", ";
    list_ += fmt::format("`{}`", names_[i]);
  }
}

// Compares exactly, including case. The result is the position in the table, or -1.
int EnumDef::find(std::string_view text) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == text) return static_cast<int>(i);
  return -1;
}

// Returns the name's position in the table. The string form is the usual one.
int EnumDef::read(Reader& r) const {
  Token t = r.peek();
  if (t == Token::String) {
    std::string_view s = r.read_string_view("");
    int i = find(s);
    if (i < 0) r.fail(unknown_variant(s, list_, names_.size()));
    return i;
  }
  if (t == Token::Object) {
    // A unit variant may also come as {"name": null}.
    long size = r.pending_object_size();
    // A tree knows its size in advance, so it can be refused before being opened. Text finds a
    // second member only after reading the first.
    if (!r.on_text() && size != 1) r.fail("invalid value: map, expected map with a single key");
    r.begin_object("");
    std::string_view k;
    // An empty object in text ends up here.
    if (!r.next_key(k)) r.fail("expected value");
    int i = find(k);
    if (i < 0) r.fail(unknown_variant(k, list_, names_.size()));
    if (r.peek() != Token::Null) r.fail_invalid_type("unit");
    r.read_null();
    // This call must be made even for a correct object, since it is what consumes the closing
    // brace.
    if (r.next_key(k)) r.fail("expected value");
    return i;
  }
  // On text the error names the offending byte's column; on a tree it describes the value found.
  if (r.on_text()) r.fail_here("expected value");
  r.fail_invalid_type("string or map");
}

// ---------------------------------------------------------------- unions

UnionDef::UnionDef(std::string_view name, std::string_view tag_key, std::vector<AltDef> alts)
    : name_(name), tag_key_(tag_key), expected_("internally tagged enum " + std::string(name)), alts_(std::move(alts)) {
  for (size_t i = 0; i < alts_.size(); ++i) {
    if (i) list_ += ", ";
    list_ += fmt::format("`{}`", alts_[i].tag);
  }
}

// Gives the alternative's position in alts_, and throws for an unknown tag, so callers can use the
// result as an index unchecked.
int UnionDef::resolve_tag(Reader& r) const {
  if (r.peek() != Token::String) r.fail_invalid_type("variant identifier");
  std::string_view s = r.read_string_view("variant identifier");
  for (size_t i = 0; i < alts_.size(); ++i)
    if (alts_[i].tag == s) return static_cast<int>(i);
  r.fail(unknown_variant(s, list_, alts_.size()));
}

// A tree goes through the buffered path even when its tag comes first, and so does text where the
// last of repeated keys wins, because a later tag could still change the alternative.
void UnionDef::read(Reader& r, void* variant) const {
  r.begin_object(expected_);
  std::string_view key;
  if (!r.next_key(key)) r.fail(fmt::format("missing field `{}`", tag_key_));
  if (key == tag_key_ && r.on_text() && r.duplicates() == Duplicates::Refuse) {
    // The usual case: the tag comes first, so the variant reads straight on.
    const AltDef& alt = alts_[static_cast<size_t>(resolve_tag(r))];
    // Passing the tag key lets the record refuse a second tag.
    alt.record->read_members(r, alt.emplace(variant), tag_key_);
    return;
  }
  read_buffered(r, variant, key);
}

void UnionDef::read_buffered(Reader& r, void* variant, std::string_view first_key) const {
  if (r.on_text()) {
    // The tag may stand anywhere: keep the other members as text until the
    // object ends, then read them as one object by the same rules (repeated
    // keys at any depth, nesting limit) as if the tag had come first.
    auto& text = static_cast<TextReader&>(r);
    std::string held = "{";
    int tag = -1;
    std::string_view key = first_key;
    for (;;) {
      if (key == tag_key_) {
        // Where repeats are allowed, the later tag replaces the earlier one.
        if (tag >= 0 && r.duplicates() == Duplicates::Refuse) r.fail_duplicate(tag_key_);
        tag = resolve_tag(r);
      } else {
        if (held.size() > 1) held.push_back(',');
        // The key must be copied out before the value is read, since it may point into scratch_.
        // It has been decoded, so it is escaped again.
        append_escaped(held, key);
        held.push_back(':');
        // Applies the nesting limit at the real depth; the inner reader below starts counting from
        // zero.
        held.append(text.raw_value(true));
      }
      if (!r.next_key(key)) break;
    }
    held.push_back('}');
    if (tag < 0) r.fail(fmt::format("missing field `{}`", tag_key_));
    const AltDef& alt = alts_[static_cast<size_t>(tag)];
    // Takes over the duplicates policy, so repeated members are still judged when the held text is
    // read. held must outlive this reader.
    TextReader inner(held, r.duplicates());
    try {
      inner.begin_object("");
      alt.record->read_members(inner, alt.emplace(variant));
    } catch (const ReadError& e) {
      // The inner position would refer to held, which the caller never saw, so only the bare
      // message is passed on, placed at the end of the outer object.
      r.fail(e.bare());
    }
    return;
  }
  // The tag may stand anywhere: hold the other members until the object ends.
  Members held;
  int tag = -1;
  std::string key(first_key);
  for (;;) {
    if (key == tag_key_) {
      if (tag >= 0 && r.duplicates() == Duplicates::Refuse) r.fail_duplicate(tag_key_);
      tag = resolve_tag(r);
    } else {
      Value v = r.take_value();
      // A list of pairs, not an object, keeps the order and any repeats for the inner reader.
      held.emplace_back(std::move(key), std::move(v));
    }
    std::string_view k;
    if (!r.next_key(k)) break;
    key.assign(k);
  }
  if (tag < 0) r.fail(fmt::format("missing field `{}`", tag_key_));
  const AltDef& alt = alts_[static_cast<size_t>(tag)];
  // Starts inside the members already, so no begin_object is needed, unlike on the text path.
  ValueReader inner(held);
  try {
    alt.record->read_members(inner, alt.emplace(variant));
  } catch (const ReadError& e) {
    r.fail(e.bare());
  }
}

// ---------------------------------------------------------------- entry points

void read_text_with(std::string_view text, const Options& opts, void* out, ReadFn fn) {
  TextReader r(text, opts.duplicates);
  fn(r, out);
  // Checked after fn has filled out, so out may already hold data when this throws.
  r.finish();
}

// Uses value up: strings and subtrees that were read are moved out of it, and a failure leaves it
// partly emptied.
void read_value_with(Value& value, void* out, ReadFn fn) {
  ValueReader r(value);
  fn(r, out);
}

Value parse(std::string_view text) {
  // Repeated keys are accepted, and the last one stays in the tree.
  TextReader r(text, Duplicates::LastWins);
  Value v = r.take_value();
  r.finish();
  return v;
}

}  // namespace tw_protocol::json
