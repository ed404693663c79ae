#pragma once
// The JSON engine every record uses: a strict reader (over text, with
// " at line L column C" positions, and over an already parsed nlohmann value)
// and a compact writer.
//
// Reading rules, the same for every record:
//  - keys are matched exactly; unknown keys are skipped whatever their shape
//    (the skipper does not recurse, so deep junk cannot overflow the stack);
//  - on text a repeated key fails with "duplicate field `k`" (stored text);
//    a parsed value (RPC input) already kept the last of repeated keys, and
//    `Options{Duplicates::LastWins}` gives text the same rule;
//  - the first missing required key in field order fails with
//    "missing field `k`"; a defaulted key takes its default when missing and
//    refuses null; an optional key reads missing and null as absent;
//  - wrong types fail with "invalid type: <found>, expected <what>", integers
//    out of range with "invalid value: integer `n`, expected u32" and so on;
//  - text: 127 nested levels at most ("recursion limit exceeded"), only white
//    space after the value ("trailing characters").
//  - a record may also be a JSON array of its fields in declaration order;
//    Default, NonEmpty and OptionalDefault fields may be left off its end,
//    the first other missing field fails with "invalid length {k}, expected
//    struct Name with {n} elements", extra elements with "invalid length
//    {count}, expected fewer elements in array";
//  - an unknown enumeration name lists the expected names ("expected `a` or
//    `b`" for two, "expected one of `a`, `b`, `c`" for more).
//
// Writing: compact text (no spaces, raw UTF-8, keys in declaration order, a
// union's tag first, floats in shortest round-trip form keeping ".0"), the
// same text with keys in ascending byte order at every depth
// (`write_sorted_text`, one pass: each record's fields are sorted once), or a
// value tree (`to_value`) whose objects hold keys in ascending byte order.
//
// Declaring a record's JSON form (in the record's .cpp):
//
//   struct ModelInfo { std::string id; std::vector<std::string> efforts;
//                      std::optional<std::string> default_effort; bool is_default = false; };
//   // header, same namespace as the record (found by argument-dependent lookup):
//   void read_json(tw_protocol::json::Reader& r, ModelInfo& v);
//   void write_json(tw_protocol::json::Writer& w, const ModelInfo& v);
//
//   // .cpp
//   namespace json = tw_protocol::json;
//   const json::Record<ModelInfo> kModelInfo{"ModelInfo", {
//       json::required<&ModelInfo::id>("id"),               // must be present; always written
//       json::defaulted<&ModelInfo::efforts>("efforts"),    // missing keeps the default; null fails
//       json::nullable<&ModelInfo::default_effort>("default_effort"),  // optional, written as null
//       json::defaulted<&ModelInfo::is_default>("is_default"),
//   }};
//   TW_JSON_RECORD(ModelInfo, kModelInfo)   // defines read_json and write_json
//
// Other field kinds: `omitted<&T::m>` (optional, left out when absent),
// `non_empty<&T::m>` (a list left out when empty, empty when missing) and
// `defaulted_optional<&T::m>` (like nullable, and an array may end before it).
// Enumerations: `json::Enum<E> kE{"E", {"a", "b"}}` + TW_JSON_ENUM(E, kE).
// Internally tagged unions over a std::variant whose alternatives are
// records: `json::Union<V> kV{"ItemKind", "type", {{"tag", &kRecord}, ...}}`
// (tags in alternative order) + TW_JSON_UNION(T, member, kV).
//
// Entry points: `read_text<T>(text)`, `read_value<T>(value)`,
// `write_text(x)`, `append_text(out, x)`, `write_sorted_text(x)`,
// `append_sorted_text(out, x)`, `to_value(x)`, `parse(text)`,
// `dump(value)`. Every read error is a `ReadError` (a tw::Error) whose
// `bare()` is the message without position (for "invalid params: ...").
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-protocol/src/base/error.hpp"

namespace tw_protocol::json {

using Value = nlohmann::json;

class ReadError : public tw::Error {
 public:
  ReadError(std::string message, std::string bare) : tw::Error(std::move(message)), bare_(std::move(bare)) {}
  // The message without the " at line L column C" position.
  const std::string& bare() const noexcept { return bare_; }

