#pragma once
// What the computer engine sees and shows: the walk that reads an element's
// subtree into a `Node` tree within fixed limits, the outline text rendered
// from it for `snapshot`, the ref table that names every element shown to the
// agent ("e12") for later calls, the labels made up for unlabelled elements,
// and the search and text collection behind `find` and `read`.
//
// Everything runs on the one thread of the `mcp` process that answers tool
// calls; nothing is locked. A `Node` tree, a `Walk` and an `Outline` live for
// one tool call; `Refs` lives with the engine for the whole process, and
// `LAST_REF` is process-wide so numbers never repeat within a process. A
// failed element read leaves that element out silently; only `Refs::get`
// throws (tw::Error with the message the agent sees).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tw-daemon/src/computer/desktop.hpp"
#include "tw-daemon/src/computer/records.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::computer {

// The last ref number issued in this process (0: none yet). Never reset.
extern std::atomic<uint64_t> LAST_REF;

// One walked element with the children the walk kept, in accessibility order.
template <class El>
struct Node {
  Info info;
  std::vector<Node> children;
  El el;
};

// The limits of one walk.
struct WalkOptions {
  std::optional<Rect> clip;           // elements not showing in it are left out
  std::chrono::nanoseconds budget{};  // on the monotonic clock
  std::size_t max_nodes = 0;          // element reads, failed ones included
  std::size_t deep_depth = 90;        // children are read only above this depth
};

template <class El>
struct WalkResult {
  std::optional<Node<El>> root;  // none when the root's read failed or it was left out
  bool truncated = false;        // a limit stopped the walk; what was read is kept
  std::size_t count = 0;         // element reads made
};

// The text of a node: a "text" node's value when not blank, else its label;
// any other node's label. Untrimmed.
std::string_view node_text(const Info& info);

// Reads a ref as the agent wrote it ("e12", "ref=e12", " +12 "); throws
// "\"x\" is not a ref; refs look like e12" with the number-reading failure as cause.
uint64_t parse_ref(std::string_view text);

// ---- The walk ----

template <Desktop D>
struct Walk {
  using El = typename D::El;

  D& desktop;
  WalkOptions options;
  std::optional<El> focused;
  tw::SteadyClock::time_point deadline;
  std::size_t count = 0;
  bool truncated = false;

  // One step: reads `el` at `depth` and walks its children; none when a
  // limit was reached, the read failed, it is a list marker or it does not
  // show in the clip.
  std::optional<Node<El>> node(El el, std::size_t depth) {
    if (count >= options.max_nodes || tw::SteadyClock::now() >= deadline) {
      truncated = true;
      return std::nullopt;
    }
    ++count;
    ElementRead<El> read;
    try {
      read = desktop.read_el(el, depth < options.deep_depth);
    } catch (const tw::Error&) {
      return std::nullopt;
    }
    Node<El> n{std::move(read.info), {}, std::move(el)};
    if (focused && *focused == n.el)
      n.info.flags |= flag::focused;
    else
      n.info.flags &= static_cast<uint16_t>(~flag::focused);
    if (n.info.role == "marker") return std::nullopt;
    if (options.clip && depth > 0 && n.info.frame && !n.info.frame->shows_in(*options.clip)) return std::nullopt;
    n.children.reserve(read.children.size());
    for (El& child : read.children)
      if (auto c = node(std::move(child), depth + 1)) n.children.push_back(std::move(*c));
    return n;
  }
};

// ---- Element refs ----

template <class El>
class Refs {
 public:
  static constexpr std::size_t kMaxEntries = 50'000;

  struct Entry {
    El el;
    Info info;
  };

  // Refs issued before now (by an earlier engine) read as expired.
  Refs() : first_(LAST_REF.load()) {}

  // The element's ref, issuing the next number for an element not seen
  // before; `info` becomes its stored description. A full table is emptied
  // first and every earlier ref expires.
  uint64_t add(const El& el, const Info& info) {
    const std::size_t h = std::hash<El>{}(el);
    if (auto at = by_hash_.find(h); at != by_hash_.end())
      for (uint64_t n : at->second) {
        Entry& e = by_ref_.at(n);
        if (e.el == el) {
          e.info = info;
          return n;
        }
      }
    if (by_ref_.size() >= kMaxEntries) {
      by_ref_.clear();
      by_hash_.clear();
      first_ = LAST_REF.load();
    }
    const uint64_t n = LAST_REF.fetch_add(1) + 1;
    by_ref_.emplace(n, Entry{el, info});
    by_hash_[h].push_back(n);
    return n;
  }

