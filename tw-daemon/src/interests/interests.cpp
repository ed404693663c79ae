// The interest profile: its word tables, the readers of one session and the tally.
#include "tw-daemon/src/interests/interests.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tw-agent/src/transcript.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text_case.hpp"

namespace tarnwell::interests {
namespace {

namespace fs = std::filesystem;
namespace tl = tw_protocol::timeline;
using Words = std::vector<std::string_view>;

// Applies both to the store's agents and to the transcripts in `build`. The value does not fit a
// signed 32-bit integer, so keep the arithmetic on it in int64_t.
constexpr int64_t kWindowMs = 2'592'000'000;  // 30 days
// The most user messages and tool calls taken from one stored agent. Transcripts are not cut this
// way; their items are all scored.
constexpr uint32_t kItemLimit = 600;
constexpr std::size_t kListed = 30;
// How many transcripts one build tries to read, out of the `kListed` ones it asks for. A read that
// fails counts too, which bounds the blocking file work.
constexpr int kReadBudget = 15;

struct Row {
  std::string_view category;
  Words words;
};

// Matched against text lowered by `turkish_lower`, so a word added here must be in lower case. Row
// order is the order in which `text_interests` returns categories. The views point at string
// literals, so the categories handed out stay valid as map keys after the call.
const std::vector<Row>& keyword_table() {
  static const std::vector<Row> rows = {
      {"developer", {"test", "bug", "hata ayıkla", "refactor", "deploy", "build", "derle", "compile", "endpoint",
                     "commit", "merge", "pull request", "fonksiyon", "function", "kod", "code", "migration", "lint",
                     "crash", "api", "frontend", "backend", "repo"}},
      {"designer", {"tasarım", "design", "logo", "renk", "color", "palet", "palette", "figma", "ikon", "icon",
                    "görsel", "illüstrasyon", "illustration", "mockup", "tipografi", "typography", "font", "banner",
                    "afiş", "poster"}},
      {"writer", {"yazı", "makale yaz", "article", "blog", "metin", "çevir", "translate", "taslak", "draft",
                  "paragraf", "hikaye", "story", "senaryo", "script", "copywriting", "linkedin", "kitap", "book",
                  "redaksiyon", "proofread"}},
      {"research", {"araştır", "research", "özetle", "summarize", "summary", "kaynak", "source", "paper", "tez",
                    "thesis", "ödev", "homework", "ders", "lecture", "literatür", "literature", "kaynakça",
                    "citation", "sınav", "exam"}},
      {"business", {"rapor", "report", "teklif", "proposal", "fatura", "invoice", "müşteri", "customer", "client",
                    "toplantı", "meeting", "sözleşme", "contract", "sunum", "presentation", "bütçe", "budget",
                    "satış", "sales"}},
      {"data", {"veri", "data", "tablo", "table", "excel", "csv", "grafik", "chart", "analiz", "analysis",
                "istatistik", "statistic", "dashboard", "sql", "pivot", "regresyon", "regression"}},
  };
  return rows;
}

// Folder names in the order they are tried.
const std::vector<Row>& folder_table() {
  static const std::vector<Row> rows = {
      {"developer", {"code", "dev", "src", "projects", "repos", "github", "git", "workspace", "xcode"}},
      {"designer", {"design", "tasarım", "tasarim", "figma", "assets"}},
      {"data", {"data", "veri", "datasets", "notebooks", "analysis", "analiz"}},
      {"research", {"tez", "thesis", "ödev", "odev", "ders", "okul", "school", "university", "üniversite",
                    "research", "papers"}},
      {"writer", {"writing", "yazı", "yazi", "blog", "kitap", "book", "drafts", "taslaklar"}},
      {"business", {"muhasebe", "accounting", "invoices", "faturalar", "clients", "müşteriler", "business",
                    "şirket"}},
  };
  return rows;
}

struct ExtRow {
  std::string_view category;
  std::string_view kind;
  Words exts;
};
// Extensions are stored in lower case without the dot and may have at most 8 bytes, since
// `path_interest` gives up on longer ones before it looks here. "fountain" and "afdesign" just
// fit.
const std::vector<ExtRow>& extension_table() {
  static const std::vector<ExtRow> rows = {
      {"developer", "code_files", {"c", "h", "m", "rs", "ts", "js", "py", "go", "kt", "cc", "mm", "rb", "cs", "sh",
                                   "ex", "hs", "ml", "tsx", "jsx", "mjs", "kts", "cpp", "hpp", "php", "zsh", "zig",
                                   "vue", "lua", "exs", "erl", "yml", "css", "java", "bash", "dart", "toml", "lock",
                                   "yaml", "html", "scss", "swift", "scala", "proto", "svelte", "gradle", "graphql"}},
      {"designer", "design_files", {"ai", "xd", "fig", "psd", "svg", "png", "jpg", "gif", "tif", "ico", "indd",
                                     "jpeg", "webp", "heic", "tiff", "icns", "sketch", "afphoto", "afdesign"}},
      {"writer", "docs", {"md", "doc", "mdx", "txt", "rtf", "odt", "docx", "epub", "pages", "fountain"}},
      {"research", "papers", {"pdf", "tex", "bib", "ris", "enl", "djvu"}},
      {"data", "data_files", {"csv", "tsv", "xls", "ods", "sav", "dta", "rds", "sql", "xlsx", "ipynb", "sqlite",
                               "duckdb", "numbers", "parquet", "feather"}},
      {"business", "office_files", {"ppt", "key", "odp", "pptx"}},
  };
  return rows;
}

// Programs are compared whole and in lower case, after `command_interest` has removed the folder
// part. "Rscript" therefore has to be listed as "rscript".
const std::vector<Row>& command_table() {
  static const std::vector<Row> rows = {
      {"developer", {"go", "gh", "git", "npm", "npx", "bun", "tsc", "pod", "mvn", "php", "pnpm", "yarn", "deno",
                     "node", "make", "ruby", "cargo", "rustc", "cmake", "swift", "docker", "gradle", "pytest",
                     "bundle", "dotnet", "kubectl", "flutter", "composer", "terraform", "xcodebuild"}},
      {"data", {"r", "xsv", "mlr", "csvkit", "duckdb", "jupyter", "csvlook", "sqlite3", "rscript"}},
      {"writer", {"vale", "pandoc", "aspell", "hunspell"}},
      {"designer", {"sips", "svgo", "cwebp", "magick", "ffmpeg", "convert", "optipng", "pngquant", "inkscape"}},
      {"research", {"bibtex", "pdfinfo", "latexmk", "xelatex", "pdflatex", "pdftotext"}},
      {"business", {"soffice", "libreoffice"}},
  };
  return rows;
}

bool contains(const Words& words, std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); }

// The search resumes behind the inserted text, so a replacement is never replaced again. `from`
// must not be empty: an empty needle matches at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Works on code points rather than bytes, so Turkish letters such as "ş" and "ı" count as letters.
// Numbers include letter-like and other numeric characters, not just decimal digits.
bool alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Whether `word` occurs in `text` at offset 0 or right after a character
// that is neither a letter nor a digit.
bool at_word_start(std::string_view text, std::string_view word) {
  // A hit inside a word does not end the search. In "decode code" the word "code" is found at 2,
  // after a letter, and then at 7, after a space, which gives true. The end of the word is not
  // checked, so "test" also matches "testing" and a Turkish stem matches with its suffixes.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at == 0) return true;
    // The preceding character may take several bytes. Stepping back over the continuation bytes
    // (10xxxxxx) reaches its first byte, so it is decoded whole; judging the single byte before
    // the match would misread "ş".
    std::size_t prev = at - 1;
    while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
    if (!alphanumeric(tw::next_code_point(text, prev))) return true;
  }
  return false;
}

