/*
 * Writes the wording of notifications in English and Turkish. Functions pick a constant table by
 * language and fill its patterns with counts, times and shortened free text, so the logic is
 * shared and only the tables differ. Patterns are parsed when used, so both tables must agree on
 * the number and order of placeholders. Where a body has a fixed ending, that ending is measured
 * first and the free text gets what remains of about 110 characters. Permission requests are first
 * reduced to a code that does not depend on the language, and the code then selects the sentence.
 */
#include "tw-daemon/src/notify/texts.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tw-daemon/src/away/safe.hpp"
#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::notify {

// Gives the time of day in the computer's local time zone from milliseconds since the epoch. An
// empty string means the time cannot be shown, so callers must expect one.
std::string local_hhmm(std::int64_t ms) {
  // Floor division, so a time before the epoch lands in its own minute.
  std::int64_t secs = ms / 1000;
  // Division truncates towards zero: -1 ms gives 0 s with remainder -1 and is corrected to -1 s,
  // while -1000 ms has no remainder and stays at -1 s.
  if (ms % 1000 < 0) --secs;
  // Where time_t is narrower than 64 bits, the cast below would otherwise change the value.
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max()) return {};
  const auto t = static_cast<time_t>(secs);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return {};
  // Dates past the years the stored records' calendar spans have no time.
  const std::int64_t year = std::int64_t(local.tm_year) + 1900;
  if (year < -262'143 || year > 262'142) return {};
  char buf[8];
  // "HH:MM" is five characters, and strftime returns that count without the terminating null;
  // another result means the text was not written as expected.
  if (::strftime(buf, sizeof buf, "%H:%M", &local) != 5) return {};
  return buf;
}

}  // namespace tarnwell::notify

