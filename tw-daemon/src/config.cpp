/*
 * Turns TOML text into a Config record and back, and keeps the file on disk in step. Reading goes
 * from parse through entries, which yields a table's keys in file order, to small typed readers; a
 * value that does not fit leaves them as a ValueError, gathers its dotted key on the way up and
 * becomes a tw::Error in parse. Writing builds the text by hand in to_file_text, and write_config
 * swaps it in through a temporary file. load_for_daemon joins both halves and sets its marker in
 * the store last. The remaining functions derive host checks, trimmed texts and durations from the
 * record.
 */
#include "tw-daemon/src/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <toml++/toml.h>

#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::config {

namespace {

// ---------------------------------------------------------------- reading

[[noreturn]] void fail_at(const toml::source_region& where, const std::string& message) {
  throw tw::Error(fmt::format("{} at line {} column {}", message, where.begin.line, where.begin.column));
}

std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: {
      std::string s = n.value<std::string>().value_or("");
      return fmt::format("string \"{}\"", s);
    }
    case toml::node_type::integer: return fmt::format("integer `{}`", n.value<int64_t>().value_or(0));
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.value<double>().value_or(0));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.value<bool>().value_or(false));
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

// A value that does not fit its key: thrown where the value is read, given
// its key's dotted path on the way out (`under_key`), reported by `parse`.
struct ValueError {
  std::string message;
  toml::source_region where;
  // Filled from the innermost key outwards; empty until the first under_key call.
  std::string key;
};

[[noreturn]] void fail_value(const toml::node& n, std::string message) {
  throw ValueError{std::move(message), n.source(), {}};
}

// Puts `key` in front of the error's key path.
void under_key(ValueError& e, std::string_view key) {
  // For a bad `PATH` in claude's env table the key grows from `PATH` to `env.PATH`,
  // `claude.env.PATH` and, in parse, `providers.claude.env.PATH`.
  e.key = e.key.empty() ? std::string(key) : fmt::format("{}.{}", key, e.key);
}