 private:
  std::string bare_;
};

enum class Duplicates : uint8_t { Refuse, LastWins };
struct Options {
  Duplicates duplicates = Duplicates::Refuse;
};

enum class Token : uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  enum Kind : uint8_t { Unsigned, Signed, Float } kind = Unsigned;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed (always negative)
  double f = 0;    // Float
};

// A pull reader. Records read themselves with these calls; the two
// implementations read text and nlohmann values.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool on_text() const noexcept = 0;
  Duplicates duplicates() const noexcept { return duplicates_; }

  // The kind of the next value (text: fails on a byte that starts none).
  virtual Token peek() = 0;
  virtual void read_null() = 0;  // after peek() == Null
  virtual bool read_bool(std::string_view expected) = 0;
  virtual Number read_number(std::string_view expected) = 0;
  // The view stays valid until the next call on this reader.
  virtual std::string_view read_string_view(std::string_view expected) = 0;
  virtual std::string read_string(std::string_view expected) = 0;
  virtual void begin_object(std::string_view expected) = 0;
  // Next key of the current object (view valid until the next call), or
  // false at its end.
  virtual bool next_key(std::string_view& key) = 0;
  virtual void begin_array(std::string_view expected) = 0;
  virtual bool next_element() = 0;
  // Skips the next value whatever its shape; `depth_limited` applies the
  // nesting limit while skipping (members held by a tagged union).
  virtual void skip_value(bool depth_limited = false) = 0;
  // The next value as a tree (objects keep the last of repeated keys).
  virtual Value take_value() = 0;
  // The number of members of the next value when it is an object on the
  // value path; -1 on text.
  virtual long pending_object_size() { return -1; }

  // Fails where reading stands (text: after the last value read).
  [[noreturn]] void fail(std::string message) {
    do_fail(std::move(message));
    __builtin_unreachable();
  }
  // Fails at the next value, before reading it (text: its position).
  [[noreturn]] void fail_here(std::string message) {
    do_fail_here(std::move(message));
    __builtin_unreachable();
  }
  // "duplicate field `key`", placed (text) right after the repeated key.
  [[noreturn]] void fail_duplicate(std::string_view key) {
    do_fail_key("duplicate field `" + std::string(key) + "`");
    __builtin_unreachable();
  }
  // Consumes the next value and fails with "invalid type: <found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected) {
    do_fail_invalid_type(expected);
    __builtin_unreachable();
  }

 protected:
  // Each throws a ReadError.
  virtual void do_fail(std::string message) = 0;
  virtual void do_fail_here(std::string message) = 0;
  virtual void do_fail_invalid_type(std::string_view expected) = 0;
  virtual void do_fail_key(std::string message) { do_fail(std::move(message)); }
  Duplicates duplicates_ = Duplicates::Refuse;
};

class Writer {
 public:
  // Declaration order (records write their fields as declared, a union's
  // tag first) or ascending byte order of keys at every depth, as a value
  // tree holds them, written in one pass.
  enum class Order : uint8_t { Declared, Sorted };
  explicit Writer(std::string& out, Order order = Order::Declared) : out_(out), sorted_(order == Order::Sorted) {}
  std::string& out() noexcept { return out_; }
  bool sorted() const noexcept { return sorted_; }