namespace tarnwell::notify::texts {

namespace tl = tw_protocol::timeline;

namespace {

// A noun with its count in front: English singular exactly for 1; Turkish
// tables give the same word twice.
struct Noun {
  std::string_view one;
  std::string_view many;
};

// The code is the same in every language and goes into PermissionHuman::kind; the sentence is what
// the reader sees.
struct PermissionRow {
  std::string_view code;
  std::string_view sentence;
};

// Every text of one language. A "{}" is filled in order with the values the
// function names; a Noun field is written as "{count} {noun}".
struct Strings {
  // Permission requests.
  std::string_view permission_title;
  std::string_view plan_subtitle;
  std::string_view question_subtitle;
  std::string_view shell_lead;
  std::string_view shell_purpose_lead;  // "{} istiyor:"; empty when the language has none
  std::string_view edit;
  std::string_view write;
  std::string_view fetch;
  std::string_view use_tool;
  std::string_view question_or;     // "{} {or} {}."
  std::string_view question_three;  // "{}, {}, or {}."
  Noun step;
  // Both tables must list the codes in the same order: permission_sentence finds a sentence's
  // index in the Turkish table and uses it in the other.
  std::array<PermissionRow, 7> kinds;
  std::string_view install_effect;
  std::string_view computer_view;
  std::string_view computer_control;
  std::string_view trusted_prefix;
  // Turns.
  std::string_view done;
  std::string_view turn_finished;
  std::string_view files_changed;  // " {} changed."
  std::string_view turn_failed;
  std::string_view reply_to_restart;
  std::string_view rate_limited;
  std::string_view resumes_at;
  // Routines.
  std::string_view routine_finished;
  std::string_view canceled;
  // Has no full stop, unlike `canceled`, because routine_failure adds the time limit in brackets
  // and then the stop.
  std::string_view timed_out;
  std::string_view routine_failed;
  std::string_view next_attempt;
  std::string_view skipped_many;
  std::string_view skipped_one;
  // Host and devices.
  Noun agent_running;
  std::string_view online;
  // The English words carry the verb so that it agrees with the number: 1 gives "1 agent was" and
  // 3 gives "3 agents were", and the pattern continues from there.
  Noun agent_working;
  std::string_view offline;
  // Used by live_summary, while duration() uses `seconds` and `minutes` further down; in English
  // the two differ by the space, "45 s" against "45s".
  std::string_view seconds_spaced;
  std::string_view minutes_spaced;
  Noun file;
  // Daily digest.
  Noun turn;
  Noun error;
  Noun token;
  std::string_view digest;  // turns, errors, files, token number, token word, cost
  Noun agent;
  Noun routine;
  std::string_view digest_subtitle;
  // Notices.
  std::string_view more_items;
  std::string_view new_version;
  std::string_view disk;
  char decimal_point;
  // Away mode.
  std::string_view and_word;
  std::string_view finished;
  std::string_view plan_waiting;
  Noun task;
  Noun task_waiting;
  std::string_view summary;
  // Durations.
  std::string_view seconds;
  std::string_view minutes;
  std::string_view hours_minutes;
  std::string_view hours;
};

// Designated initializers must follow the order of the struct. A field left out compiles and
// becomes an empty text, so a new field has to be added to both tables by hand.
constexpr Strings kEnglish{
    .permission_title = "Permission requested",
    .plan_subtitle = "Waiting for plan approval",
    .question_subtitle = "Waiting for a choice",
    .shell_lead = "Wants to run:",
    .shell_purpose_lead = "",
    .edit = "Wants to edit {}.",
    .write = "Wants to create {}.",
    .fetch = "Wants to open {}.",
    .use_tool = "Wants to use {}.",
    .question_or = "{} or {}.",
    .question_three = "{}, {}, or {}.",
    .step = {"step", "steps"},
    .kinds = {{
        {kDeleteFiles, "Wants to delete files"},
        {kOutsideProject, "Wants to change a file outside the project"},
        {kNetwork, "Wants to connect to the internet"},
        {kPushChanges, "Wants to push changes"},
        {kInstallPackage, "Wants to install a package"},
        {kRunTests, "Wants to run tests"},
        {kRunCommand, "Wants to run a command"},
    }},
    .install_effect = "Downloads the package and updates the project configuration file.",
    .computer_view = "Wants to view {}",
    .computer_control = "Wants to control {}",
    .trusted_prefix = "Trusted command ran without asking: ",
    .done = "Done",
    .turn_finished = "Turn finished",
    .files_changed = " {} changed.",
    .turn_failed = "Turn failed",
    .reply_to_restart = "Reply to restart.",
    .rate_limited = "reached its usage limit.",
    .resumes_at = " Resumes at {}.",
    .routine_finished = "Routine finished.",
    .canceled = "Canceled.",
    .timed_out = "Timed out",
    .routine_failed = "Routine failed",
    .next_attempt = "Next attempt at",
    .skipped_many = "Skipped {} runs because the previous run was still active. Latest: {}.",
    .skipped_one = "Skipped the {} run because the previous run was still active.",
    .agent_running = {"agent is", "agents are"},
    .online = "{} running.",
    .agent_working = {"agent was", "agents were"},
    .offline = "{} working when it went offline.",
    .seconds_spaced = "{} s",
    .minutes_spaced = "{} min",
    .file = {"file", "files"},
    .turn = {"turn", "turns"},
    .error = {"error", "errors"},
    .token = {"token", "tokens"},
    .digest = "{} finished, {}. {} changed. {} {} \xC2\xB7 ${}",
    .agent = {"agent", "agents"},
    .routine = {"routine", "routines"},
    .digest_subtitle = "{} \xC2\xB7 {}",
    .more_items = "{} more",
    .new_version = "The new version is running.",
    .disk = "{}% full, {} free.",
    .decimal_point = '.',
    .and_word = " and ",
    .finished = "finished.",
    .plan_waiting = "is waiting for plan approval.",
    .task = {"task", "tasks"},
    .task_waiting = {"task is", "tasks are"},
    .summary = "{} finished, {} waiting for your decision, {} stopped.",
    .seconds = "{}s",
    .minutes = "{}m",
    .hours_minutes = "{}h {}m",
    .hours = "{}h",
};

// These sentences also serve as a lookup list: permission_sentence recognises a sentence that came
// without a code by its exact Turkish wording. Rewording one here means that the old wording is no
// longer recognised.
constexpr Strings kTurkish{
    .permission_title = "İzin istiyor",
    .plan_subtitle = "Plan onayı bekliyor",
    .question_subtitle = "Seçim bekliyor",
    .shell_lead = "Şu komutu çalıştırmak istiyor:",
    .shell_purpose_lead = "{} istiyor:",
    .edit = "{} dosyasını düzenlemek istiyor.",
    .write = "{} dosyasını oluşturmak istiyor.",
    .fetch = "{} adresini açmak istiyor.",
    .use_tool = "{} aracını kullanmak istiyor.",
    .question_or = "{} ya da {}.",
    .question_three = "{}, {} ya da {}.",
    .step = {"adım", "adım"},
    .kinds = {{
        {kDeleteFiles, "Dosya silmek istiyor"},
        {kOutsideProject, "Proje dışında bir dosyayı değiştirmek istiyor"},
        {kNetwork, "İnternete bağlanmak istiyor"},
        {kPushChanges, "Değişiklikleri göndermek istiyor"},
        {kInstallPackage, "Yeni bir paket kurmak istiyor"},
        {kRunTests, "Testleri çalıştırmak istiyor"},
        {kRunCommand, "Bir komut çalıştırmak istiyor"},
    }},
    .install_effect = "İnternetten indirir, proje ayar dosyası güncellenir.",
    .computer_view = "{} penceresini okumak istiyor",
    .computer_control = "{} uygulamasını kontrol etmek istiyor",
    .trusted_prefix = "Güvenilen komut sormadan çalıştırıldı: ",
    .done = "Bitti",
    .turn_finished = "Tur bitti",
    .files_changed = " {} değişti.",
    .turn_failed = "Tur başarısız bitti",
    .reply_to_restart = "Yanıtlarsan yeniden başlar.",
    .rate_limited = "kullanım sınırına ulaştı.",
    .resumes_at = " {}\xE2\x80\x99te kendiliğinden devam eder.",
    .routine_finished = "Rutin başarıyla tamamlandı.",
    .canceled = "İptal edildi.",
    .timed_out = "Zaman aşımına uğradı",
    .routine_failed = "Rutin hatayla bitti",
    .next_attempt = "Sonraki deneme",
    .skipped_many = "Önceki çalışma hâlâ sürdüğü için {} çalışma başlatılmadı (son: {}).",
    .skipped_one = "Önceki çalışma hâlâ sürdüğü için {} çalışması başlatılmadı.",
    .agent_running = {"ajan", "ajan"},
    .online = "{} devam ediyor.",
    .agent_working = {"ajan", "ajan"},
    .offline = "Bağlantı koptuğunda {} çalışıyordu.",
    .seconds_spaced = "{} sn",
    .minutes_spaced = "{} dk",
    .file = {"dosya", "dosya"},
    .turn = {"tur", "tur"},
    .error = {"hata", "hata"},
    .token = {"token", "token"},
    .digest = "{} bitti, {}. {} değişti. {} {} \xC2\xB7 ${}",
    .agent = {"ajan", "ajan"},
    .routine = {"rutin", "rutin"},
    .digest_subtitle = "{} \xC2\xB7 {}",
    .more_items = "{} yenilik daha",
    .new_version = "Yeni sürüm çalışıyor.",
    .disk = "%{} dolu, {} boş alan kaldı.",
    .decimal_point = ',',
    .and_word = " ve ",
    .finished = "bitti.",
    .plan_waiting = "planını onaylamanı bekliyor.",
    .task = {"görev", "görev"},
    .task_waiting = {"görev", "görev"},
    .summary = "{} bitti, {} kararını bekliyor, {} durdu.",
    .seconds = "{} sn",
    .minutes = "{} dk",
    .hours_minutes = "{} sa {} dk",
    .hours = "{} sa",
};

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";

// Any language other than English gets the Turkish table.
const Strings& table(Language lang) { return lang == Language::English ? kEnglish : kTurkish; }

template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  // The pattern is known only at run time, so the compiler cannot check it: a pattern with more
  // placeholders than arguments throws fmt::format_error when used. Braces inside an argument are
  // plain text and are not read as placeholders.
  return fmt::format(fmt::runtime(pattern), args...);
}

// Zero takes the plural, as in "0 files".
std::string counted(std::uint64_t n, Noun noun) { return fmt::format("{} {}", n, n == 1 ? noun.one : noun.many); }

// Counts characters rather than bytes: "ş" is two bytes in UTF-8 but takes one place in the text.
std::size_t chars(std::string_view s) { return tw::char_count(s); }

// The sizes are unsigned, so a plain subtraction would wrap: with 120 taken out of 109 the result
// is 0, not a huge number.
std::size_t budget(std::size_t total, std::size_t taken) { return taken >= total ? 0 : total - taken; }

// A one-decimal number in the language's notation.
std::string one_decimal(const Strings& s, double v) {
  // The format writes a point whatever the language, and the replacement turns 1.5 into "1,5" for
  // Turkish.
  std::string out = fmt::format("{:.1f}", v);
  std::replace(out.begin(), out.end(), '.', s.decimal_point);
  return out;
}

const PermissionRow* row_of(const Strings& s, std::string_view code) {
  for (const auto& row : s.kinds)
    if (row.code == code) return &row;
  return nullptr;
}

// The code must be one from the table, since the row is used without a null check. human() keeps
// to this by replacing the empty answer of shell_kind before it calls here. Only a package
// installation gets an effect as well.
tl::PermissionHuman described(const Strings& s, std::string_view code) {
  tl::PermissionHuman h;
  h.kind = std::string(code);
  h.sentence = std::string(row_of(s, code)->sentence);
  if (code == kInstallPackage) {
    h.effect_kind = std::string(kInstallEffect);
    h.effect = std::string(s.install_effect);
  }
  return h;
}

// Compares whole words at any position, so "rm" is found in "sudo rm x" but not in "farm".
bool any_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> wanted) {
  for (const auto& w : words)
    for (auto x : wanted)
      if (w == x) return true;
  return false;
}