[[noreturn]] void wrong_type(const toml::node& n, std::string_view expected) {
  fail_value(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

std::string read_string(const toml::node& n) {
  if (!n.is_string()) wrong_type(n, "a string");
  // The type was checked above, so the optional holds a value.
  return *n.value<std::string>();

}

bool read_bool(const toml::node& n) {
  if (!n.is_boolean()) wrong_type(n, "a boolean");
  return *n.value<bool>();
}

template <class T>
T read_unsigned(const toml::node& n, std::string_view type_name) {
  if (!n.is_integer()) wrong_type(n, type_name);
  int64_t v = n.as_integer()->get();
  // The sign is tested first because -1 cast to uint64_t is 18446744073709551615, which the limit
  // of a 64-bit T would let through. For uint32_t, 4294967295 is the last value accepted.
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
    fail_value(n, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
  return static_cast<T>(v);
}

// Builds a list from an array whose items must be strings themselves. An item of another type is
// reported at its own position but under the array's key, as no index is added.
std::vector<std::string> read_strings(const toml::node& n) {
  const toml::array* arr = n.as_array();
  if (!arr) wrong_type(n, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : *arr) out.push_back(read_string(item));
  return out;
}

std::map<std::string, std::string> read_env(const toml::node& n) {
  const toml::table* t = n.as_table();
  if (!t) wrong_type(n, "a map");
  std::map<std::string, std::string> out;
  // The try block is the whole loop body, so k is still in scope where the error gets its key.
  for (auto&& [k, v] : *t) try {
    out[std::string(k.str())] = read_string(v);
  } catch (ValueError& e) {
    under_key(e, k.str());
    // Rethrows the same object, changed through the reference, so the callers further out extend
    // one path.
    throw;
  }
  return out;
}

AccessMode read_mode(const toml::node& n) {
  std::string s = read_string(n);
  if (auto m = AccessMode::parse(s)) return *m;
  // Reached when the text named no mode; the message quotes it as written.
  fail_value(n, fmt::format("unknown variant `{}`, expected one of `read_only`, `ask`, `auto`, `full`", s));
}

// The table's entries in file order, each checked against the accepted keys.
std::vector<std::pair<std::string, const toml::node*>> entries(const toml::table& t,
                                                               std::initializer_list<std::string_view> accepted) {
  // The position is kept beside each entry for the sort and for the error. The node pointers refer
  // into t, so the table must outlive the result.
  std::vector<std::pair<toml::source_position, std::pair<std::string, const toml::node*>>> found;
  for (auto&& [k, v] : t) found.push_back({k.source().begin, {std::string(k.str()), &v}});
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
  });
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (auto& [pos, entry] : found) {
    // The whole table is checked before its values are read, so an unknown key is reported even
    // when an earlier key holds a value of the wrong type. This is a tw::Error, not a ValueError,
    // so it passes the callers' handlers without gaining a key path.
    if (std::find(accepted.begin(), accepted.end(), entry.first) == accepted.end()) {
      std::string list;
      for (auto a : accepted) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", a);
      throw tw::Error(fmt::format("unknown field `{}`, expected one of {} at line {} column {}", entry.first, list,
                                  pos.line, pos.column));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

const toml::table& as_table(const toml::node& n) {
  if (const toml::table* t = n.as_table()) return *t;
  wrong_type(n, "a map");
}

// Both keys are optional, and one left out keeps the empty default.
ProviderConfig read_provider(const toml::node& n) {
  ProviderConfig p;
  for (auto& [key, value] : entries(as_table(n), {"binary", "env"})) try {
    if (key == "binary") p.binary = read_string(*value);
    if (key == "env") p.env = read_env(*value);
  } catch (ValueError& e) {
    under_key(e, key);
    throw;
  }
  return p;
}

AcpAgentConfig read_acp(const toml::node& n) {
  AcpAgentConfig a;
  // Flags rather than tests for empty text: `id = ""` counts as given, and an absent key is the
  // error.
  bool has_id = false, has_command = false;
  const toml::table& t = as_table(n);
  for (auto& [key, value] : entries(t, {"id", "name", "command", "args", "env"})) try {
    if (key == "id") {
      a.id = read_string(*value);
      has_id = true;
    }
    if (key == "name") a.name = read_string(*value);
    if (key == "command") {
      a.command = read_string(*value);
      has_command = true;
    }
    if (key == "args") a.args = read_strings(*value);
    if (key == "env") a.env = read_env(*value);
  } catch (ValueError& e) {
    under_key(e, key);
    throw;
  }
  // Tested after the loop, so an unknown key or a wrong value in the same table is reported first.
  // The position is that of the table, as an absent key has none.
  if (!has_id) fail_at(t.source(), "missing field `id`");
  if (!has_command) fail_at(t.source(), "missing field `command`");
  return a;
}

ProvidersConfig read_providers(const toml::node& n) {
  ProvidersConfig p;
  for (auto& [key, value] : entries(as_table(n), {"claude", "codex", "acp"})) try {
    if (key == "claude") p.claude = read_provider(*value);
    if (key == "codex") p.codex = read_provider(*value);
    if (key == "acp") {
      const toml::array* arr = value->as_array();
      if (!arr) wrong_type(*value, "a sequence");
      // The order of the array is kept. An error inside an item reads `providers.acp.command`,
      // without the item's number.
      for (const auto& item : *arr) p.acp.push_back(read_acp(item));
    }
  } catch (ValueError& e) {
    under_key(e, key);
    throw;
  }
  return p;
}

// ---------------------------------------------------------------- writing

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // With a signed char, the bytes of non-ASCII text would be negative and fall under the 0x20
    // test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view k) {
  // An empty key must be quoted, and so must one like `a.b`, since TOML would read the bare form
  // as key `b` inside table `a`.
  bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(k) : toml_string(k);
}

std::string array_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + toml_string(items[i]);
  return out + "]";
}

void write_env(std::string& out, std::string_view header, const std::map<std::string, std::string>& env) {
  // The header is written for an empty map too, which read_env reads back as an empty map. Lines
  // after it belong to this table until the next header, so callers write the outer table's plain
  // keys first.
  out += fmt::format("\n[{}]\n", header);
  for (auto& [k, v] : env) out += key_text(k) + " = " + toml_string(v) + "\n";
}

void write_provider(std::string& out, std::string_view name, const ProviderConfig& p) {
  // Without a binary the provider's own header is left out; `[providers.claude.env]` alone is
  // enough for TOML to create the tables above it.
  if (p.binary) out += fmt::format("\n[providers.{}]\nbinary = {}\n", name, toml_string(*p.binary));
  write_env(out, fmt::format("providers.{}.env", name), p.env);
}

// ---------------------------------------------------------------- files

bool missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// The file's text; nothing when the file does not exist.
std::optional<std::string> read_text(const fs::path& path) {
  // Reads first and asks about existence after a failure, so the file cannot vanish between a
  // check and the read.
  std::string text;
  try {
    text = tw::read_file(path);
  } catch (const tw::Error&) {
    // symlink_status does not follow links: a dangling link is not a missing file, and its read
    // error is passed on instead of being taken as a cue for defaults.
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (missing(ec)) return std::nullopt;
    throw;
  }
  // If the lossy conversion changes the text, it held bytes that are not UTF-8.
  if (paths::utf8_lossy(text) != text)
    throw tw::Error("stream did not contain valid UTF-8").context(fmt::format("cannot read {}", path.string()));
  return text;
}

Config parse_file(const fs::path& path, const std::string& text) {
  try {
    return parse(text);
  } catch (const tw::Error& e) {
    // Names the file, which parse does not know, as it sees just the text.
    throw e.context(fmt::format("invalid {}", path.string()));
  }
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing avoids the very overflow it tests for, and a == 0 is kept out of the division.
  // 9223372036854775807 minutes times 60 gives UINT64_MAX here.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::chrono::seconds clamp_seconds(uint64_t s) {
  using rep = std::chrono::seconds::rep;
  // Kept well inside the range of every duration type the value may meet.
  // Half the nanosecond range (about 146 years), so adding it to any clock reading stays in range.
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<rep>::max()) / 1'000'000'000 / 2;
  // With a 64-bit rep the limit is 4611686018 seconds, so the cast keeps the value.
  return std::chrono::seconds(static_cast<rep>(std::min(s, limit)));
}

}  // namespace

