/*
 * Exercises the daemon's TOML configuration from text to record and back, on disk and through a
 * one-time migration, and then the check of request hosts. Text goes through config::parse into a
 * Config, whose accessors trim or clamp the raw fields; to_file_text and write_config lead back to
 * a file. Config::load only reads, while load_for_daemon also takes the store, may create or
 * extend the file, and leaves a marker in the settings. The migration tests therefore put file,
 * rows and marker in place before that call. Each migration case builds its own temporary
 * directory and in-memory store, so nothing carries over between cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace config = tarnwell::config;
namespace fs = std::filesystem;
using config::AccessMode;
using tarnwell::Config;

namespace {

// Returns just the top message of the error, without its causes. Accepted text gives a fixed
// phrase instead of throwing, so a table row that unexpectedly parses shows up as an ordinary
// mismatch.
std::string parse_error(const std::string& text) {
  try {
    config::parse(text);
  } catch (const tw::Error& e) {
    return e.message();
  }
  return "(no error)";
}

// The accepted top-level keys in the order the messages print them. Adding, removing or reordering
// a top-level field changes this text.
const char* kTopKeys =
    "`listen`, `allowed_hosts`, `trust_proxy_headers`, `session_days`, `idle_agent_minutes`, `default_mode`, "
    "`routine_max_mode`, `default_cwd`, `short_names_model`, `push_gateway_url`, `ios_invite_url`, `auto_update`, "
    "`update_url`, `update_key`, `computer_tools`, `computer_tools_refuse_extra`, `providers`";

}  // namespace

// Each message is compared in full, position included. Lines and columns start at 1. Unknown
// fields point at the key and bad values at the value: in "session_days = -1" the name takes 12
// columns and " = " three, so the value is at column 16. A missing field has no place of its own
// and is reported at its table's header.
TEST(ConfigReader, RefusalTable) {
  struct Case {
    // Rows worth knowing: 4294967296 is one past the largest u32, and an error in an array points
    // at the element, not at the bracket. Columns count characters and not bytes: in the last row
    // an accented letter, three quotes and a space precede the stray letter, which is therefore at
    // column 6.
    std::string text, error;
  } cases[] = {
      {"foo = 1\n", std::string("unknown field `foo`, expected one of ") + kTopKeys + " at line 1 column 1"},
      {"listen = \"x\"\nzeta = 1\nalpha = 2\n",  // the first in the file, not in key order
       std::string("unknown field `zeta`, expected one of ") + kTopKeys + " at line 2 column 1"},
      {"[providers.claude]\nbin = \"/x\"\n",
       "unknown field `bin`, expected one of `binary`, `env` at line 2 column 1"},
      {"[providers]\ngemini = {}\n", "unknown field `gemini`, expected one of `claude`, `codex`, `acp` at line 2 column 1"},
      {"[[providers.acp]]\nid = \"x\"\ncommand = \"y\"\nenv = {}\nextra = true\n",
       "unknown field `extra`, expected one of `id`, `name`, `command`, `args`, `env` at line 5 column 1"},
      {"session_days = -1\n", "invalid value: integer `-1`, expected u32 for key `session_days` at line 1 column 16"},
      {"session_days = 4294967296\n", "invalid value: integer `4294967296`, expected u32 for key `session_days` at line 1 column 16"},
      {"idle_agent_minutes = -5\n", "invalid value: integer `-5`, expected u64 for key `idle_agent_minutes` at line 1 column 22"},
      {"session_days = 1.5\n", "invalid type: floating point `1.5`, expected u32 for key `session_days` at line 1 column 16"},
      {"listen = 7878\n", "invalid type: integer `7878`, expected a string for key `listen` at line 1 column 10"},
      {"trust_proxy_headers = \"yes\"\n", "invalid type: string \"yes\", expected a boolean for key `trust_proxy_headers` at line 1 column 23"},
      {"allowed_hosts = [\"a\", 1]\n", "invalid type: integer `1`, expected a string for key `allowed_hosts` at line 1 column 23"},
      {"allowed_hosts = \"a\"\n", "invalid type: string \"a\", expected a sequence for key `allowed_hosts` at line 1 column 17"},
      {"default_mode = \"Ask\"\n",
       "unknown variant `Ask`, expected one of `read_only`, `ask`, `auto`, `full` for key `default_mode` at line 1 column 16"},
      {"routine_max_mode = \"read-only\"\n",
       "unknown variant `read-only`, expected one of `read_only`, `ask`, `auto`, `full` for key `routine_max_mode` at line 1 column 20"},
      {"default_mode = 1979-05-27\n", "invalid type: datetime, expected a string for key `default_mode` at line 1 column 16"},
      {"[providers.codex.env]\nPATH = 1\n", "invalid type: integer `1`, expected a string for key `providers.codex.env.PATH` at line 2 column 8"},
      {"[[providers.acp]]\nid = \"x\"\n", "missing field `command` at line 1 column 1"},
      {"[[providers.acp]]\ncommand = \"x\"\n", "missing field `id` at line 1 column 1"},
      {"providers = 3\n", "invalid type: integer `3`, expected a map for key `providers` at line 1 column 13"},
      {"[[providers.acp]]\nid = \"x\"\ncommand = [\"y\"]\n",
       "invalid type: sequence, expected a string for key `providers.acp.command` at line 3 column 11"},
      {"[providers.claude]\nbinary = false\n", "invalid type: boolean `false`, expected a string for key `providers.claude.binary` at line 2 column 10"},
      // Non-ASCII text outside strings and comments (toml++ must not see it).
      {"\xC8\xA0", "unexpected non-ASCII character outside a string or comment at line 1 column 1"},
      {"listen = \"é\" # é\nallowed_hosts = ['é', \"\\\"é\"]\né = 1\n",
       "unexpected non-ASCII character outside a string or comment at line 3 column 1"},
      {"update_key = \"\"\"\né\"\"\"\nupdate_url = '''\né''' é\n",
       "unexpected non-ASCII character outside a string or comment at line 4 column 6"},
  };
  // The input is printed on failure because many messages differ only in the key or position.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  // Syntax errors and repeated keys come from the TOML reader, with a position.
  for (const char* text : {"listen = \"a\"\nlisten = \"b\"\n", "listen = \n", "[providers\n"}) {
    // The wording belongs to the TOML library, so only the presence of a position is required. The
    // phrase parse_error returns for accepted text has no position, so this also fails if the text
    // parses.
    std::string e = parse_error(text);
    EXPECT_NE(e.find(" at line "), std::string::npos) << text << " -> " << e;
  }
}

// Covers three layers: absent keys take the defaults, present keys land in their fields unchanged,
// and the accessors trim or clamp when read.
TEST(ConfigReader, ValuesDefaultsAndTrimming) {
  // Relies on Config comparing all its fields; an empty file must mean exactly the built-in
  // defaults.
  EXPECT_EQ(config::parse(""), Config{});
  // In TOML, [providers.acp.env] belongs to the latest [[providers.acp]] entry, so A goes to
  // "gemini" and the second entry starts afresh. The padded URLs and key are there for the
  // trimming accessors.
  Config c = config::parse(R"(
listen = "0.0.0.0:9000"
allowed_hosts = ["Workshop", "panel.example"]
trust_proxy_headers = false
session_days = 0
idle_agent_minutes = 0
default_mode = "ask"
routine_max_mode = "read_only"
default_cwd = "/srv/work"
short_names_model = false
push_gateway_url = ""
ios_invite_url = "  https://apps.example/x  "
auto_update = false
update_url = "  "
update_key = " a2V5 "
computer_tools = false
computer_tools_refuse_extra = ["com.bank.app"]

[providers.claude]
binary = "/opt/claude"

[providers.claude.env]
ANTHROPIC_LOG = "debug"

[[providers.acp]]
id = "gemini"
name = "Gemini"
command = "gemini"
args = ["--acp"]

[providers.acp.env]
A = "1"

[[providers.acp]]
id = "Claude"
command = "/x"
)");
  EXPECT_EQ(c.listen, "0.0.0.0:9000");
  EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"Workshop", "panel.example"}));
  EXPECT_EQ(c.default_mode, AccessMode::Ask);
  EXPECT_EQ(c.routine_max_mode, AccessMode::ReadOnly);
  EXPECT_EQ(c.default_cwd, "/srv/work");
  EXPECT_EQ(c.session_lifetime(), std::chrono::seconds(86400));  // 0 counts as 1
  // The idle time has the same floor in its own unit: 0 minutes becomes one minute.
  EXPECT_EQ(c.idle_stop_after(), std::chrono::seconds(60));
  EXPECT_EQ(c.push_gateway(), "");
  // A value of nothing but spaces trims to an empty address; the default address does not come
  // back in its place.
  EXPECT_EQ(c.update_address(), "");
  EXPECT_EQ(c.update_key_text(), "a2V5");
  EXPECT_EQ(c.ios_invite(), "https://apps.example/x");
  EXPECT_EQ(c.providers.claude.binary, "/opt/claude");
  EXPECT_EQ(c.providers.claude.env.at("ANTHROPIC_LOG"), "debug");
  // binary is optional and stays unset when the provider's section is absent.
  EXPECT_FALSE(c.providers.codex.binary);
  // Fatal on purpose, since the lines below index both entries.
  ASSERT_EQ(c.providers.acp.size(), 2u);
  EXPECT_EQ(c.providers.acp[0].name, "Gemini");
  EXPECT_EQ(c.providers.acp[0].args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(c.providers.acp[0].env.at("A"), "1");
  // An invalid id loads; the provider registry ignores it with a warning.
  EXPECT_EQ(c.providers.acp[1].id, "Claude");
  // The first entry's environment must not leak into the second.
  EXPECT_TRUE(c.providers.acp[1].env.empty());
}

// Multiplying a huge minute count by 60 would overflow 64 bits. The largest day count fits as
// seconds, about 3.7e14, but not as nanoseconds, where a signed 64-bit clock ends near 292 years.
// The cap thus has to lie above the 100 years tested here and well below that end.
TEST(ConfigDurations, HugeCountsSaturateInsteadOfWrapping) {
  Config c;
  c.idle_agent_minutes = UINT64_MAX;
  c.session_days = UINT32_MAX;
  EXPECT_GT(c.idle_stop_after(), std::chrono::hours(24 * 365 * 100));
  EXPECT_GT(c.session_lifetime(), std::chrono::hours(24 * 365 * 100));
  // Still usable as a deadline without overflowing nanosecond clocks.
  auto deadline = std::chrono::steady_clock::now() + c.idle_stop_after();
  // If the sum wrapped around, the deadline would lie in the past and this comparison would fail.
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
  // Ordinary values must pass through the clamp untouched: 2 minutes are 120 seconds.
  c.idle_agent_minutes = 2;
  EXPECT_EQ(c.idle_stop_after(), std::chrono::seconds(120));
}

// Pins the exact bytes of a fresh file, so a changed default, comment or key order shows here.
// Unset routine_max_mode, default_cwd and provider binaries are left out, as is
// computer_tools_refuse_extra, while an empty allowed_hosts and the two empty env tables are
// written.
TEST(ConfigWriter, DefaultFileIsGolden) {
  EXPECT_EQ(Config{}.to_file_text(),
            "# tarnwell daemon configuration\n"
            "# Restart the daemon after editing (launchctl kickstart -k gui/$UID/com.tarnwell.daemon).\n"
            "\n"
            "listen = \"127.0.0.1:7878\"\n"
            "allowed_hosts = []\n"
            "trust_proxy_headers = true\n"
            "session_days = 30\n"
            "idle_agent_minutes = 60\n"
            "default_mode = \"auto\"\n"
            "short_names_model = true\n"
            "push_gateway_url = \"https://push.tarnwell.dev\"\n"
            "ios_invite_url = \"\"\n"
            "auto_update = true\n"
            "update_url = \"https://tarnwell.dev/download/latest.json\"\n"
            "update_key = \"\"\n"
            "computer_tools = true\n"
            "\n"
            "[providers.claude.env]\n"
            "\n"
            "[providers.codex.env]\n");
}

namespace {
// A record with values that are awkward to write as TOML: quotes, a tab, a backslash, a newline, a
// non-ASCII letter and a map key with a space. Both callers set idle_agent_minutes to 90 before
// writing it out.
Config full_record() {
  Config c;
  c.listen = "[::1]:0";
  c.allowed_hosts = {"a", "b \"q\""};
  c.default_mode = AccessMode::Full;
  c.routine_max_mode = AccessMode::Ask;
  c.default_cwd = "/tmp/x\ty";
  c.idle_agent_minutes = 9'000'000'000'000'000'000ull;  // beyond i64: cannot be read back
  c.computer_tools_refuse_extra = {"com.a", "com.b"};
  c.providers.claude.binary = "/usr/bin/claude";
  c.providers.claude.env = {{"A B", "x\\y"}, {"PATH", "/bin"}};
  // The braces fill the entry by position: id, name, command, args, env. Reordering those fields
  // would put values in the wrong place.
  c.providers.acp.push_back({"gem", "Gem \u00e9", "gemini", {"--acp", "-v"}, {{"K", "v\n"}}});
  // The sparse counterpart, with no name, arguments or environment, checks that missing optional
  // parts survive the round trip.
  c.providers.acp.push_back({"two", std::nullopt, "/bin/two", {}, {}});
  return c;
}
}  // namespace

// Whole records are compared, so a field the writer forgets fails here once its value differs from
// the default. The second check proves that the keys omitted from a default file read back as
// their defaults.
TEST(ConfigWriter, WrittenTextReadsBackAsTheSameRecord) {
  Config c = full_record();
  c.idle_agent_minutes = 90;
  EXPECT_EQ(config::parse(c.to_file_text()), c);
  EXPECT_EQ(config::parse(Config{}.to_file_text()), Config{});
}

// The round trip above could hide a mistake shared by writer and parser. An independent TOML
// reader checks that the files mean the same to others.
TEST(ConfigWriter, PythonTomllibReadsTheWrittenFiles) {
  // A non-zero status covers both a missing interpreter and one without the module; either skips
  // the test instead of failing it.
  if (std::system("python3 -c 'import tomllib' 2>/dev/null") != 0) GTEST_SKIP() << "python3 with tomllib missing";
  tw::TempDir tmp;
  Config c = full_record();
  c.idle_agent_minutes = 90;
  Config::write_config(tmp / "default.toml", Config{}.to_file_text());
  Config::write_config(tmp / "full.toml", c.to_file_text());
  // Escapes pass through two languages: the doubled backslash before n here reaches Python as a
  // newline escape, and four backslashes end up as one in the compared value. Comparing the whole
  // providers table of the default file also proves that no binary or acp key was written.
  std::string script = "import tomllib,sys,json\n"
                       "d=tomllib.load(open(sys.argv[1],'rb'))\n"
                       "f=tomllib.load(open(sys.argv[2],'rb'))\n"
                       "assert d['listen']=='127.0.0.1:7878' and d['session_days']==30 and d['providers']=={'claude':{'env':{}},'codex':{'env':{}}}, d\n"
                       "assert f['providers']['acp'][0]['env']=={'K':'v\\n'} and f['providers']['claude']['env']['A B']=='x\\\\y', f\n"
                       "assert f['allowed_hosts']==['a','b \"q\"'] and f['default_cwd']=='/tmp/x\\ty', f\n";
  tw::write_file_atomic(tmp / "check.py", script);
  std::string cmd = "python3 " + (tmp / "check.py").string() + " " + (tmp / "default.toml").string() + " " +
                    (tmp / "full.toml").string();
  // A failed assert ends Python with a non-zero status, so zero means that both files loaded and
  // matched.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Writing goes through a temporary file that replaces the target. Counting the directory's entries
// shows whether that file was left behind after success or failure.
TEST(ConfigFile, AtomicOwnerOnlyWriteLeavesNothingBehind) {
  tw::TempDir tmp;
  fs::path path = tmp / "config.toml";
  // The old file starts out readable by others, so the mode check below proves that the
  // replacement does not inherit its permissions.
  tw::write_file_atomic(path, "old", 0644);
  Config::write_config(path, "listen = \"x\"\n");
  EXPECT_EQ(tw::read_file(path), "listen = \"x\"\n");
  EXPECT_EQ(tw::file_mode(path), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // A target that cannot be replaced: its temporary file is removed again.
  fs::create_directory(tmp / "dir.toml");
  // The content keeps the directory from being empty, so it cannot be replaced by a file and the
  // write has to fail at its last step.
  tw::write_file_atomic(tmp / "dir.toml" / "x", "x");
  try {
    Config::write_config(tmp / "dir.toml", "x");
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + (tmp / "dir.toml").string());
  }
  // Just config.toml and dir.toml may remain; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

// A missing file gives the defaults and stays missing, in contrast to load_for_daemon, which
// creates it.
TEST(ConfigFile, PlainLoadReadsAndNeverWrites) {
  tw::TempDir tmp;
  EXPECT_EQ(Config::load(tmp / "config.toml"), Config{});
  EXPECT_FALSE(fs::exists(tmp / "config.toml"));

  tw::write_file_atomic(tmp / "bad.toml", "foo = 1\n");
  try {
    Config::load(tmp / "bad.toml");
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "invalid " + (tmp / "bad.toml").string());
    // The message names the file and the cause carries the parser's reason, so a caller that
    // prints only the message loses the detail.
    ASSERT_EQ(e.causes().size(), 1u);
    // Twenty characters reach just past the comma, which keeps the long key list out of this
    // comparison.
    EXPECT_EQ(e.causes()[0].substr(0, 20), "unknown field `foo`,");
  }
  // Both paths exist but give no usable text: one is a directory, the other holds a Latin-1 byte
  // that is not valid UTF-8. Bad encoding counts as "cannot read" and not as "invalid", the
  // message for files that fail to parse.
  for (const char* name : {"folder.toml", "latin1.toml"}) {
    if (std::string(name) == "folder.toml")
      fs::create_directory(tmp / name);
    else
      tw::write_file_atomic(tmp / name, "default_cwd = \"caf\xE9\"\n");
    try {
      Config::load(tmp / name);
      ADD_FAILURE() << name;
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), "cannot read " + (tmp / name).string()) << name;
    }
  }
}

// ---------------------------------------------------------------- migration

namespace {
// A private directory and database for one case. Members are initialised in declaration order and
// path is built from tmp, so tmp must stay above it.
struct MigrationFixture {
  tw::TempDir tmp;
  tarnwell::store::Store store = tarnwell::store::Store::open(":memory:");
  fs::path path = tmp / "config.toml";

  // One agent row is enough to make the store look like an existing install.
  void add_agent() {
    store.with([](tarnwell::store::sql::Connection& c) {
      c.exec("INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at) "
             "VALUES('a1', 'claude', 't', '/tmp', 'auto', 'idle', 1, 1)");
    });
  }
  // A paired device without any agent also counts as an existing install; the "device only" case
  // depends on this.
  void add_device() {
    store.with([](tarnwell::store::sql::Connection& c) {
      c.exec("INSERT INTO devices(id, name, platform, paired_at) VALUES('d1', 'phone', 'ios', 1)");
    });
  }
  // Keeps a missing file (no value) apart from an empty one (an empty string), because the
  // migration treats them differently.
  std::optional<std::string> file() const { return fs::exists(path) ? std::optional(tw::read_file(path)) : std::nullopt; }
  // Has no value until load_for_daemon, or the test itself, has stored the marker.
  std::optional<std::string> migrated() const { return store.setting(config::kMigratedSetting); }
};
}  // namespace

// The mode becomes full only if the store has an agent or device, the marker is absent and the
// file does not set default_mode. A key in the file wins, and every other case gets auto. An
// existing file gains the key as its first line, leaving the rest as it was; at the top it cannot
// fall into a table, as a TOML key after a section header would.
TEST(ConfigMigration, Cases) {
  const std::string defaults_auto = Config{}.to_file_text();
  Config full;
  full.default_mode = AccessMode::Full;
  const std::string defaults_full = full.to_file_text();

  struct Case {
    const char* name;
    // No value means that the file does not exist before the load.
    std::optional<std::string> file;  // before
    bool agent, device, already_migrated;
    AccessMode want_mode;
    std::optional<std::string> want_file;  // after
  } cases[] = {
      {"new install, no file", std::nullopt, false, false, false, AccessMode::Auto, defaults_auto},
      {"existing install, no file", std::nullopt, true, false, false, AccessMode::Full, defaults_full},
      {"already migrated, no file", std::nullopt, true, true, true, AccessMode::Auto, defaults_auto},
      {"existing install, empty file", "", true, false, false, AccessMode::Full, "default_mode = \"full\"\n"},
      {"device only, file without the key", "# mine\nlisten = \"127.0.0.1:1\"\n", false, true, false,
       AccessMode::Full, "default_mode = \"full\"\n# mine\nlisten = \"127.0.0.1:1\"\n"},
      {"new install, file without the key", "# mine\n", false, false, false, AccessMode::Auto, "# mine\n"},
      {"existing install, key present", "default_mode = \"ask\"\n", true, true, false, AccessMode::Ask,
       "default_mode = \"ask\"\n"},
      {"already migrated, file without the key", "# mine\n", true, false, true, AccessMode::Auto, "# mine\n"},
  };
  // A fresh fixture for each row keeps the marker and rows of one case out of the next.
  for (const auto& c : cases) {
    MigrationFixture f;
    if (c.file) tw::write_file_atomic(f.path, *c.file);
    if (c.agent) f.add_agent();
    if (c.device) f.add_device();
    if (c.already_migrated) f.store.set_setting(config::kMigratedSetting, "true");
    Config got = Config::load_for_daemon(f.path, f.store);
    EXPECT_EQ(got.default_mode, c.want_mode) << c.name;
    EXPECT_EQ(f.file(), c.want_file) << c.name;
    // The marker is set even where nothing changed. Without it, a new install that later gains an
    // agent would look like an old one and be switched to full.
    EXPECT_EQ(f.migrated(), "true") << c.name;
    EXPECT_EQ(tw::file_mode(f.path), c.file ? 0600u : 0600u) << c.name;
    // Loading again changes nothing.
    Config again = Config::load_for_daemon(f.path, f.store);
    EXPECT_EQ(again, got) << c.name;
    // Adding the line twice would leave a repeated default_mode, which the parser refuses, so the
    // second load must leave the file alone.
    EXPECT_EQ(f.file(), c.want_file) << c.name;
  }
}

// The marker must not be stored before the file has parsed. Otherwise an existing install would
// miss its switch to full once the file was corrected.
TEST(ConfigMigration, AnInvalidFileFailsAndMarksNothing) {
  MigrationFixture f;
  f.add_agent();
  tw::write_file_atomic(f.path, "session_days = -1\n");
  EXPECT_THROW(Config::load_for_daemon(f.path, f.store), tw::Error);
  EXPECT_EQ(f.migrated(), std::nullopt);
  EXPECT_EQ(f.file(), "session_days = -1\n");
}

// ---------------------------------------------------------------- host check

TEST(HostCheck, StripPortTable) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"localhost:7878", "localhost"}, {"127.0.0.1:", "127.0.0.1"}, {"[::1]:7878", "[::1]"},
      {"[::1]", "[::1]"},              {"workshop:abc", "workshop:abc"}, {"::1", ":"},
      {"[::1", "[:"},                  {"", ""},                       {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::strip_port(c.in), c.want) << c.in;
}

// The port is stripped before comparing. Built-in loopback names match in exact case, so
// "LOCALHOST" is refused, while configured names ignore case and "WORKSHOP" matches "Workshop".
// Names must match whole: "workshop.lan" fails, and so does "workshop:web", whose suffix is no
// port.
TEST(HostCheck, AllowedTable) {
  Config none;
  Config listed;
  listed.allowed_hosts = {"Workshop"};
  Config empty_entry;
  // An empty entry admits an empty host, including ":80", which is empty once its port is gone.
  // Without such an entry an empty host is refused.
  empty_entry.allowed_hosts = {""};
  struct Case {
    // Points at one of the three records above, which rows share and which must outlive the table.
    const Config* config;
    std::string_view host;
    bool want;
  } cases[] = {
      {&none, "localhost:7878", true},  {&none, "127.0.0.1", true},      {&none, "[::1]:1", true},
      {&none, "LOCALHOST", false},      {&none, "evil.example", false},  {&none, "", false},
      {&listed, "workshop:443", true},  {&listed, "WORKSHOP", true},     {&listed, "workshop:web", false},
      {&listed, "workshop.lan", false}, {&empty_entry, "", true},        {&empty_entry, ":80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config->host_allowed(c.host), c.want) << c.host;
}

}  // namespace TW_UNIT_ID