// The order of the tests settles commands that fit several kinds: deleting comes before pushing,
// then installing, then the network, so "git push && rm x" is a deletion. An empty result means
// that none fits, and the caller decides.
std::string_view shell_kind(const std::vector<std::string>& words) {
  if (any_word(words, {"rm", "rmdir", "unlink"})) return kDeleteFiles;
  // Guards the reads of words[0] and words[1], and keeps `i + 1` in range. "git push" may stand
  // anywhere in the command, whereas a package manager must be its first word.
  if (words.size() >= 2) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "git" && words[i + 1] == "push") return kPushChanges;
    const auto& first = words[0];
    const auto& second = words[1];
    if ((first == "npm" || first == "bun" || first == "pnpm" || first == "yarn") &&
        (second == "i" || second == "add" || second == "update" || second == "install" || second == "upgrade"))
      return kInstallPackage;
    if ((first == "pip" || first == "pip3") && second == "install") return kInstallPackage;
  }
  if (any_word(words, {"fetch", "curl", "wget"})) return kNetwork;
  return {};
}

}  // namespace

// ---- Permission requests ----

std::pair<std::string, std::string> permission(Language lang, const std::optional<tl::ToolDetail>& detail,
                                               std::string_view tool_name) {
  const Strings& s = table(lang);
  constexpr std::size_t kPreview = 48;
  std::string body;
  // A request without detail makes each of these pointers null and so ends in the last branch,
  // which names only the tool.
  if (const auto* shell = detail ? detail->get_if<tl::ToolDetail::Shell>() : nullptr) {
    std::string lead(s.shell_lead);
    // The purpose replaces the plain lead only if the language has a pattern for it, the command
    // has a description and turkish_purpose accepts that description. The English pattern is
    // empty, so English keeps the plain lead.
    if (!s.shell_purpose_lead.empty() && shell->description) {
      if (auto purpose = format::turkish_purpose(*shell->description))
        lead = fill(s.shell_purpose_lead, format::clip(*purpose, 52));
    }
    // The limits fit together: a purpose of 52 and the 9 characters of " istiyor:" make 61, so
    // this clip does not cut the ending off. With the space and a preview of 48 the body reaches
    // 110 at most.
    body = format::clip(lead, 61) + " " + format::command_preview(shell->command, kPreview);
  } else if (const auto* edit = detail ? detail->get_if<tl::ToolDetail::Edit>() : nullptr) {
    body = fill(s.edit, format::command_preview(edit->path, kPreview));
  } else if (const auto* write = detail ? detail->get_if<tl::ToolDetail::Write>() : nullptr) {
    body = fill(s.write, format::command_preview(write->path, kPreview));
  } else if (const auto* fetch = detail ? detail->get_if<tl::ToolDetail::Fetch>() : nullptr) {
    body = fill(s.fetch, format::command_preview(fetch->url, kPreview));
  } else {
    body = fill(s.use_tool, format::clip(tool_name, 60));
  }
  return {std::string(s.permission_title), std::move(body)};
}