  void begin_object() {
    sep();
    out_.push_back('{');
    ++depth_;
    if (sorted_) open_sorted();
  }
  void end_object() {
    if (sorted_) close_sorted();
    out_.push_back('}');
    --depth_;
  }
  void begin_array() { sep(); out_.push_back('['); ++depth_; }
  void end_array() { out_.push_back(']'); --depth_; }
  // A key known to need no escaping (the keys of declared records); it must
  // outlive the writer.
  void plain_key(std::string_view k) {
    sep();
    if (sorted_) note_key(k, false);
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  void key(std::string_view k);
  void null() { sep(); out_.append("null", 4); }
  void boolean(bool b) { sep(); b ? out_.append("true", 4) : out_.append("false", 5); }
  void number(uint64_t v);
  void number(int64_t v);
  void number(uint32_t v) { number(static_cast<uint64_t>(v)); }
  void number(int32_t v) { number(static_cast<int64_t>(v)); }
  void number(double v);
  void string(std::string_view s);
  void value(const Value& v);
  // A value already written as compact JSON text, appended unchanged (in
  // sorted order it is read and written again with its keys sorted).
  void raw(std::string_view json_text);

 private:
  void sep() {
    if (depth_ > 0) {
      char c = out_.back();
      if (c != '{' && c != '[' && c != ':') out_.push_back(',');
    }
  }
  // Sorted order: every open object keeps where its members start and their
  // keys; one written out of order (or repeated) is put in place when the
  // object closes, a repeated key keeping its last value as a value tree
  // would. Records write their fields sorted already, so this is rare.
  struct Member {
    size_t at;             // offset of the key's opening quote
    std::string_view key;  // unescaped
  };
  struct OpenObject {
    size_t first;  // index of its first member in members_
    bool in_order;
  };
  void open_sorted();
  void close_sorted();
  void note_key(std::string_view k, bool copy);
  std::string& out_;
  int depth_ = 0;
  bool sorted_ = false;
  std::vector<OpenObject> open_;
  std::vector<Member> members_;
  std::vector<std::unique_ptr<std::string>> owned_keys_;  // keys not held by a record's table
};

// ---- Low-level helpers usable by custom readers ----

// Rust-style debug quoting of a text, as error messages show found strings.
std::string debug_quoted(std::string_view s);
// Shortest round-trip form of a double, keeping ".0" ("1.0", "1e300"); non-finite gives "null".
std::string format_double(double v);
// Appends `s` as a JSON string (escaped; invalid UTF-8 becomes U+FFFD).
void append_escaped(std::string& out, std::string_view s);

// ---- Codecs of the basic types (found by the field templates) ----

void read_json(Reader& r, std::string& v);
void read_json(Reader& r, bool& v);
void read_json(Reader& r, uint32_t& v);
void read_json(Reader& r, uint64_t& v);
void read_json(Reader& r, int32_t& v);
void read_json(Reader& r, int64_t& v);
void read_json(Reader& r, double& v);
void read_json(Reader& r, Value& v);

inline void write_json(Writer& w, const std::string& v) { w.string(v); }
inline void write_json(Writer& w, bool v) { w.boolean(v); }
inline void write_json(Writer& w, uint32_t v) { w.number(v); }
inline void write_json(Writer& w, uint64_t v) { w.number(v); }
inline void write_json(Writer& w, int32_t v) { w.number(v); }
inline void write_json(Writer& w, int64_t v) { w.number(v); }
inline void write_json(Writer& w, double v) { w.number(v); }
inline void write_json(Writer& w, const Value& v) { w.value(v); }

template <class T>
void read_json(Reader& r, std::optional<T>& v) {
  if (r.peek() == Token::Null) {
    r.read_null();
    v.reset();
    return;
  }
  read_json(r, v.emplace());
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) write_json(w, *v);
  else w.null();
}

template <class T>
void read_json(Reader& r, std::vector<T>& v) {
  v.clear();
  r.begin_array("a sequence");
  while (r.next_element()) read_json(r, v.emplace_back());
}
template <class T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& x : v) write_json(w, x);
  w.end_array();
}

template <class T>
bool json_empty(const std::optional<T>& v) { return !v.has_value(); }
template <class T>
bool json_empty(const std::vector<T>& v) { return v.empty(); }

// ---- Records ----

enum class Presence : uint8_t {
  Required,  // must be present; always written
  Default,   // missing keeps the default; null fails; always written
  Nullable,  // std::optional: missing or null is absent; absent is written as null
  Omitted,   // std::optional: missing or null is absent; absent is left out
  NonEmpty,  // a list: missing is empty; empty is left out
  OptionalDefault,  // std::optional: like Nullable, and an array form may end before it
};

struct FieldDef {
  std::string_view key;
  Presence presence;
  void (*read)(Reader&, void*);
  void (*write)(Writer&, const void*);
  bool (*empty)(const void*);  // Omitted and NonEmpty only
};

namespace detail {
template <auto M>
struct member;
template <class C, class T, T C::*M>
struct member<M> {
  using Class = C;
  using Type = T;
};
}  // namespace detail