// ---------------------------------------------------------------- parse

namespace {

// TOML allows non-ASCII text only inside strings and comments, and toml++
// 3.3 reaches undefined behaviour on some such bytes elsewhere (a file
// holding only U+0220): refuse them before it sees the text, in its kind of

// error (a description and the position, columns counted in characters).
void refuse_non_ascii_outside_strings(std::string_view text) {
  // What the current byte is inside of. The scan follows just enough of TOML's syntax to know
  // this; malformed text such as an unclosed string is left for toml++ to report.
  enum class In { Nothing, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Nothing;
  size_t line = 1, column = 0;
  auto at = [&](size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Continuation bytes, 10xxxxxx, add nothing, so `é` with its two bytes moves the column by
    // one.
    if ((c & 0xC0) != 0x80) ++column;  // a character starts here
    if (c == '\n') {
      ++line;
      column = 0;
      // One-line strings and comments end with the line. Without this, a missing quote would make
      // the following lines count as string text and hide characters that must be refused.
      if (in != In::MultiBasic && in != In::MultiLiteral) in = In::Nothing;
      continue;
    }
    switch (in) {
      case In::Nothing:
        if (c >= 0x80)
          throw tw::Error(fmt::format("unexpected non-ASCII character outside a string or comment at line {} column {}",
                                      line, column));
        // Three quotes are tried before one, otherwise they would be taken as an empty string
        // followed by an opening quote. Adding 2 here and 1 in the loop steps over all three.
        if (c == '#') in = In::Comment;
        else if (at(i, "\"\"\"")) in = In::MultiBasic, i += 2, column += 2;
        else if (at(i, "'''")) in = In::MultiLiteral, i += 2, column += 2;
        else if (c == '"') in = In::Basic;
        else if (c == '\'') in = In::Literal;
        break;
      case In::Comment: break;
      case In::Basic:
        // An escaped quote must not close the string. A newline is not skipped, as the top of the
        // loop has to see it to count the line.
        if (c == '\\') {
          // The escaped character (ASCII in any valid escape) is skipped.
          if (i + 1 < text.size() && text[i + 1] != '\n') ++i, ++column;
        } else if (c == '"') {
          in = In::Nothing;
        }
        break;
      case In::Literal:
        // Literal strings have no escapes, so a backslash before the quote changes nothing.
        if (c == '\'') in = In::Nothing;
        break;
      case In::MultiBasic:
        // A backslash at the end of a line joins it to the next; the newline is still left for the
        // line count.
        if (c == '\\') {
          if (i + 1 < text.size() && text[i + 1] != '\n') ++i, ++column;
        } else if (at(i, "\"\"\"")) {
          in = In::Nothing;
          i += 2;
          column += 2;
        }
        break;
      case In::MultiLiteral:
        if (at(i, "'''")) {
          in = In::Nothing;
          i += 2;
          column += 2;
        }
        break;
    }
  }
}

}  // namespace

Config parse(std::string_view text) {
  refuse_non_ascii_outside_strings(text);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Syntax errors get the same "at line … column …" ending as the reader's other messages.
    fail_at(e.source(), std::string(e.description()));
  }
  // Starts from the member defaults, so a key absent from the text keeps its default and empty
  // text gives a default record.
  Config c;
  auto fields = entries(root, {"listen", "allowed_hosts", "trust_proxy_headers", "session_days", "idle_agent_minutes",
                               "default_mode", "routine_max_mode", "default_cwd", "short_names_model",
                               "push_gateway_url", "ios_invite_url", "auto_update", "update_url", "update_key",
                               "computer_tools", "computer_tools_refuse_extra", "providers"});
  // entries has refused unknown keys, so what is left matches a branch below. A new setting needs
  // its name in the list above, a branch here and a line in to_file_text.
  for (auto& [key, value] : fields) try {
    const toml::node& n = *value;
    if (key == "listen") c.listen = read_string(n);
    else if (key == "allowed_hosts") c.allowed_hosts = read_strings(n);
    else if (key == "trust_proxy_headers") c.trust_proxy_headers = read_bool(n);
    else if (key == "session_days") c.session_days = read_unsigned<uint32_t>(n, "u32");
    else if (key == "idle_agent_minutes") c.idle_agent_minutes = read_unsigned<uint64_t>(n, "u64");
    else if (key == "default_mode") c.default_mode = read_mode(n);
    else if (key == "routine_max_mode") c.routine_max_mode = read_mode(n);
    else if (key == "default_cwd") c.default_cwd = read_string(n);
    else if (key == "short_names_model") c.short_names_model = read_bool(n);
    else if (key == "push_gateway_url") c.push_gateway_url = read_string(n);
    else if (key == "ios_invite_url") c.ios_invite_url = read_string(n);
    else if (key == "auto_update") c.auto_update = read_bool(n);
    else if (key == "update_url") c.update_url = read_string(n);
    else if (key == "update_key") c.update_key = read_string(n);
    else if (key == "computer_tools") c.computer_tools = read_bool(n);
    else if (key == "computer_tools_refuse_extra") c.computer_tools_refuse_extra = read_strings(n);
    else if (key == "providers") c.providers = read_providers(n);
  } catch (ValueError& e) {
    under_key(e, key);
    // Named as the TOML reader names a key: its dotted path.
    fail_at(e.where, fmt::format("{} for key `{}`", e.message, e.key));
  }
  return c;
}