std::string plan_subtitle(Language lang) { return std::string(table(lang).plan_subtitle); }
std::string question_subtitle(Language lang) { return std::string(table(lang).question_subtitle); }

// The choices are laid out first and the question gets the space left over, so a long question
// cannot push the choices out. With no options, or more than three, the choices are left out and
// the question has the whole space.
std::string question_body(Language lang, std::string_view question, const std::vector<std::string>& options) {
  const Strings& s = table(lang);
  std::vector<std::string> o;
  for (const auto& label : options) o.push_back(format::clip(label, 24));
  std::string choices;
  if (o.size() == 1) choices = o[0] + ".";
  if (o.size() == 2) choices = fill(s.question_or, o[0], o[1]);
  if (o.size() == 3) choices = fill(s.question_three, o[0], o[1], o[2]);
  // 109 is 110 less the joining space. "Yes or No." takes 10 characters, which leaves 99 for the
  // question, and 99 + 1 + 10 makes 110.
  const std::size_t room = choices.empty() ? 110 : budget(109, chars(choices));
  std::string body = format::clip(question, room);
  if (!choices.empty()) body += " " + choices;
  return body;
}

// Shows a plan as its number of steps and the first three of them. Lines that start as a bullet or
// a numbered item count as steps and other lines are passed over; a plan without any such line is
// shown as running text.
std::string plan_body(Language lang, std::string_view plan) {
  const Strings& s = table(lang);
  std::vector<std::string> steps;
  std::string_view rest = plan;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    // The last line has no newline; substr then takes everything left. Trimming makes indented
    // items count as steps too.
    const std::string_view line = tw::trim_unicode(rest.substr(0, nl));
    std::optional<std::string_view> step;
    if (line.starts_with("- ") || line.starts_with("* ")) {
      step = line.substr(2);
    } else {
      std::size_t d = 0;
      while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
      // For "12. Build" d is 2, so line[2] is the point, line[3] the space, and the step starts at
      // 4. The test of d + 1 against the size must come first, as it keeps both reads inside the
      // line.
      if (d > 0 && d + 1 < line.size() && (line[d] == '.' || line[d] == ')') && line[d + 1] == ' ')
        step = line.substr(d + 2);
    }
    if (step) {
      std::string text = format::strip_markdown(*step);
      // An item that is empty once its markup is gone is neither shown nor counted.
      if (!text.empty()) steps.push_back(std::move(text));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (steps.empty()) return format::clip(format::strip_markdown(plan), 110);
  std::string joined;
  for (std::size_t i = 0; i < steps.size() && i < 3; ++i) joined += (i ? ", " : "") + steps[i];
  // The count covers all the steps, not only those shown: five steps give "5 steps: " with the
  // first three and an ellipsis.
  const std::string text = counted(steps.size(), s.step) + ": " + joined +
                           std::string(steps.size() >= 4 ? format::kEllipsis : std::string_view{});
  return format::clip(text, 110);
}

std::string_view permission_sentence(Language lang, const std::optional<std::string>& kind,
                                     std::string_view sentence) {
  // With a code, the sentence is chosen by the code, and an unknown code keeps the given sentence.
  // The result may be a view of the `sentence` argument itself, so the caller must keep that text
  // alive while using it.
  const Strings& s = table(lang);
  if (kind) {
    const auto* row = row_of(s, *kind);
    return row ? row->sentence : sentence;
  }
  // Without a code, the Turkish wording is matched exactly and its index read in the wanted table.
  // A sentence not found there, such as one naming an app, is returned unchanged.
  for (std::size_t i = 0; i < kTurkish.kinds.size(); ++i)
    if (kTurkish.kinds[i].sentence == sentence) return s.kinds[i].sentence;
  return sentence;
}

// Bundles the three judgements human() depends on as functions, so that a caller of the longer
// overload can supply others.
Safety Safety::standard() {
  return Safety{&away::safe::deletes, &away::safe::command, &away::safe::inside};
}

tl::PermissionHuman human(Language lang, const tl::PermissionItem& item, std::string_view folder) {
  // Built once, on the first call, and shared by later ones.
  static const Safety kStandard = Safety::standard();
  return human(lang, item, folder, kStandard);
}

// Works from the most specific to the most general: the two computer tools by name, then deletion,
// then the kind of detail. Whatever remains is described as running a command.
tl::PermissionHuman human(Language lang, const tl::PermissionItem& item, std::string_view folder,
                          const Safety& safety) {
  const Strings& s = table(lang);
  // The app name is free input, so its presence and type are checked before it is read. These two
  // sentences contain that name and therefore carry no code; a request without a usable name is
  // described like any other tool.
  if (item.input.is_object()) {
    const auto app = item.input.find("app");
    if (app != item.input.end() && app->is_string()) {
      const auto& name = app->get_ref<const std::string&>();
      tl::PermissionHuman h;
      if (item.tool_name == "computer_view") {
        h.sentence = fill(s.computer_view, name);
        return h;
      }
      if (item.tool_name == "computer_control") {
        h.sentence = fill(s.computer_control, name);
        return h;
      }
    }
  }
  const std::string project(folder);
  // Asked before the detail is looked at, so a deletion is named as one whichever tool would do
  // it.
  if (safety.deletes(item)) return described(s, kDeleteFiles);

  std::string_view code = kRunCommand;
  const tl::ToolDetail* d = item.detail ? &*item.detail : nullptr;
  if (const auto* shell = d ? d->get_if<tl::ToolDetail::Shell>() : nullptr) {
    // A command the splitter cannot read (an unclosed quote) has no words.
    const auto words = tw::split_words(shell->command).value_or(std::vector<std::string>{});
    // Without words this yields no kind, and the next line then chooses between tests and a plain
    // command from the raw command text.
    code = shell_kind(words);
    if (code.empty()) code = safety.command(shell->command, project, shell->cwd) ? kRunTests : kRunCommand;
  } else if (const auto* edit = d ? d->get_if<tl::ToolDetail::Edit>() : nullptr) {
    // Being outside the project outranks deletion: the diff is searched only for a path inside it.
    // The two markers are how a unified diff and a patch show a removed file.
    if (!safety.inside(project, edit->path))
      code = kOutsideProject;
    else if (edit->diff && (edit->diff->find("/dev/null") != std::string::npos ||
                            edit->diff->find("*** Delete File:") != std::string::npos))
      code = kDeleteFiles;
  } else if (const auto* write = d ? d->get_if<tl::ToolDetail::Write>() : nullptr) {
    if (!safety.inside(project, write->path)) code = kOutsideProject;
  } else if (d && d->get_if<tl::ToolDetail::Fetch>()) {
    code = kNetwork;
  }
  return described(s, code);
}

// Adds codes to a description that has only sentences. The match is exact and within one language,
// so `lang` must be the one the sentence was written in. Codes already present are kept, and a
// sentence without a match stays without a code.
void legacy_permission_codes(Language lang, tl::PermissionHuman& human) {
  const Strings& s = table(lang);
  if (!human.kind) {
    for (const auto& row : s.kinds) {
      if (row.sentence == human.sentence) {
        human.kind = std::string(row.code);
        break;
      }
    }
  }
  if (!human.effect_kind && human.effect && *human.effect == s.install_effect)
    human.effect_kind = std::string(kInstallEffect);
}

std::string trusted_notice(Language lang, std::string_view command) {
  return std::string(table(lang).trusted_prefix) + format::clip(command, 200);
}

// The exact start of every text from trusted_notice, which clips only the command that follows it.
std::string_view trusted_prefix(Language lang) { return table(lang).trusted_prefix; }

// ---- Turns ----

std::string done_subtitle(Language lang, std::optional<std::uint64_t> duration_ms) {
  const Strings& s = table(lang);
  if (!duration_ms) return std::string(s.done);
  return std::string(s.done) + std::string(kMiddleDot) + duration(lang, *duration_ms);
}

std::string done_body(Language lang, const std::optional<std::string>& summary, std::uint64_t files) {
  const Strings& s = table(lang);
  std::string head = summary ? format::first_sentence(*summary) : std::string();
  // Covers both a missing summary and one that yields no sentence.
  if (head.empty()) head = s.turn_finished;
  const std::string tail = files == 0 ? std::string() : fill(s.files_changed, counted(files, s.file));
  // Closing marks are removed because the next line adds a full stop. For three files the tail " 3
  // files changed." has 17 characters, so the head gets 92, and 92 + 1 + 17 makes 110.
  head = format::clip(tw::trim_bytes_end(head, ".!?:"), budget(109, chars(tail)));
  return head + "." + tail;
}

std::string failed_turn_body(Language lang, const std::optional<std::string>& error) {
  const Strings& s = table(lang);
  std::string_view line = error ? format::first_line(*error) : std::string_view{};
  if (line.empty()) line = s.turn_failed;
  // The fixed ending is added after clipping, so a long error cannot cut it off. The longer,
  // Turkish ending has 27 characters, which makes 79 + 2 + 27 = 108 at most.
  return format::clip(tw::trim_bytes_end(line, "."), 79) + ". " + std::string(s.reply_to_restart);
}

std::string rate_body(Language lang, std::string_view provider_label, const std::optional<std::string>& resume) {
  const Strings& s = table(lang);
  std::string body = format::clip(provider_label, 35) + " " + std::string(s.rate_limited);
  if (resume) body += fill(s.resumes_at, *resume);
  return body;
}

// ---- Routines ----

std::string routine_output(Language lang, const std::optional<std::string>& output) {
  if (output) {
    std::string text = format::clip(format::strip_markdown(*output), 140);
    // Output that consists of markup alone is empty by now and falls through to the fixed
    // sentence.
    if (!text.empty()) return text;
  }
  return std::string(table(lang).routine_finished);
}

// Cancellation is looked at first, then the timeout, then the error's first line, so the error
// text is shown only when neither flag is set.
std::string routine_failure(Language lang, const std::optional<std::string>& error, bool canceled, bool timed_out,
                            std::uint64_t limit_secs, std::optional<std::int64_t> next_attempt_ms) {
  const Strings& s = table(lang);
  std::string result;
  if (canceled) {
    result = s.canceled;
  } else if (timed_out) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Multiplying could wrap for a very large limit, so it stops at the maximum instead. A limit
    // of 600 s becomes 600,000 ms and reads "Timed out (10m)." in English.
    const std::uint64_t ms = limit_secs > kMax / 1000 ? kMax : limit_secs * 1000;
    result = fmt::format("{} ({}).", s.timed_out, duration(lang, ms));
  } else {
    std::string_view line = error ? format::first_line(*error) : std::string_view{};
    if (line.empty()) line = s.routine_failed;
    result = format::clip(tw::trim_bytes_end(line, "."), 109) + ".";
  }
  if (!next_attempt_ms) return result;
  // The result is shortened further, from 110 to 80, to leave room for the next attempt, as in
  // "Canceled. Next attempt at 09:30."
  return fmt::format("{} {} {}.", format::clip(result, 80), s.next_attempt, local_hhmm(*next_attempt_ms));
}

