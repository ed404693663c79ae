// The compact writer: escaping, numbers, value trees, records and unions in
// declaration or sorted key order.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/json/ascii_run.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::json {

namespace {

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence.
constexpr auto kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

}  // namespace

// Works in runs: `run` marks the first byte not yet written and `p` moves ahead over bytes that
// can stay as they are, so the output is touched just at an escape, at a malformed byte and at the
// end. For a"b it appends a, then \", and the last append brings b.
void append_escaped(std::string& out, std::string_view s) {
  // Grows geometrically: an exact reserve per string would copy the whole
  // output again for every string appended.
  const size_t need = out.size() + s.size() + 2;
  // With a capacity of 100 and a need of 101 this reserves 200. Escapes are not counted in `need`;
  // the appends below grow the string further when they must.
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;
  while (p < end) {
    p += detail::plain_ascii_run(p, end);
    if (p == end) break;
    uint8_t k = kClass[*p];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 2) {
      size_t n = tw::utf8_sequence_length(p, end);
      // A well-formed sequence stays in the current run and is copied unchanged later; length 0
      // means the bytes at `p` are malformed.
      if (n) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      out.append("\xEF\xBF\xBD", 3);  // U+FFFD for a byte that starts no character
      // Just one byte is given up, so decoding resumes at the very next byte and good text behind
      // a bad byte survives.
      run = ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    switch (*p) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      default: {
        static const char hex[] = "0123456789abcdef";
        char buf[6] = {'\\', 'u', '0', '0', hex[*p >> 4], hex[*p & 15]};
        out.append(buf, 6);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
}

// Takes the shortest digits that read back as the same double and lays them out again from the
// exponent. 150 arrives as 1.5e+02: digits 15, exp 2, kk 3, k 1, so one zero is added and the
// result is 150.0.
std::string format_double(double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The longest shortest-form double in scientific notation takes 24 characters, so the conversion
  // cannot run out of room and its error code is not looked at.
  char tmp[40];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  std::string_view sci(tmp, static_cast<size_t>(res.ptr - tmp));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a minus sign but rejects a plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  int length = static_cast<int>(digits.size());
  int kk = exp + 1;            // place of the decimal point after the first digits
  int k = kk - length;         // exponent of the last digit
  // The limit falls between 1e15 (kk 16), written as 1000000000000000.0, and 1e16 (kk 17), which
  // goes to the exponent form below.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2, giving 12, the point and 5.
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits 12 and kk -3, so three zeros follow the point. The smallest exponent kept
    // in this form is -5; 1e-6 has kk -5 and falls through.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

void Writer::key(std::string_view k) {
  sep();
  // Must come after sep() and before the key is appended, because the recorded offset has to point
  // at the key's opening quote. The key is copied since the caller's text may be gone when the
  // object closes.
  if (sorted_) note_key(k, true);
  append_escaped(out_, k);
  out_.push_back(':');
}

// In sorted mode the text is parsed and written again, so that keys inside it are ordered too.
// Otherwise it is appended unchecked and has to be one complete JSON value.
void Writer::raw(std::string_view json_text) {
  if (sorted_) {
    value(parse(json_text));
    return;
  }
  sep();
  out_.append(json_text);
}

// Open objects share one `members_` stack; the stored index tells where this object's entries
// begin, and the order counts as right until a key disproves it.
void Writer::open_sorted() { open_.push_back({members_.size(), true}); }

void Writer::note_key(std::string_view k, bool copy) {
  if (open_.empty()) return;
  // Owning the string through a pointer keeps its characters in place when more keys are added, so
  // the views held in `members_` stay valid.
  if (copy) k = *owned_keys_.emplace_back(std::make_unique<std::string>(k));
  OpenObject& o = open_.back();
  if (members_.size() > o.first && o.in_order) {
    // Records write their keys in order: the first bytes mostly decide.
    const std::string_view prev = members_.back().key;
    // The casts match string_view's own comparison, which orders bytes as unsigned; with signed
    // char, bytes from 0x80 up would sort before ASCII.
    const bool before = !prev.empty() && !k.empty() && prev[0] != k[0]
                            ? static_cast<unsigned char>(prev[0]) < static_cast<unsigned char>(k[0])
                            : prev < k;
    // An equal key counts as out of order too, which forces the rebuild that drops the earlier
    // copy.
    if (!before) o.in_order = false;
  }
  members_.push_back({out_.size(), k});
}

// Has to run while the output still ends with the last member, before the closing brace is
// written. An object without members is still in order, so `m[0]` is not touched for it.
void Writer::close_sorted() {
  OpenObject o = open_.back();
  open_.pop_back();
  if (!o.in_order) {
    // Member i spans from its key to the comma before member i + 1 (the last
    // one to the end of the output).
    const size_t n = members_.size() - o.first;
    const Member* m = members_.data() + o.first;
    // Indexes are sorted instead of the members, because the written order is still needed to find
    // where a member ends.
    std::vector<uint32_t> idx(n);
    for (uint32_t i = 0; i < n; ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [m](uint32_t a, uint32_t b) { return m[a].key < m[b].key; });
    std::string sorted;
    sorted.reserve(out_.size() - m[0].at);
    for (size_t j = 0; j < n; ++j) {
      // Of repeated keys the last written stays (stable order: the last of the run).
      if (j + 1 < n && m[idx[j]].key == m[idx[j + 1]].key) continue;
      const uint32_t i = idx[j];
      // For {"b":1,"a":2 the members start at 1 and 7; the first spans 1 to 6, which leaves out
      // the comma, and the rebuilt text is "a":2,"b":1.
      const size_t to = i + 1 < n ? m[i + 1].at - 1 : out_.size();
      if (!sorted.empty()) sorted.push_back(',');
      sorted.append(out_, m[i].at, to - m[i].at);
    }
    // Offsets recorded for enclosing objects lie before this point, so they stay right even when
    // dropped repeats shorten the text.
    out_.replace(m[0].at, std::string::npos, sorted);
  }
  members_.resize(o.first);
  // Keys of outer objects still point into the owned strings, so these go when the outermost
  // object closes.
  if (open_.empty()) owned_keys_.clear();
}

void Writer::number(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::number(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::number(double v) {
  sep();
  out_ += format_double(v);
}

void Writer::string(std::string_view s) {
  sep();
  append_escaped(out_, s);
}

// Each pass writes `cur` if there is one, then takes the next child from the top frame or closes
// that container.
void Writer::value(const Value& v) {
  // Iterative, so values of any depth are written without deep recursion.
  struct Frame {
    const Value* container;
    Value::const_iterator it;
  };
  std::vector<Frame> stack;
  const Value* cur = &v;
  for (;;) {
    if (cur) {
      switch (cur->type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: null(); break;
        case Value::value_t::boolean: boolean(cur->get<bool>()); break;
        case Value::value_t::number_integer: number(cur->get<int64_t>()); break;
        case Value::value_t::number_unsigned: number(cur->get<uint64_t>()); break;
        case Value::value_t::number_float: number(cur->get<double>()); break;
        case Value::value_t::string: string(cur->get_ref<const std::string&>()); break;
        // JSON has no binary type, so the bytes are dropped and null is written.
        case Value::value_t::binary: null(); break;
        case Value::value_t::object:
          begin_object();
          stack.push_back({cur, cur->begin()});
          break;
        case Value::value_t::array:
          begin_array();
          stack.push_back({cur, cur->begin()});
          break;
      }
      cur = nullptr;
    }
    if (stack.empty()) return;
    Frame& f = stack.back();
    if (f.it == f.container->end()) {
      if (f.container->is_object()) end_object();
      else end_array();
      stack.pop_back();
      continue;
    }
    if (f.container->is_object()) {
      // The value outlives the writing, so its keys need no copy.
      sep();
      if (sorted_) note_key(f.it.key(), false);
      append_escaped(out_, f.it.key());
      out_.push_back(':');
    }
    cur = &*f.it;
    // Advanced before the child is visited: the next pass may push a frame, which can move the
    // stack's storage and leave `f` dangling.
    ++f.it;
  }
}

// ---------------------------------------------------------------- records

std::vector<uint16_t> RecordDef::sorted_order(const std::vector<FieldDef>& fields) {
  std::vector<uint16_t> order(fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint16_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&fields](uint16_t a, uint16_t b) { return fields[a].key < fields[b].key; });
  return order;
}

void RecordDef::write(Writer& w, const void* obj) const {
  w.begin_object();
  write_members(w, obj);
  w.end_object();
}

// Writes no braces, so a union can put its tag and the record's fields into one object. Unsorted
// output puts the tag first; sorted output places it among the keys, so tag "kind" lands between
// "id" and "name".
void RecordDef::write_members(Writer& w, const void* obj, std::string_view tag_key, std::string_view tag) const {
  if (!w.sorted()) {
    if (!tag_key.empty()) {
      w.plain_key(tag_key);
      w.string(tag);
    }
    for (const FieldDef& f : fields_) {
      if (f.empty && f.empty(obj)) continue;
      w.plain_key(f.key);
      f.write(w, obj);
    }
    return;
  }
  bool tag_due = !tag_key.empty();
  for (uint16_t i : sorted_) {
    const FieldDef& f = fields_[i];
    // Tested before the tag, so the tag is placed against a field that is really written.
    if (f.empty && f.empty(obj)) continue;
    if (tag_due && tag_key < f.key) {
      w.plain_key(tag_key);
      w.string(tag);
      tag_due = false;
    }
    w.plain_key(f.key);
    f.write(w, obj);
  }
  // No written field sorted after the tag, so it comes last; this also covers a record whose
  // fields are all left out.
  if (tag_due) {
    w.plain_key(tag_key);
    w.string(tag);
  }
}

// `index` picks both the tag and the accessor that finds the record inside `variant`, so it has to
// match the alternative held and lie within the table.
void UnionDef::write(Writer& w, const void* variant, size_t index) const {
  const AltDef& alt = alts_[index];
  w.begin_object();
  alt.record->write_members(w, alt.get(variant), tag_key_, alt.tag);
  w.end_object();
}

std::string dump(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace tw_protocol::json