// Converting a double outside the target's range is undefined behaviour, so both ends are handled
// before the cast. Writing the test as `!(n > 0)` also sends NaN to 0.
uint32_t saturate(double n) {
  if (!(n > 0)) return 0;
  if (n >= 4'294'967'295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(n);
}

// Counts stick at the largest value instead of wrapping to a small one.
uint32_t add_sat(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint32_t>::max() : out;
}

// The evidence of one session (one agent or one transcript).
struct Session {
  // Category to the sum of weights and, per evidence kind, the number of file calls. The sums are
  // not capped here; `fold_into` does that once the whole session is known.
  std::map<std::string_view, std::pair<double, std::map<std::string_view, uint32_t>>> paths;
  std::map<std::string_view, double> commands;
  std::map<std::string_view, double> requests;

  // One message can score several categories, each once: "fix the bug in this report" adds 1 to
  // developer and 1 to business. Messages with a `source` are left out, and so are tool calls
  // other than read, edit, write and shell.
  void add(const tl::ItemKind& kind) {
    if (const auto* msg = kind.get_if<tl::ItemKind::UserMessage>()) {
      if (msg->source) return;
      for (auto cat : text_interests(msg->text)) requests[cat] += 1.0;
      return;
    }
    const auto* call = kind.get_if<tl::ToolCall>();
    if (!call) return;
    const auto& d = call->detail;
    // Counts calls, not distinct files: ten reads of one .cpp file add 3.0 to developer and 10 to
    // its "code_files" evidence. A path without a category leaves no trace.
    auto file = [&](const std::string& path, double weight) {
      if (auto hit = path_interest(path)) {
        auto& [sum, kinds] = paths[hit->first];
        sum += weight;
        kinds[hit->second] = add_sat(kinds[hit->second], 1);
      }
    };
    if (const auto* r = d.get_if<tl::ToolDetail::Read>()) file(r->path, 0.3);
    else if (const auto* e = d.get_if<tl::ToolDetail::Edit>()) file(e->path, 1.0);
    else if (const auto* w = d.get_if<tl::ToolDetail::Write>()) file(w->path, 1.0);
    else if (const auto* sh = d.get_if<tl::ToolDetail::Shell>()) {
      if (auto cat = command_interest(sh->command)) commands[*cat] += 1.0;
    }
  }

  // File weights and commands are capped at 20 per category and session, so one long session
  // cannot drown the others. Requests count 3 each without a cap, and a matching folder adds 4.
  // With 30 edits of .cpp files, 5 developer requests and a developer folder, the score grows by
  // 20 + 15 + 4 = 39, while the evidence keeps the uncapped counts 30, 5 and 1.
  void fold_into(Tally& t, std::optional<std::string_view> folder) const {
    for (const auto& [cat, entry] : paths) {
      t.scores[cat] += std::min(entry.first, 20.0);
      for (const auto& [kind, n] : entry.second) t.evidence[{cat, kind}] = add_sat(t.evidence[{cat, kind}], n);
    }
    for (const auto& [cat, n] : commands) {
      t.scores[cat] += std::min(n, 20.0);
      t.evidence[{cat, "commands"}] = add_sat(t.evidence[{cat, "commands"}], saturate(n));
    }
    for (const auto& [cat, n] : requests) {
      t.scores[cat] += 3.0 * n;
      t.evidence[{cat, "requests"}] = add_sat(t.evidence[{cat, "requests"}], saturate(n));
    }
    if (folder) {
      t.scores[*folder] += 4.0;
      t.evidence[{*folder, "folders"}] = add_sat(t.evidence[{*folder, "folders"}], 1);
    }
  }
};

}  // namespace