std::string skipped_body(Language lang, std::uint32_t count, std::string_view time_label) {
  const Strings& s = table(lang);
  // The patterns take different values: the first the count and then the latest time, the second
  // only the time. A count of 0 reads like a single skip.
  if (count >= 2) return fill(s.skipped_many, count, time_label);
  return fill(s.skipped_one, time_label);
}

// ---- Host and devices ----

std::string online_body(Language lang, std::uint64_t agents) {
  const Strings& s = table(lang);
  return fill(s.online, counted(agents, s.agent_running));
}

std::string offline_body(Language lang, std::uint64_t agents) {
  const Strings& s = table(lang);
  // With no agent there is nothing to say, and the notice goes without a body. online_body has no
  // such case and says "0 agents are running."
  if (agents == 0) return {};
  return fill(s.offline, counted(agents, s.agent_working));
}

std::optional<std::string> live_summary(Language lang, std::optional<std::uint64_t> duration_ms,
                                        std::uint64_t files) {
  const Strings& s = table(lang);
  std::vector<std::string> parts;
  if (duration_ms) {
    // A time under a second still shows as 1 s, and whole minutes drop the rest: 90,000 ms gives 1
    // min.
    if (*duration_ms < 60'000)
      parts.push_back(fill(s.seconds_spaced, std::max<std::uint64_t>(1, *duration_ms / 1000)));
    else
      parts.push_back(fill(s.minutes_spaced, *duration_ms / 60'000));
  }
  if (files != 0) parts.push_back(counted(files, s.file));
  // nullopt tells the caller that there is neither a duration nor a changed file to show.
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, kMiddleDot));
}

// ---- Daily digest ----

std::string digest_body(Language lang, std::uint32_t turns, std::uint32_t errors, std::uint64_t files,
                        std::uint64_t tokens, double cost_usd) {
  const Strings& s = table(lang);
  // Below a thousand the exact number is shown, above it thousands with one decimal: 999 stays
  // "999" and 1,500 becomes "1.5K". There is no larger unit, so 1,250,000 reads "1250.0K".
  const std::string number =
      tokens < 1000 ? std::to_string(tokens) : fmt::format("{:.1f}K", static_cast<double>(tokens) / 1000.0);
  // The number is already text here, so the word after it is chosen from the raw count.
  return fill(s.digest, counted(turns, s.turn), counted(errors, s.error), counted(files, s.file), number,
              tokens == 1 ? s.token.one : s.token.many, fmt::format("{:.2f}", cost_usd));
}

std::string digest_subtitle(Language lang, std::uint64_t agents, std::uint64_t routines) {
  const Strings& s = table(lang);
  return fill(s.digest_subtitle, counted(agents, s.agent), counted(routines, s.routine));
}

// ---- Notices ----

std::string updated_body(Language lang, const tw_protocol::system::ReleaseNote& note) {
  const Strings& s = table(lang);
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < note.items.size() && i < 2; ++i) {
    const auto& item = note.items[i];
    // An item without an English title shows its general title to English readers too.
    const std::string& title = lang == Language::English && item.title_en ? *item.title_en : item.title;
    parts.push_back(format::clip(title, 60));
  }
  // Two titles are shown and the rest counted: five items end with "3 more" in English.
  if (note.items.size() > 2) parts.push_back(fill(s.more_items, note.items.size() - 2));
  if (note.items.empty()) parts.emplace_back(s.new_version);
  return fmt::format("{}", fmt::join(parts, kMiddleDot));
}