  // The element and latest description a ref names; throws "\"x\" is not a
  // ref; refs look like e12", "x is from an earlier look that has expired;
  // take a new snapshot" or "unknown ref x; take a new snapshot". The entry
  // stays valid until the next `add`.
  const Entry& get(std::string_view text) const {
    const uint64_t n = parse_ref(text);
    if (n <= first_) throw tw::Error(std::string(text) + " is from an earlier look that has expired; take a new snapshot");
    auto at = by_ref_.find(n);
    if (at == by_ref_.end()) throw tw::Error("unknown ref " + std::string(text) + "; take a new snapshot");
    return at->second;
  }

  std::size_t size() const { return by_ref_.size(); }
  uint64_t first() const { return first_; }

 private:
  std::unordered_map<uint64_t, Entry> by_ref_;
  std::unordered_map<std::size_t, std::vector<uint64_t>> by_hash_;
  uint64_t first_;
};

// ---- Labels ----

namespace leaf_label_detail {
// Gathers the texts and image labels of `node`'s descendants, depth first;
// false when a control or editable element is among them or the texts pass 200 bytes.
template <class El>
bool gather(const Node<El>& node, std::vector<std::string>& texts, std::vector<std::string>& images,
            std::size_t& total) {
  for (const Node<El>& c : node.children) {
    const Info& i = c.info;
    if (is_control(i.role) || i.has(flag::editable)) return false;
    if (i.role == "text") {
      std::string_view t = tw::trim_unicode(node_text(i));
      if (!t.empty() && (texts.empty() || texts.back() != t)) {
        texts.emplace_back(t);
        total += t.size();
      }
    } else if (i.role == "img") {
      if (!tw::is_blank(i.label)) images.emplace_back(tw::trim_unicode(i.label));
    } else if (!is_wrapper(i.role) && !tw::is_blank(i.label)) {
      texts.emplace_back(tw::trim_unicode(i.label));
      total += i.label.size();
    }
    if (total > 200) return false;
    if (!gather(c, texts, images, total)) return false;
  }
  return true;
}
}  // namespace leaf_label_detail