std::string turkish_lower(std::string_view text) {
  std::string s(text);
  // Both replacements must run before the general lower-casing, which would turn "I" into a dotted
  // "i".
  replace_all(s, "\xC4\xB0", "i");     // İ
  replace_all(s, "I", "\xC4\xB1");     // ı
  return tw::lower_case(s);
}

std::vector<std::string_view> text_interests(std::string_view text) {
  const std::string lower = turkish_lower(text);
  std::vector<std::string_view> out;
  for (const Row& row : keyword_table()) {
    for (std::string_view word : row.words) {
      if (at_word_start(lower, word)) {
        out.push_back(row.category);
        // One keyword is enough, so repeating a topic within a message does not raise its weight.
        break;
      }
    }
  }
  return out;
}

std::optional<std::string_view> folder_interest(std::string_view folder) {
  std::string s = turkish_lower(folder);
  std::replace(s.begin(), s.end(), '\\', '/');
  // The added slash lets the last component match like the others. "C:\Work\Blog" becomes
  // "c:/work/blog/", which contains "/blog/" and gives writer, while a folder "blog-old" does not
  // match.
  s += '/';
  for (const Row& row : folder_table())
    for (std::string_view name : row.words)
      if (s.find("/" + std::string(name) + "/") != std::string::npos) return row.category;
  return std::nullopt;
}