std::string disk_body(Language lang, std::uint64_t percent_used, std::uint64_t free_bytes) {
  return fill(table(lang).disk, percent_used, bytes(lang, free_bytes));
}

std::string bytes(Language lang, std::uint64_t count) {
  const Strings& s = table(lang);
  // The units are binary: one GB here is 2^30 bytes.
  const double g = static_cast<double>(count) / static_cast<double>(1ULL << 30);
  // The change to TB comes at 1000 rather than 1024, which avoids four-digit GB values; 1000 GB
  // shows as "1.0 TB".
  if (g >= 1000) return one_decimal(s, g / 1024) + " TB";
  // From 10 GB on the decimal is dropped and the value rounded, so 12.6 reads "13 GB"; the MB line
  // below rounds down instead.
  if (g >= 10) return fmt::format("{} GB", static_cast<std::uint64_t>(std::round(g)));
  if (g >= 1) return one_decimal(s, g) + " GB";
  return fmt::format("{} MB", count >> 20);
}

// ---- Away mode ----

std::string away_body(Language lang, const tw_protocol::away::AwaySummary& summary) {
  const Strings& s = table(lang);
  std::vector<std::string> sentences;
  if (!summary.done.empty()) {
    std::string names;
    for (const auto& task : summary.done) {
      // The same word joins every pair, so three names read "A and B and C".
      if (!names.empty()) names += s.and_word;
      names += task.short_name;
    }
    sentences.push_back(names + " " + std::string(s.finished));
  }
  // Only tasks waiting for plan approval get a sentence; other waiting requests are passed over.
  // If nothing is done either, the result is an empty string.
  for (const auto& task : summary.waiting)
    if (task.request_kind == tl::PermissionKind::Plan)
      sentences.push_back(task.short_name + " " + std::string(s.plan_waiting));
  return fmt::format("{}", fmt::join(sentences, " "));
}