template <auto M>
FieldDef field(std::string_view key, Presence p) {
  using C = typename detail::member<M>::Class;
  using T = typename detail::member<M>::Type;
  FieldDef f{key, p, [](Reader& r, void* o) { read_json(r, static_cast<C*>(o)->*M); },
             [](Writer& w, const void* o) { write_json(w, static_cast<const C*>(o)->*M); }, nullptr};
  if constexpr (requires(const T& t) { json_empty(t); }) {
    if (p == Presence::Omitted || p == Presence::NonEmpty)
      f.empty = [](const void* o) { return json_empty(static_cast<const C*>(o)->*M); };
  }
  return f;
}
template <auto M> FieldDef required(std::string_view key) { return field<M>(key, Presence::Required); }
template <auto M> FieldDef defaulted(std::string_view key) { return field<M>(key, Presence::Default); }
template <auto M> FieldDef nullable(std::string_view key) { return field<M>(key, Presence::Nullable); }
template <auto M> FieldDef omitted(std::string_view key) { return field<M>(key, Presence::Omitted); }
template <auto M> FieldDef non_empty(std::string_view key) { return field<M>(key, Presence::NonEmpty); }
template <auto M> FieldDef defaulted_optional(std::string_view key) { return field<M>(key, Presence::OptionalDefault); }

class RecordDef {
 public:
  RecordDef(std::string_view name, std::initializer_list<FieldDef> fields);
  const std::string& name() const noexcept { return name_; }
  // The whole object.
  void read(Reader& r, void* obj) const;
  // The members of an object whose opening brace was read; `tag_key` is a
  // union's tag, which may not come again.
  void read_members(Reader& r, void* obj, std::string_view tag_key = {}) const;
  void write(Writer& w, const void* obj) const;
  // The members only; in sorted order a union's tag (`tag_key`: `tag`) is
  // written among them in its place.
  void write_members(Writer& w, const void* obj, std::string_view tag_key = {}, std::string_view tag = {}) const;
  // The array form: element k is field k. An array that ends early gives the
  // missing fields that may be left off (Default, NonEmpty, OptionalDefault)
  // their Absent value and fails at the first other one with
  // "invalid length {k}, expected struct {Name} with {n} elements"; more
  // elements than fields fail with "invalid length {count}, expected fewer
  // elements in array".
  void read_elements(Reader& r, void* obj) const;

 private:
  std::string name_;
  std::string expected_;  // "struct Name"
  std::vector<FieldDef> fields_;
  // Field indexes in ascending byte order of their keys, for sorted writing.
  std::vector<uint16_t> sorted_ = sorted_order(fields_);
  static std::vector<uint16_t> sorted_order(const std::vector<FieldDef>& fields);
};

template <class T>
class Record : public RecordDef {
 public:
  using RecordDef::RecordDef;
  void read(Reader& r, T& v) const { RecordDef::read(r, &v); }
  void write(Writer& w, const T& v) const { RecordDef::write(w, &v); }
};

#define TW_JSON_RECORD(Type, def)                                                            \
  void read_json(::tw_protocol::json::Reader& r, Type& v) { def.read(r, v); }                \
  void write_json(::tw_protocol::json::Writer& w, const Type& v) { def.write(w, v); }

// ---- Enumerations (written as their names) ----

class EnumDef {
 public:
  EnumDef(std::string_view name, std::initializer_list<std::string_view> names);
  // The index of the name read; unknown names fail with "unknown variant".
  int read(Reader& r) const;
  std::string_view name_of(int i) const { return names_[static_cast<size_t>(i)]; }
  // The index of `text` or -1.
  int find(std::string_view text) const;
  const std::string& expected_list() const noexcept { return list_; }

 private:
  std::string name_;
  std::vector<std::string_view> names_;
  std::string list_;  // "`a`, `b`"
};

template <class E>
class Enum : public EnumDef {
 public:
  using EnumDef::EnumDef;
  E read(Reader& r) const { return static_cast<E>(EnumDef::read(r)); }
  void write(Writer& w, E e) const { w.string(name_of(static_cast<int>(e))); }
  std::string_view name(E e) const { return name_of(static_cast<int>(e)); }
  std::optional<E> parse(std::string_view s) const {
    int i = find(s);
    if (i < 0) return std::nullopt;
    return static_cast<E>(i);
  }
};