// A label made from the texts (else the image labels) of a node's
// descendants; none for a childless node, or when a descendant is a control
// or editable, or when the texts pass 200 bytes.
template <class El>
std::optional<std::string> leaf_label(const Node<El>& node) {
  if (node.children.empty()) return std::nullopt;
  std::vector<std::string> texts, images;
  std::size_t total = 0;
  if (!leaf_label_detail::gather(node, texts, images, total)) return std::nullopt;
  const auto& parts = texts.empty() ? images : texts;
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The text a node contributes to a line of running text: a childless "text"
// node's text, or an unfocused link's label (when its children are only texts
// and images) or leaf label. None for anything else.
template <class El>
std::optional<std::string> inline_label(const Node<El>& node) {
  const Info& i = node.info;
  if (i.role == "text") {
    if (!node.children.empty()) return std::nullopt;
    std::string_view t = tw::trim_unicode(node_text(i));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (i.role == "link" && !i.has(flag::focused)) {
    std::string_view l = tw::trim_unicode(i.label);
    if (l.empty()) return leaf_label(node);
    for (const Node<El>& c : node.children)
      if (c.info.role != "text" && c.info.role != "img") return std::nullopt;
    return std::string(l);
  }
  return std::nullopt;
}

// ---- The outline ----

// One element's outline line after "- ": role, quoted label, ref, level,
// state words, url and the shown value when it differs from the label.
std::string element_line(const Info& info, std::string_view label, uint64_t ref,
                         const std::optional<std::string_view>& shown);
// Appends one piece of running text: a text with its separating space, or a
// link as " [text](eN)". Returns false when `text` equals the parent label.
void append_run_text(std::string& line, std::string_view text);
void append_run_link(std::string& line, std::string_view text, uint64_t ref);

template <class El>
struct Outline {
  std::string out;
  std::string last_text;
  Refs<El>& refs;
  std::size_t count = 0;
  std::size_t max_lines;
  bool truncated = false;

  Outline(Refs<El>& r, std::size_t max) : refs(r), max_lines(max) {}

  // Writes "- text" at `depth`; false (and `truncated`) once `max_lines` were written.
  bool line(std::size_t depth, std::string_view text) {
    if (count >= max_lines) {
      truncated = true;
      return false;
    }
    out.append(depth * 2, ' ');
    out += "- ";
    out += text;
    out.push_back('\n');
    ++count;
    return true;
  }

  void node(const Node<El>& n, std::size_t depth, std::string_view parent_label) {
    const Info& i = n.info;
    if (i.role == "text") {
      std::string_view t = tw::trim_unicode(node_text(i));
      if (t.empty() || t == parent_label || t == last_text) return;
      if (line(depth, "text: " + clip_text(t, 300))) last_text = std::string(t);
      return;
    }
    if (i.role == "img" && tw::trim_unicode(i.label) == parent_label) return;
    std::optional<std::string_view> shown;
    if (!i.has(flag::secure) && i.value && !tw::is_blank(*i.value)) shown = tw::trim_unicode(*i.value);
    std::string label(tw::trim_unicode(i.label));
    bool leaf = false;
    if (label.empty() && !is_wrapper(i.role)) {
      if (auto l = leaf_label(n)) {
        label = std::move(*l);
        leaf = true;
      }
    }
    const bool focused = i.has(flag::focused);
    if (label.empty() && !shown) {
      if (n.children.empty() && !focused && !i.has(flag::editable) && !is_control(i.role)) return;
      if (is_wrapper(i.role) && !focused) {
        children(n.children, depth, parent_label);
        return;
      }
    }
    if (count >= max_lines) {  // no ref for a line that cannot be written
      truncated = true;
      return;
    }
    const uint64_t ref = refs.add(n.el, i);
    if (!line(depth, element_line(i, label, ref, shown))) return;
    if (leaf) return;
    last_text = label;
    children(n.children, depth + 1, label);
  }

  void children(const std::vector<Node<El>>& nodes, std::size_t depth, std::string_view parent_label) {
    std::size_t k = 0;
    while (k < nodes.size()) {
      std::vector<std::string> texts;
      bool has_text = false;
      std::size_t end = k;
      for (; end < nodes.size(); ++end) {
        auto t = inline_label(nodes[end]);
        if (!t) break;
        has_text = has_text || nodes[end].info.role == "text";
        texts.push_back(std::move(*t));
      }
      if (end - k >= 2 && has_text) {
        if (count >= max_lines) {
          truncated = true;
          return;
        }
        std::string text = "text:";
        for (std::size_t j = k; j < end; ++j) {
          const std::string& t = texts[j - k];
          if (nodes[j].info.role == "text") {
            if (t != parent_label) append_run_text(text, t);
          } else {
            append_run_link(text, t, refs.add(nodes[j].el, nodes[j].info));
          }
        }
        line(depth, text);
        k = end;
      } else {
        node(nodes[k], depth, parent_label);
        ++k;
      }
    }
  }
};

// ---- Search and text ----

template <class El>
struct Hit {
  std::string path;  // the nearest labelled ancestors, "a > b", possibly empty
  El el;
  Info info;
};

// Appends the nodes of the subtree whose lower-cased text (or, unless it is a
// password field, value) contains `needle` (already lower-cased) and whose
// role equals `role` when one is given, in document order.
template <class El>
void search(const Node<El>& node, std::string_view needle, const std::optional<std::string>& role,
            std::vector<std::string>& path, std::vector<Hit<El>>& hits) {
  const Info& i = node.info;
  bool match = lower(node_text(i)).find(needle) != std::string::npos;
  if (!match && !i.has(flag::secure) && i.value) match = lower(*i.value).find(needle) != std::string::npos;
  if (match && (!role || i.role == *role)) {
    std::string p;
    for (std::size_t k = path.size() >= 2 ? path.size() - 2 : 0; k < path.size(); ++k) {
      if (!p.empty()) p += " > ";
      p += path[k];
    }
    hits.push_back(Hit<El>{std::move(p), node.el, i});
  }
  const bool push = !tw::is_blank(i.label) && !is_wrapper(i.role) && i.role != "text";
  if (push) path.push_back(i.role + " " + quote(clip_text(i.label, 40)));
  for (const Node<El>& c : node.children) search(c, needle, role, path, hits);
  if (push) path.pop_back();
}

// Appends the subtree's texts in reading order, skipping password fields with
// their subtrees and repeats of the previous entry.
template <class El>
void collect_text(const Node<El>& node, std::vector<std::string>& out) {
  const Info& i = node.info;
  if (i.has(flag::secure)) return;
  std::string_view part;
  if (i.role == "text")
    part = node_text(i);
  else if (i.has(flag::editable))
    part = i.value ? std::string_view(*i.value) : std::string_view{};
  else if (node.children.empty())
    part = i.label;
  part = tw::trim_unicode(part);
  if (!part.empty() && (out.empty() || out.back() != part)) out.emplace_back(part);
  for (const Node<El>& c : node.children) collect_text(c, out);
}

// Whether the node or a descendant is a "document" without children.
template <class El>
bool has_empty_document(const Node<El>& node) {
  if (node.info.role == "document" && node.children.empty()) return true;
  for (const Node<El>& c : node.children)
    if (has_empty_document(c)) return true;
  return false;
}

// The node's url, else the first one among its descendants (depth first).
template <class El>
std::optional<std::string> find_url(const Node<El>& node) {
  if (node.info.url) return node.info.url;
  for (const Node<El>& c : node.children)
    if (auto u = find_url(c)) return u;
  return std::nullopt;
}

}  // namespace tarnwell::computer
