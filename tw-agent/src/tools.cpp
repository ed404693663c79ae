#include "tw-agent/src/tools.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tw_agent {

namespace {

using nlohmann::json;

std::string cut(const std::string& s) { return truncate_text(s, kToolTextLimit); }

std::string dump(const json& v, int indent) { return v.dump(indent, ' ', false, json::error_handler_t::replace); }

// The text of `v.dump(2)`, written without recursion and stopped once it is
// longer than `limit` bytes. The library's own writer recurses once per level
// of nesting and indents every line by the depth, so a value nested a hundred
// thousand levels deep (a 200 KB line) would exhaust the stack, and one nested
// ten thousand levels deep would take hundreds of megabytes.
std::string pretty_bounded(const json& root, size_t limit) {
  struct Frame {
    const json* value;
    json::const_iterator next;
    size_t depth;
  };
  std::string out;
  std::vector<Frame> open;
  auto write = [&](const json& v, size_t depth) {
    if (!v.is_structured()) {
      out += dump(v, -1);
    } else if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
    } else {
      out += v.is_object() ? "{\n" : "[\n";
      open.push_back({&v, v.cbegin(), depth});
    }
  };
  write(root, 0);
  while (!open.empty() && out.size() <= limit) {
    Frame& f = open.back();
    const size_t depth = f.depth;
    if (f.next == f.value->cend()) {
      out += '\n';
      out.append(2 * depth, ' ');
      out += f.value->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (f.next != f.value->cbegin()) out += ",\n";
    out.append(2 * (depth + 1), ' ');
    if (f.value->is_object()) {
      out += dump(json(f.next.key()), -1);
      out += ": ";
    }
    const json& child = *f.next;
    ++f.next;
    write(child, depth + 1);  // may add a frame: `f` is not used after this
  }
  return out;
}

// ---- line diff ---------------------------------------------------------

// Shortest edit script between two sequences of line ids (Myers, linear
// space). Marks the deleted lines of `a` and the inserted lines of `b`.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), del_(a.size(), false), ins_(b.size(), false) {
    // Diagonals reach |delta| + d + 1 < 2 * max in any sub-problem.
    const size_t max = a.size() + b.size() + 2;
    vf_.assign(4 * max + 1, 0);
    vb_.assign(4 * max + 1, 0);
    off_ = static_cast<long>(2 * max);
  }

  void run() { compare(0, long(a_.size()), 0, long(b_.size())); }
  const std::vector<bool>& deleted() const { return del_; }
  const std::vector<bool>& inserted() const { return ins_; }

 private:
  void compare(long xlo, long xhi, long ylo, long yhi) {
    while (true) {
      while (xlo < xhi && ylo < yhi && a_[xlo] == b_[ylo]) ++xlo, ++ylo;
      while (xlo < xhi && ylo < yhi && a_[xhi - 1] == b_[yhi - 1]) --xhi, --yhi;
      if (xlo == xhi) {
        for (long y = ylo; y < yhi; ++y) ins_[y] = true;
        return;
      }
      if (ylo == yhi) {
        for (long x = xlo; x < xhi; ++x) del_[x] = true;
        return;
      }
      auto [xm, ym] = split(xlo, xhi, ylo, yhi);
      // Recurse into the smaller half, loop on the other to bound the stack.
      if ((xm - xlo) + (ym - ylo) < (xhi - xm) + (yhi - ym)) {
        compare(xlo, xm, ylo, ym);
        xlo = xm, ylo = ym;
      } else {
        compare(xm, xhi, ym, yhi);
        xhi = xm, yhi = ym;
      }
    }
  }

  // A point on a shortest path, found where the forward and backward
  // searches meet. Coordinates are relative to (xlo, ylo) inside, absolute out.
  std::pair<long, long> split(long xlo, long xhi, long ylo, long yhi) {
    const long n = xhi - xlo, m = yhi - ylo, delta = n - m;
    const bool odd = delta & 1;
    auto F = [&](long k) -> long& { return vf_[size_t(k + off_)]; };
    auto B = [&](long k) -> long& { return vb_[size_t(k + off_)]; };
    F(1) = 0;
    B(delta - 1) = n;
    for (long d = 0; d <= (n + m + 1) / 2; ++d) {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && F(k - 1) < F(k + 1))) ? F(k + 1) : F(k - 1) + 1;
        long y = x - k;
        while (x < n && y < m && a_[xlo + x] == b_[ylo + y]) ++x, ++y;
        F(k) = x;
        if (odd && k >= delta - (d - 1) && k <= delta + (d - 1) && F(k) >= B(k)) return {xlo + x, ylo + y};
      }
      for (long k = -d; k <= d; k += 2) {
        const long c = k + delta;
        long x = (k == d || (k != -d && B(c - 1) < B(c + 1))) ? B(c - 1) : B(c + 1) - 1;
        long y = x - c;
        while (x > 0 && y > 0 && a_[xlo + x - 1] == b_[ylo + y - 1]) --x, --y;
        B(c) = x;
        if (!odd && c >= -d && c <= d && B(c) <= F(c)) return {xlo + x, ylo + y};
      }
    }
    return {xhi, yhi};  // not reached: the searches always meet
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> del_, ins_;
  std::vector<long> vf_, vb_;
  long off_ = 0;
};

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