// Three tests run in order: words inside the name, whole names, then the extension. Plain
// lower-casing is used here, because the Turkish rule would turn "INVOICE.PDF" into "ınvoıce.pdf"
// and hide the word. As it stands, that file is business by its name, although its extension alone
// would make it research.
std::optional<std::pair<std::string_view, std::string_view>> path_interest(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string name = tw::lower_case(cut == std::string_view::npos ? path : path.substr(cut + 1));
  static const Words kNameWords = {"fatura", "invoice",  "teklif", "proposal", "sözleşme",
                                   "sozlesme", "contract", "makbuz", "receipt"};
  for (std::string_view w : kNameWords)
    if (name.find(w) != std::string::npos) return std::pair{std::string_view("business"), std::string_view("office_files")};
  // Covers build files that the extension table cannot place, such as "makefile", which has no
  // dot, and "go.mod" or "package.json", whose extensions are not listed.
  static const Words kWholeNames = {"go.mod", "podfile", "makefile", "dockerfile", "cargo.toml", "package.json"};
  if (contains(kWholeNames, name)) return std::pair{std::string_view("developer"), std::string_view("code_files")};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  // Drops names that end in a dot, and long tails that are hardly extensions: ".gitignore" yields
  // "gitignore", 9 bytes, and gets no category.
  if (ext.empty() || ext.size() > 8) return std::nullopt;
  for (const ExtRow& row : extension_table())
    if (contains(row.exts, ext)) return std::pair{row.category, row.kind};
  return std::nullopt;
}

std::optional<std::string_view> command_interest(std::string_view command) {
  const std::string line = tw::lower_case(command);
  // The tokens between runs of white space.
  std::vector<std::string_view> tokens;
  const std::string_view text(line);
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    // `next_code_point` moves `i` past the character, so its start is kept to end the token before
    // the white space, however many bytes that takes.
    const std::size_t at = i;
    const char32_t c = tw::next_code_point(text, i);
    if (tw::is_white_space(c)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));

  std::optional<std::string_view> program;
  // Looks for the first token that can be the program. In "sudo NODE_ENV=production npm install"
  // the first two are passed over and "npm" gives developer. A command made only of such tokens
  // has no category.
  for (std::string_view t : tokens) {
    if (t.find('=') != std::string_view::npos || t == "cd" || t == "&&" || t == "sudo") continue;
    program = t;
    break;
  }
  if (!program) return std::nullopt;
  // A program called by its path counts like one called by name: "/usr/bin/git" becomes "git".
  if (auto slash = program->rfind('/'); slash != std::string_view::npos) program = program->substr(slash + 1);
  static const Words kPython = {"uv", "pip", "pip3", "python", "python3"};
  if (contains(kPython, *program)) {
    // Python tools serve both fields, so the whole line decides: "python3 clean.py sales.csv" is
    // data, "pip install requests" is developer. None of these programs is in the command table.
    for (std::string_view hint : {"pandas", "jupyter", ".csv", ".xlsx", "polars", "matplotlib", "duckdb"})
      if (line.find(hint) != std::string::npos) return "data";
    return "developer";
  }
  for (const Row& row : command_table())
    if (contains(row.words, *program)) return row.category;
  return std::nullopt;
}