// ---------------------------------------------------------------- write

std::string Config::to_file_text() const {
  // Plain keys come first and the provider tables after them, because a plain key behind a table
  // header would belong to that table. Unset optional fields are left out, so reading the text
  // back leaves them unset again.
  std::string out =
      "# tarnwell daemon configuration\n"
      "# Restart the daemon after editing (launchctl kickstart -k gui/$UID/com.tarnwell.daemon).\n"
      "\n";
  // Appends under whichever header was written last, which lets the agent loop below use it too.
  auto line = [&](std::string_view key, const std::string& value) { out += fmt::format("{} = {}\n", key, value); };
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  line("listen", toml_string(listen));
  line("allowed_hosts", array_text(allowed_hosts));
  line("trust_proxy_headers", boolean(trust_proxy_headers));
  line("session_days", std::to_string(session_days));
  line("idle_agent_minutes", std::to_string(idle_agent_minutes));
  line("default_mode", toml_string(default_mode.name()));
  if (routine_max_mode) line("routine_max_mode", toml_string(routine_max_mode->name()));
  if (default_cwd) line("default_cwd", toml_string(*default_cwd));
  line("short_names_model", boolean(short_names_model));
  line("push_gateway_url", toml_string(push_gateway_url));
  line("ios_invite_url", toml_string(ios_invite_url));
  line("auto_update", boolean(auto_update));
  line("update_url", toml_string(update_url));
  line("update_key", toml_string(update_key));
  line("computer_tools", boolean(computer_tools));
  if (!computer_tools_refuse_extra.empty()) line("computer_tools_refuse_extra", array_text(computer_tools_refuse_extra));
  write_provider(out, "claude", providers.claude);
  write_provider(out, "codex", providers.codex);
  for (const auto& a : providers.acp) {
    // Double brackets start a new array element, and `[providers.acp.env]` attaches to the latest
    // one, so an agent must be written in full before the next begins.
    out += "\n[[providers.acp]]\n";
    line("id", toml_string(a.id));
    if (a.name) line("name", toml_string(*a.name));
    line("command", toml_string(a.command));
    line("args", array_text(a.args));
    write_env(out, "providers.acp.env", a.env);
  }
  return out;
}