enum class Op : char { equal = ' ', del = '-', ins = '+' };
struct Line {
  Op op;
  std::string_view text;
};

std::string range(size_t start0, size_t count) {
  // start0: zero-based index of the first line of the range.
  if (count == 1) return fmt::format("{}", start0 + 1);
  return fmt::format("{},{}", count == 0 ? start0 : start0 + 1, count);
}

}  // namespace

std::optional<std::string> str_field(const json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const auto& el : content) {
    auto type = str_field(el, "type");
    if (type == "text") {
      if (auto t = str_field(el, "text")) pieces.push_back(std::move(*t));
    } else if (type == "image") {
      pieces.emplace_back("[image]");
    }
  }
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

std::optional<std::string> preview_json(const json& v) {
  if (v.is_null()) return std::nullopt;
  return cut(pretty_bounded(v, kToolTextLimit));
}

std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return {};
  const auto a = split_lines(old_text), b = split_lines(new_text);
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto l : lines) out.push_back(ids.emplace(l, int(ids.size())).first->second);
    return out;
  };
  const auto ai = intern(a), bi = intern(b);
  Myers m(ai, bi);
  m.run();

  // The edit script: within a change, deletions come before insertions.
  std::vector<Line> script;
  script.reserve(a.size() + b.size());
  for (size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    if (i < a.size() && m.deleted()[i]) {
      script.push_back({Op::del, a[i++]});
    } else if (j < b.size() && m.inserted()[j]) {
      script.push_back({Op::ins, b[j++]});
    } else {
      script.push_back({Op::equal, a[i]});
      ++i, ++j;
    }
  }

  constexpr size_t context = 3;
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  size_t k = 0;
  // Old and new line positions (zero-based) at script index k.
  size_t old_pos = 0, new_pos = 0;
  std::vector<size_t> old_at(script.size() + 1), new_at(script.size() + 1);
  for (size_t i = 0; i < script.size(); ++i) {
    old_at[i] = old_pos, new_at[i] = new_pos;
    if (script[i].op != Op::ins) ++old_pos;
    if (script[i].op != Op::del) ++new_pos;
  }
  old_at[script.size()] = old_pos, new_at[script.size()] = new_pos;

  while (k < script.size()) {
    // Next change.
    size_t first = k;
    while (first < script.size() && script[first].op == Op::equal) ++first;
    if (first == script.size()) break;
    // Extend the hunk while the next change is within 2*context equal lines.
    size_t last = first;  // one past the last change line
    size_t scan = first;
    while (scan < script.size()) {
      while (scan < script.size() && script[scan].op != Op::equal) ++scan;
      last = scan;
      size_t eq = scan;
      while (eq < script.size() && script[eq].op == Op::equal) ++eq;
      if (eq == script.size() || eq - scan > 2 * context) break;
      scan = eq;
    }
    const size_t begin = first >= context ? std::max(first - context, k) : k;
    const size_t end = std::min(last + context, script.size());
    const size_t old_count = old_at[end] - old_at[begin], new_count = new_at[end] - new_at[begin];
    out += fmt::format("@@ -{} +{} @@\n", range(old_at[begin], old_count), range(new_at[begin], new_count));
    for (size_t i = begin; i < end; ++i) {
      out += static_cast<char>(script[i].op);
      out += script[i].text;
      if (script[i].text.empty() || script[i].text.back() != '\n') out += "\n\\ No newline at end of file\n";
    }
    k = end;
  }
  return cut(std::move(out));
}

}  // namespace tw_agent
