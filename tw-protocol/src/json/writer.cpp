// The compact writer: escaping, numbers, value trees.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tw-protocol/src/base/utf8.hpp"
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

void append_escaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;
  while (p < end) {
    uint8_t k = kClass[*p];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 2) {
      size_t n = tw::utf8_sequence_length(p, end);
      if (n) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      out.append("\xEF\xBF\xBD", 3);  // U+FFFD for a byte that starts no character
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

std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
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
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  int length = static_cast<int>(digits.size());
  int kk = exp + 1;            // place of the decimal point after the first digits
  int k = kk - length;         // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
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
  append_escaped(out_, k);
  out_.push_back(':');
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
    if (f.container->is_object()) key(f.it.key());
    cur = &*f.it;
    ++f.it;
  }
}

std::string dump(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace tw_protocol::json