std::vector<InterestScore> Tally::profile() const {
  double max = 0.0;
  for (const auto& [cat, s] : scores)
    if (s > max) max = s;
  std::vector<InterestScore> out;
  for (std::string_view cat : kCategories) {
    auto it = scores.find(cat);
    if (it == scores.end() || !(it->second > 0) || !(max > 0)) continue;
    InterestScore score;
    score.id = std::string(cat);
    score.score = static_cast<float>(it->second / max);
    for (const auto& [key, n] : evidence)
      if (key.first == cat) score.evidence.push_back({std::string(key.second), n});
    // Equal counts are ordered by kind name, so the same tally gives the same output each time.
    std::stable_sort(score.evidence.begin(), score.evidence.end(), [](const auto& a, const auto& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.kind < b.kind;
    });
    out.push_back(std::move(score));
  }
  // Being stable, the sort leaves equal scores in `kCategories` order, the order in which they
  // were added.
  std::stable_sort(out.begin(), out.end(), [](const InterestScore& a, const InterestScore& b) {
    // Descending by the total order of the values.
    return std::strong_order(a.score.v, b.score.v) > 0;
  });
  return out;
}

// Scores the store's agents first, then transcripts that belong to none of them, folding each
// session into one tally. Store errors end the build, whereas a transcript that cannot be read
// costs only itself.
InterestProfile build(const store::Store& store, const fs::path& home) {
  const int64_t now = tw::now_ms();
  const int64_t cutoff = (now < 0 ? 0 : now) - kWindowMs;
  Tally tally;

  const auto agents = store.list_agents(true);
  for (const auto& agent : agents) {
    if (agent.updated_at < cutoff) continue;
    const auto items = store.items_of_kinds(agent.id, {"user_message", "tool_call"}, kItemLimit);
    Session s;
    for (const auto& item : items) s.add(item.kind);
    tally.sessions = add_sat(tally.sessions, 1);
    s.fold_into(tally, folder_interest(agent.cwd));
  }

  // Takes the references of all listed agents, including those too old to be scored, so that a
  // session run by an agent is not counted again from its transcript.
  std::vector<std::string> counted;
  for (const auto& agent : agents)
    if (agent.session_ref) counted.push_back(*agent.session_ref);
  int budget = kReadBudget;
  for (const auto& meta : tw_agent::transcript::claude_list(home, std::nullopt, kListed)) {
    if (budget == 0) break;
    if (meta.modified_ms < cutoff) continue;
    if (std::find(counted.begin(), counted.end(), meta.id) != counted.end()) continue;
    // Spent before the read, so unreadable files cannot stretch the loop. Entries that are too old
    // or already counted cost nothing.
    --budget;
    std::optional<tw_agent::transcript::Transcript> t;
    try {
      t = tw_agent::transcript::claude_read(home, meta.id);
    } catch (const tw::Error& e) {
      tw::log::debug("tarnwell::interests", "interests: transcript skipped: {}", e.chain());
      // Leaves before the tally is touched, so a skipped transcript adds neither a score nor a
      // session.
      continue;
    }
    Session s;
    for (const auto& [at, kind] : t->items) s.add(kind);
    tally.sessions = add_sat(tally.sessions, 1);
    s.fold_into(tally, folder_interest(meta.cwd));
  }

  InterestProfile p;
  p.interests = tally.profile();
  p.sessions = tally.sessions;
  // The clock is read again after the slow work, so the age of the cached profile counts from its
  // completion.
  p.computed_at = std::max<int64_t>(tw::now_ms(), 0);
  return p;
}

InterestProfile profile(const store::Store& store, const fs::path& home, bool refresh) {
  namespace rpc = tw_protocol::rpc;
  // `refresh` skips only the lookup; the new profile is still stored for later calls.
  if (!refresh) {
    const auto stored = store.setting(rpc::kInterestsSetting);
    // A view into `stored`, which must outlive it. A missing setting is passed on as an empty
    // optional.
    std::optional<std::string_view> text;
    if (stored) text = *stored;
    if (auto fresh = rpc::fresh_stored_profile(text, tw::now_ms())) return *fresh;
  }
  InterestProfile p = build(store, home);
  try {
    store.set_setting(rpc::kInterestsSetting, rpc::write_interest_profile(p));
  } catch (const tw::Error&) {
    // The profile is still good; the next request builds again.
  }
  return p;
}

}  // namespace tarnwell::interests