std::string summary_sentence(Language lang, std::uint64_t done, std::uint64_t waiting, std::uint64_t stopped) {
  const Strings& s = table(lang);
  // The middle noun brings its verb in English: "2 tasks finished, 1 task is waiting for your
  // decision, 0 tasks stopped."
  return fill(s.summary, counted(done, s.task), counted(waiting, s.task_waiting), counted(stopped, s.task));
}

// ---- Durations ----

std::string duration(Language lang, std::uint64_t ms) {
  const Strings& s = table(lang);
  // Anything under a second is raised to 1, so no duration reads as zero.
  if (ms < 60'000) return fill(s.seconds, std::max<std::uint64_t>(1, ms / 1000));
  if (ms < 3'600'000) return fill(s.minutes, ms / 60'000);
  const std::uint64_t h = ms / 3'600'000;
  // For 5,430,000 ms h is 1; 5,430 s leaves 1,830 s past the hour, which is 30 whole minutes, so
  // English reads "1h 30m". Exactly two hours reads "2h". Hours are not turned into days, so 25
  // hours stay "25h".
  const std::uint64_t m = ((ms / 1000) % 3600) / 60;
  return m > 0 ? fill(s.hours_minutes, h, m) : fill(s.hours, h);
}

}  // namespace tarnwell::notify::texts