#define TW_JSON_ENUM(Type, def)                                                               \
  void read_json(::tw_protocol::json::Reader& r, Type& v) { v = def.read(r); }                \
  void write_json(::tw_protocol::json::Writer& w, Type v) { def.write(w, v); }

// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" / "there are no variants").
std::string unknown_variant(std::string_view got, const std::string& list, size_t count);

// ---- Internally tagged unions over std::variant ----

struct AltDef {
  std::string_view tag;
  const RecordDef* record;
  void* (*emplace)(void* variant);
  const void* (*get)(const void* variant);
};

class UnionDef {
 public:
  UnionDef(std::string_view name, std::string_view tag_key, std::vector<AltDef> alts);
  void read(Reader& r, void* variant) const;
  void write(Writer& w, const void* variant, size_t index) const;

 private:
  void read_buffered(Reader& r, void* variant, std::string_view first_key) const;
  int resolve_tag(Reader& r) const;
  std::string name_;
  std::string tag_key_;
  std::string expected_;  // "internally tagged enum Name"
  std::string list_;
  std::vector<AltDef> alts_;
};

template <class V>
class Union : public UnionDef {
 public:
  Union(std::string_view name, std::string_view tag_key,
        std::initializer_list<std::pair<std::string_view, const RecordDef*>> alts)
      : UnionDef(name, tag_key, make(alts, std::make_index_sequence<std::variant_size_v<V>>{})) {}
  void read(Reader& r, V& v) const { UnionDef::read(r, &v); }
  void write(Writer& w, const V& v) const { UnionDef::write(w, &v, v.index()); }

 private:
  template <size_t... I>
  static std::vector<AltDef> make(std::initializer_list<std::pair<std::string_view, const RecordDef*>> alts,
                                  std::index_sequence<I...>) {
    std::vector<AltDef> out;
    auto it = alts.begin();
    ((out.push_back(AltDef{it->first, it->second,
                           [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); },
                           [](const void* v) -> const void* { return &std::get<I>(*static_cast<const V*>(v)); }}),
      ++it),
     ...);
    return out;
  }
};

// For a record type holding its variant in `member`.
#define TW_JSON_UNION(Type, member, def)                                                      \
  void read_json(::tw_protocol::json::Reader& r, Type& v) { def.read(r, v.member); }          \
  void write_json(::tw_protocol::json::Writer& w, const Type& v) { def.write(w, v.member); }

// ---- Entry points ----

using ReadFn = void (*)(Reader&, void*);
// Reads one whole text (trailing white space only) through `fn`.
void read_text_with(std::string_view text, const Options& opts, void* out, ReadFn fn);
// Reads a parsed value through `fn`; the value is consumed (strings moved out).
void read_value_with(Value& value, void* out, ReadFn fn);

template <class T>
T read_text(std::string_view text, const Options& opts = {}) {
  T out{};
  read_text_with(text, opts, &out, [](Reader& r, void* o) { read_json(r, *static_cast<T*>(o)); });
  return out;
}
template <class T>
T read_value(Value&& value) {
  T out{};
  read_value_with(value, &out, [](Reader& r, void* o) { read_json(r, *static_cast<T*>(o)); });
  return out;
}
template <class T>
T read_value(const Value& value) {
  Value copy = value;
  return read_value<T>(std::move(copy));
}

template <class T>
void append_text(std::string& out, const T& v) {
  Writer w(out);
  write_json(w, v);
}
template <class T>
std::string write_text(const T& v) {
  std::string out;
  append_text(out, v);
  return out;
}

// The compact text with keys in ascending byte order at every depth: exactly
// `dump(to_value(v))`, written in one pass.
template <class T>
void append_sorted_text(std::string& out, const T& v) {
  Writer w(out, Writer::Order::Sorted);
  write_json(w, v);
}
template <class T>
std::string write_sorted_text(const T& v) {
  std::string out;
  append_sorted_text(out, v);
  return out;
}

// Parses one JSON text into a value (repeated keys keep the last value,
// nesting limit and positions as for records).
Value parse(std::string_view text);
// Compact text of a value: keys in the value's (ascending byte) order.
std::string dump(const Value& v);

// The value-tree form of a record (keys in ascending byte order at every depth).
template <class T>
Value to_value(const T& v) {
  return parse(write_text(v));
}

}  // namespace tw_protocol::json
