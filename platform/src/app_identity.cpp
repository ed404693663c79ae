// Application identities: the executable, or for an interpreter the
// interpreter and what it runs, read from the command line the way the
// interpreter itself reads it (options first, then the program).
#include "platform/src/app_identity.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tw::platform {

namespace {

// Longest identity in bytes that app_identity builds for an interpreter, with the space between
// the two parts counted; a part that does not fit is replaced by its hash.
constexpr std::size_t kIdentityMax = 256;
// Linux appends this to the target of /proc/PID/exe once the file has been unlinked, for example
// when an upgrade replaces a running interpreter.
constexpr std::string_view kDeleted = " (deleted)";

// How an option of an interpreter's command line is read.
enum class Opt {
  Value,        // takes a value (attached or the next argument); ignored
  Rest,         // takes the rest of its cluster as value, never the next argument
  Code,         // its value is program text
  Entry,        // its value names what runs (a module, a main class)
  EntryPath,    // its value is the file that runs (a jar)
  OperandCode,  // the first operand is program text (sh -c)
};

// Matched by its exact name, dashes included. An option that is not listed counts as a plain flag,
// so one that takes a separate value must be listed, or that value would be read as the program.
struct Option {
  std::string_view name;
  Opt kind;
};

// How one interpreter family reads its command line.
struct Syntax {
  // Handed out by interpreter_family; what_runs also compares it with "sh" to accept options that
  // start with "+".
  std::string_view family;
  // Compared with the result of base_name, so entries are lower case. Digits stay only where they
  // are not at the end: "wine64" is looked up as "wine", "wine64-preloader" unchanged.
  std::span<const std::string_view> names;  // executable names, version suffix removed
  bool clusters = false;                     // short options combine ("-Bc")
  std::span<const Option> options;           // every option that is not a plain flag
  bool operand_is_path = true;               // the first operand is a file (not a class name)
  // When set, what_runs returns before it looks at `options`, `clusters` or `subcommands`.
  bool from_argv0 = false;                   // what runs is argv[0] (Wine, busybox applets)
  std::span<const std::string_view> subcommands;  // skipped first operands ("deno run")
};

constexpr std::string_view kPythonNames[] = {"python", "pypy"};
constexpr Option kPythonOptions[] = {{"-c", Opt::Code}, {"-m", Opt::Entry}, {"-W", Opt::Value},
                                     {"-X", Opt::Value}, {"--check-hash-based-pycs", Opt::Value}};
constexpr std::string_view kShellNames[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "yash", "posh", "ash"};
// "-c" is OperandCode because a shell takes the text from its first operand, not from the argument
// next to the option: in "sh -c -e 'ls'" the text is "ls".
constexpr Option kShellOptions[] = {{"-c", Opt::OperandCode}, {"-o", Opt::Value}, {"-O", Opt::Value},
                                    {"+o", Opt::Value}, {"+O", Opt::Value}, {"--rcfile", Opt::Value},
                                    {"--init-file", Opt::Value}};
constexpr std::string_view kFishNames[] = {"fish", "tcsh", "csh"};
constexpr Option kFishOptions[] = {{"-c", Opt::Code}, {"--command", Opt::Code}, {"-C", Opt::Value},
                                   {"--init-command", Opt::Value}};
constexpr std::string_view kPerlNames[] = {"perl"};
// Rest keeps the letters of an attached value from being read as options: without it the "e" in
// "-Mfeature=say" would count as "-e" with the program text "ature=say".
constexpr Option kPerlOptions[] = {{"-e", Opt::Code}, {"-E", Opt::Code}, {"-I", Opt::Value}, {"-M", Opt::Rest},
                                   {"-m", Opt::Rest},  {"-x", Opt::Rest},  {"-i", Opt::Rest},  {"-C", Opt::Rest},
                                   {"-d", Opt::Rest},  {"-D", Opt::Rest},  {"-F", Opt::Rest}};
constexpr std::string_view kRubyNames[] = {"ruby"};
constexpr Option kRubyOptions[] = {{"-e", Opt::Code}, {"-I", Opt::Value}, {"-r", Opt::Value}, {"-C", Opt::Value},
                                   {"-E", Opt::Value}, {"-F", Opt::Rest},  {"-x", Opt::Rest},  {"-K", Opt::Rest},
                                   {"-W", Opt::Rest},  {"-T", Opt::Rest}};
constexpr std::string_view kNodeNames[] = {"node", "nodejs", "electron"};
constexpr Option kNodeOptions[] = {{"-e", Opt::Code},       {"--eval", Opt::Code},     {"-p", Opt::Code},
                                   {"--print", Opt::Code},  {"-r", Opt::Value},        {"--require", Opt::Value},
                                   {"--loader", Opt::Value}, {"--experimental-loader", Opt::Value},
                                   {"--import", Opt::Value}, {"-C", Opt::Value},       {"--conditions", Opt::Value},
                                   {"--title", Opt::Value}};
constexpr std::string_view kDenoNames[] = {"deno", "bun"};
constexpr std::string_view kDenoSubcommands[] = {"run"};
constexpr Option kDenoOptions[] = {{"--eval", Opt::Code}, {"-e", Opt::Code}};
constexpr std::string_view kGjsNames[] = {"gjs", "gjs-console", "cjs", "cjs-console", "seed"};
constexpr Option kGjsOptions[] = {{"-c", Opt::Code},
                                  {"--command", Opt::Code},
                                  {"-I", Opt::Value},
                                  {"--include-path", Opt::Value},
                                  {"--coverage-prefix", Opt::Value},
                                  {"--coverage-output", Opt::Value}};
constexpr std::string_view kJavaNames[] = {"java"};
// These are whole words after a single dash, so this family must not set `clusters`: "-jar" would
// be taken apart into "-j", "-a" and "-r".
constexpr Option kJavaOptions[] = {{"-jar", Opt::EntryPath},
                                   {"-m", Opt::Entry},
                                   {"--module", Opt::Entry},
                                   {"-cp", Opt::Value},
                                   {"-classpath", Opt::Value},
                                   {"--class-path", Opt::Value},
                                   {"-p", Opt::Value},
                                   {"--module-path", Opt::Value},
                                   {"--upgrade-module-path", Opt::Value},
                                   {"--add-modules", Opt::Value},
                                   {"--limit-modules", Opt::Value},
                                   {"--add-exports", Opt::Value},
                                   {"--add-opens", Opt::Value},
                                   {"--add-reads", Opt::Value},
                                   {"--patch-module", Opt::Value},
                                   {"--source", Opt::Value}};
constexpr std::string_view kLuaNames[] = {"lua", "luajit"};
constexpr Option kLuaOptions[] = {{"-e", Opt::Code}, {"-l", Opt::Value}};
constexpr std::string_view kPhpNames[] = {"php"};
constexpr Option kPhpOptions[] = {{"-r", Opt::Code}, {"-f", Opt::EntryPath}, {"-c", Opt::Value},
                                  {"-d", Opt::Value}, {"-z", Opt::Value}};
constexpr std::string_view kTclNames[] = {"tclsh", "wish"};
constexpr Option kTclOptions[] = {{"-display", Opt::Value}, {"-geometry", Opt::Value}, {"-name", Opt::Value},
                                  {"-use", Opt::Value},     {"-visual", Opt::Value},   {"-colormap", Opt::Value},
                                  {"-encoding", Opt::Value}};
constexpr std::string_view kOtherNames[] = {"rscript", "julia", "mono", "dotnet", "qml", "qmlscene", "guile"};
constexpr Option kOtherOptions[] = {{"-e", Opt::Code}, {"-c", Opt::Code}, {"-s", Opt::EntryPath}};
constexpr std::string_view kLoaderNames[] = {"ld.so"};
// The loader's first operand is the program it starts, so the identity names the loader and that
// program's path.
constexpr Option kLoaderOptions[] = {{"--library-path", Opt::Value}, {"--preload", Opt::Value},
                                     {"--argv0", Opt::Value},        {"--audit", Opt::Value},
                                     {"--inhibit-rpath", Opt::Value}, {"--glibc-hwcaps-prepend", Opt::Value},
                                     {"--glibc-hwcaps-mask", Opt::Value}};
constexpr std::string_view kArgv0Names[] = {"wine", "wine-preloader", "wine64", "wine64-preloader", "busybox"};

const std::array<Syntax, 15>& syntaxes() {
  // Built once and kept until the program ends, which lets syntax_of and find_option return
  // pointers into it. Rows are positional, in the field order of Syntax, and no executable name
  // stands in two rows, so their order does not matter.
  static const std::array<Syntax, 15> all = {{
      {"python", kPythonNames, true, kPythonOptions},
      {"sh", kShellNames, true, kShellOptions},
      {"fish", kFishNames, false, kFishOptions},
      {"perl", kPerlNames, true, kPerlOptions},
      {"ruby", kRubyNames, true, kRubyOptions},
      {"node", kNodeNames, false, kNodeOptions},
      {"deno", kDenoNames, false, kDenoOptions, true, false, kDenoSubcommands},
      {"gjs", kGjsNames, false, kGjsOptions},
      {"java", kJavaNames, false, kJavaOptions, false},
      {"lua", kLuaNames, true, kLuaOptions},
      {"php", kPhpNames, true, kPhpOptions},
      {"tcl", kTclNames, false, kTclOptions},
      {"other", kOtherNames, false, kOtherOptions},
      {"ld.so", kLoaderNames, false, kLoaderOptions},
      {"argv0", kArgv0Names, false, {}, true, true},
  }};
  return all;
}

std::string_view without_deleted(std::string_view exe) {
  // The result is a view into the caller's text and lives no longer than that.
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  return exe;
}

// The executable's name without its directory and version suffix, lower case:
// "python3.11" is "python", "electron25" "electron", "ld-linux-x86-64.so.2" "ld.so".
std::string base_name(std::string_view exe) {
  // The suffix has to go first: the ")" at the end of "python3.11 (deleted)" would stop the
  // removal of the version below.
  exe = without_deleted(exe);
  if (auto slash = exe.rfind('/'); slash != std::string_view::npos) exe.remove_prefix(slash + 1);
  std::string name(exe);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7f can be as plain char.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Tested before the version is cut, since the loader's names carry an architecture as well and
  // would not shrink to one common name.
  if (name.starts_with("ld-linux") || name.starts_with("ld-musl") || name.starts_with("ld.so")) return "ld.so";
  // Takes digits and dots off the end one by one: "python3.11" loses "1", "1", "." and "3". A name
  // made only of these ends up empty and matches no family.
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.'))
    name.pop_back();
  return name;
}

// Null means the executable is not a known interpreter, and app_identity then uses its path alone.
const Syntax* syntax_of(std::string_view exe) {
  const std::string name = base_name(exe);
  for (const Syntax& s : syntaxes())
    if (std::find(s.names.begin(), s.names.end(), name) != s.names.end()) return &s;
  return nullptr;
}

const Option* find_option(const Syntax& s, std::string_view name) {
  for (const Option& o : s.options)
    if (o.name == name) return &o;
  return nullptr;
}

std::string sha256_text(std::string_view text) {
  namespace crypto = tw_protocol::push::crypto;
  // The prefix marks a hash apart from plain text. The length is the same for every input, 7 + 64
  // = 71 characters, which app_identity relies on when it reserves room.
  return "sha256:" + crypto::hex(crypto::bytes(crypto::sha256(text)));
}

// An absolute, lexically normal path: relative ones against the working folder.
std::string absolute_path(std::string_view path, std::string_view cwd) {
  // Works on the text alone: the file need not exist and symbolic links are not resolved.
  // "../b.py" in "/home/u/a" gives "/home/u/b.py"; with an empty `cwd` a relative path stays
  // relative.
  std::filesystem::path p(path);
  if (p.is_relative() && !cwd.empty()) p = std::filesystem::path(cwd) / p;
  return p.lexically_normal().string();
}

// Printable UTF-8: no C0 or C1 control character, no DEL.
bool printable(std::string_view text) {
  // Checked first because the two-byte test below only means something in valid UTF-8.
  if (!tw::is_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls, U+0080 to U+009F, are encoded as 0xc2 followed by 0x80 to 0x9f: U+0085 is c2 85
    // and is refused, while U+00A0 is c2 a0 and passes.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// What the interpreter runs, read from its arguments; none when the command
// line does not say (standard input, an interactive session).
std::optional<std::string> what_runs(const Syntax& s, const ProcessFacts& f) {
  const auto& argv = f.argv;
  if (s.from_argv0) {
    // Base names are compared so that a different folder or version does not count as another
    // program. Busybox started as "ls" gives "ls" here; started as "busybox ls -l" it falls
    // through to the loop, which finds "ls" too.
    if (!argv.empty() && !argv[0].empty() && base_name(argv[0]) != base_name(f.executable)) return argv[0];
    for (std::size_t i = 1; i < argv.size(); ++i)
      if (!argv[i].starts_with("-")) return argv[i];
    return std::nullopt;
  }
  // Turns an option and its value into the text that names the program. None means the value is to
  // be ignored and the scan goes on; a text ends the scan.
  auto valued = [&](const Option& o, std::string value) -> std::optional<std::string> {
    switch (o.kind) {
      case Opt::Code:
        // Program text can be long and span lines, so only its hash is kept. The option's name
        // stays in front, so code and a module of the same text differ.
        return fmt::format("{} {}", o.name, sha256_text(value));
      case Opt::Entry:
        return fmt::format("{} {}", o.name, value);
      case Opt::EntryPath:
        return fmt::format("{} {}", o.name, absolute_path(value, f.cwd));
      default:
        return std::nullopt;
    }
  };
  // Remembers a shell's "-c" until the first operand turns up, as more options may stand between
  // them.
  bool operand_code = false;
  bool skipped_subcommand = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" is not an option; it falls through to the operand code, which treats it as
    // standard input.
    const bool option = a.size() > 1 && (a[0] == '-' || (s.family == "sh" && a[0] == '+'));
    if (a == "--") {
      if (i + 1 >= argv.size()) return std::nullopt;
      // Steps to the argument after "--" and drops out of the chain, so it is read as an operand
      // even when it starts with a dash.
      i += 1;
    } else if (option && s.clusters && a[1] != '-') {
      // A cluster of short options: the first that takes a value ends it.
      bool take_next = false;
      // For python "-Bc" and "print(1)": "-B" is not listed and is passed over, "-c" is Code with
      // nothing attached, so the next argument is its text and is hashed.
      for (std::size_t k = 1; k < a.size(); ++k) {
        // The name is built with the argument's own first character, so "+o" and "-o" are looked
        // up separately.
        const Option* o = find_option(s, std::string{a[0], a[k]});
        if (!o) continue;
        if (o->kind == Opt::OperandCode) {
          operand_code = true;
          continue;
        }
        // The remaining letters are this option's value, and the next argument is left to be read
        // on its own.
        if (o->kind == Opt::Rest) break;
        std::string value = a.substr(k + 1);
        if (value.empty()) {
          // The option's value is missing, so the command line names no program.
          if (i + 1 >= argv.size()) return std::nullopt;
          value = argv[i + 1];
          take_next = true;
        }
        if (auto w = valued(*o, std::move(value))) return w;
        break;
      }
      // Skips the value taken from the next argument, which would otherwise be read as the first
      // operand.
      if (take_next) ++i;
      continue;
    } else if (option) {
      const auto eq = a.find('=');
      // Only options with two dashes are split at "=": "--import=./a.mjs" becomes "--import" and
      // "./a.mjs", while "-Dx=y" is looked up whole.
      const std::string name = a.starts_with("--") && eq != std::string::npos ? a.substr(0, eq) : a;
      const Option* o = find_option(s, name);
      if (!o || o->kind == Opt::Rest || o->kind == Opt::OperandCode) {
        operand_code = operand_code || (o && o->kind == Opt::OperandCode);
        continue;
      }
      std::string value;
      // The name is shorter than the argument only if a "=" was cut off; otherwise the value is
      // the next argument, and `i` moves past it.
      if (name.size() < a.size()) {
        value = a.substr(eq + 1);
      } else {
        if (i + 1 >= argv.size()) return std::nullopt;
        value = argv[++i];
      }
      if (auto w = valued(*o, std::move(value))) return w;
      continue;
    }
    // The first operand.
    const std::string& operand = argv[i];
    // Has the same form as a "-c" option with Code, so "bash -c 'ls'" and "bash -ec 'ls'" give the
    // same text.
    if (operand_code) return "-c " + sha256_text(operand);
    // Skipped once only: in "deno run run" the second "run" is the file.
    if (!skipped_subcommand && std::find(s.subcommands.begin(), s.subcommands.end(), operand) != s.subcommands.end()) {
      skipped_subcommand = true;
      continue;
    }
    if (operand == "-") return std::nullopt;  // the program comes on standard input
    // The scan ends here, so arguments meant for the program do not change the identity.
    return s.operand_is_path ? absolute_path(operand, f.cwd) : operand;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> interpreter_family(std::string_view executable) {
  // The view points at a string literal in the table, so it outlives `executable`.
  if (const Syntax* s = syntax_of(executable)) return s->family;
  return std::nullopt;
}

std::optional<std::string> app_identity(const ProcessFacts& f) {
  if (f.executable.empty()) return std::nullopt;
  const Syntax* s = syntax_of(f.executable);
  if (!s) return f.executable;
  std::optional<std::string> what = what_runs(*s, f);
  // Used only when the command line names no program, as for an interactive session.
  if (!what && f.desktop_file && !f.desktop_file->empty()) what = "desktop " + *f.desktop_file;
  // The last resort holds for this one process. The start time is included because the system
  // reuses process ids.
  if (!what) what = fmt::format("process {} started {}", f.pid, f.start_time);
  const std::string exe(without_deleted(f.executable));
  // Makes sure a hash fits behind the path: 256 - 1 - 71 leaves 184 bytes for `exe`. A longer or
  // unprintable path is hashed together with what it runs.
  if (!printable(exe) || exe.size() + 1 + sha256_text("").size() > kIdentityMax) return sha256_text(exe + " " + *what);
  // `exe` is at most 184 bytes by now, so hashing `what` alone always brings the result within the
  // limit.
  if (!printable(*what) || exe.size() + 1 + what->size() > kIdentityMax) what = sha256_text(*what);
  return exe + " " + *what;
}

std::optional<ProcessFacts> process_facts(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  namespace fs = std::filesystem;
  const std::string dir = fmt::format("/proc/{}", pid);
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir + "/exe", ec);
  // Without the executable there is nothing to identify; the link cannot be read when the process
  // is gone, belongs to someone out of reach or is a kernel thread.
  if (ec || exe.empty()) return std::nullopt;
  ProcessFacts f;
  f.pid = pid;
  f.executable = exe.string();
  const fs::path cwd = fs::read_symlink(dir + "/cwd", ec);
  // A failure here is tolerated: `cwd` stays empty and relative program paths are kept as they
  // are.
  if (!ec) f.cwd = cwd.string();
  // Reads until the end instead of asking for the size, which /proc reports as 0. It stops at
  // about 1 MiB, and a file that cannot be opened gives an empty text.
  auto read_all = [](const std::string& path) {
    std::string out;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
      std::fclose(file);
    }
    return out;
  };
  auto split = [](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
      // The last part may lack its NUL; find then returns npos and the end of the text is used.
      // Empty arguments inside are kept, so positions in argv stay right.
      const std::size_t end = std::min(text.find('\0', at), text.size());
      parts.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    return parts;
  };
  f.argv = split(read_all(dir + "/cmdline"));
  std::optional<std::string> desktop, desktop_pid;
  for (const std::string& e : split(read_all(dir + "/environ"))) {
    // 26 and 30 are the lengths of the two prefixes. The "=" keeps this test from matching the
    // _PID variable.
    if (e.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) desktop = e.substr(26);
    if (e.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID=")) desktop_pid = e.substr(30);
  }
  // The launcher sets both for the process it starts; its children inherit them.
  if (desktop && desktop_pid == std::to_string(pid)) f.desktop_file = desktop;
  const std::string stat = read_all(dir + "/stat");
  // The command name stands in parentheses and may itself contain spaces and ")", so the last ")"
  // is the one that closes it.
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    // Fields after the command name start with the third (state); the start time is the 22nd.
    unsigned long long start = 0;
    int field = 3;
    // Skips the ")" and the space after it, landing on the third field; each round of the loop
    // then moves one space further, 19 rounds to the 22nd.
    std::size_t at = close + 2;
    while (at < stat.size() && field < 22) {
      at = stat.find(' ', at);
      if (at == std::string::npos) break;
      ++at;
      ++field;
    }
    // If the line is cut short or the number does not parse, `start_time` keeps its initial value
    // and the other facts are still returned.
    if (field == 22 && at < stat.size() && std::sscanf(stat.c_str() + at, "%llu", &start) == 1) f.start_time = start;
  }
  return f;
}

std::optional<std::string> app_identity(int32_t pid) {
  const auto facts = process_facts(pid);
  if (!facts) return std::nullopt;
  return app_identity(*facts);
}

}  // namespace tw::platform