void Config::write_config(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  // The temporary file sits in the same folder because rename cannot cross file systems.
  tmp.replace_extension(tw::uuid_v7() + ".tmp");
  // O_EXCL makes an existing name an error instead of reusing that file, and the mode applies from
  // creation, so there is no moment with wider permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw tw::sys_error(errno).context(fmt::format("cannot write {}", path.string()));
  try {
    while (!bytes.empty()) {
      size_t chunk = std::min<size_t>(bytes.size(), INT_MAX);
      ssize_t n = ::write(fd, bytes.data(), chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw tw::sys_error(errno);
      }
      // write may accept part of the chunk, so just that part is dropped and the loop goes on with
      // the rest.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    while (::fsync(fd) != 0) {
      if (errno != EINTR) throw tw::sys_error(errno);
    }
    int closing = fd;
    // Cleared before close, so that the handler below does not close the descriptor a second time
    // when close fails; its number may by then belong to another file.
    fd = -1;
    if (::close(closing) != 0) throw tw::sys_error(errno);
    // Up to here the old file is untouched: a failure removes the temporary file and leaves the
    // old settings in place.
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw tw::sys_error(errno);
  } catch (const tw::Error& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw e.context(fmt::format("cannot write {}", path.string()));
  }
  // Make the rename itself durable.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A failed open or sync of the folder is ignored, as the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// ---------------------------------------------------------------- load

Config Config::load(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return Config{};
  return parse_file(path, *text);
}

// Looks up the marker and earlier data in the store, brings file and record into line, then sets
// the marker. Full access goes to a store without the marker that already holds agents or devices,
// if its file is missing or names no mode; a new installation gets the default, Auto.
Config Config::load_for_daemon(const fs::path& path, const store::Store& store) {
  bool first_load = !store.setting(kMigratedSetting).has_value();
  bool existing = false;
  if (first_load) {
    existing = store.with([](store::sql::Connection& conn) {
      return conn.query_int64("SELECT EXISTS(SELECT 1 FROM agents) OR EXISTS(SELECT 1 FROM devices)") != 0;
    });
  }
  Config config;
  auto text = read_text(path);
  if (!text) {
    if (existing) config.default_mode = AccessMode::Full;
    write_config(path, config.to_file_text());
  } else {
    config = parse_file(path, *text);
    if (existing) {
      // Installations from before the key existed keep the full access they had.
      toml::table plain = toml::parse(*text);
      // The parsed record cannot answer this, since an absent key and one set to the default look
      // the same there. The raw table can, so a mode already chosen is kept.
      if (!plain.contains("default_mode")) {
        config.default_mode = AccessMode::Full;
        // Put in front, where no table header precedes it; at the end it could land in the last
        // table. The existing text and its comments follow unchanged.
        write_config(path, "default_mode = \"full\"\n" + *text);
      }
    }
  }
  // Set last, so a failed write leaves the marker unset and the next start tries again. A repeated
  // run finds the key in the file and leaves it alone.
  if (first_load) store.set_setting(kMigratedSetting, "true");
  return config;
}

// ---------------------------------------------------------------- helpers

std::string_view strip_port(std::string_view host) {
  // A bracketed IPv6 address contains colons itself, so its end is the bracket, not the last
  // colon.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return host.substr(0, close + 1);
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return host;
  std::string_view port = host.substr(colon + 1);
  // all_of is true for an empty port, which is how `localhost:` loses its colon. In `host:abc` the
  // last part is no number, so the text is returned whole.
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return host.substr(0, colon);
  return host;
}

bool Config::host_allowed(std::string_view host) const {
  std::string_view name = strip_port(host);
  // Loopback names are served without being listed.
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  // ASCII folding by hand, independent of the locale: `Panel.Example` matches `panel.example`.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const auto& entry : allowed_hosts) {
    // The sizes must match first, since std::equal takes its length from entry and would read past
    // a shorter name.
    if (entry.size() == name.size() &&
        std::equal(entry.begin(), entry.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return true;
  }
  return false;
}

// These four trim at the time of use, so the record and a file written from it keep the text as
// typed.
std::string Config::push_gateway() const { return std::string(tw::trim_ascii(push_gateway_url)); }
std::string Config::update_address() const { return std::string(tw::trim_ascii(update_url)); }
std::string Config::update_key_text() const { return std::string(tw::trim_ascii(update_key)); }
std::string Config::ios_invite() const { return std::string(tw::trim_ascii(ios_invite_url)); }

std::chrono::seconds Config::session_lifetime() const {
  // 30 days give 30 * 86400 = 2592000 seconds. The largest count, 4294967295 days, does not
  // overflow the product but is cut to 4611686018 seconds by the clamp.
  return clamp_seconds(saturating_mul(std::max<uint64_t>(session_days, 1), 86'400));
}

std::chrono::seconds Config::idle_stop_after() const {
  // Here the product can overflow, so the saturation matters; 60 minutes give 3600 seconds.
  return clamp_seconds(saturating_mul(std::max<uint64_t>(idle_agent_minutes, 1), 60));
}

}  // namespace tarnwell::config
