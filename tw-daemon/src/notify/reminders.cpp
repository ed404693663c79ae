// Reminders: a permission, plan or question still waiting half an hour
// after it was announced is told to the phones once more, after the agent's
// and the computer's live activities were sent again. Run by the clock
// task, before the digest.
#include <fmt/format.h>

#include "tw-daemon/src/notify/live_computer.hpp"
#include "tw-daemon/src/notify/notifier.hpp"

namespace tarnwell::notify {

namespace ag = tw_protocol::agent;

namespace {

constexpr std::int64_t kDueAfter = 1'799;  // whole seconds; a request is due once more have passed
constexpr std::uint64_t kReminderTtl = 2'100;
constexpr std::string_view kWaitingTr = "30 dk\u2019d\u0131r bekliyor";
constexpr std::string_view kWaitingEn = "Waiting for 30 minutes";

}  // namespace

std::vector<std::pair<std::string, Announced>> reminders_due(std::map<std::string, Announced>& announced, Instant now) {
  std::vector<std::pair<std::string, Announced>> out;
  for (auto& [id, entry] : announced) {
    if (entry.reminded || now < entry.at) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.at).count() <= kDueAfter) continue;
    entry.reminded = true;
    out.emplace_back(id, entry);
  }
  return out;
}

DeliveryOptions reminder_options(const std::string& request_id, bool question) {
  DeliveryOptions options;
  options.key = fmt::format("req:{}", request_id);
  options.ttl = kReminderTtl;
  options.sound = true;
  options.level = gw::InterruptionLevel::TimeSensitive;
  options.category = question ? NotifyCategory::Question : NotifyCategory::Permission;
  options.priority = 10;
  return options;
}

std::string_view reminder_subtitle(Language lang) { return lang == Language::Turkish ? kWaitingTr : kWaitingEn; }

void Notifier::remind() {
  const Instant now = tw::SteadyClock::now();
  const std::vector<std::pair<std::string, Announced>> due =
      with_state([&](State& s) { return reminders_due(s.announced, now); });

  for (const auto& [request_id, entry] : due) {
    const std::optional<ag::AgentSummary> agent = find_agent(entry.agent_id);
    if (!agent || !agent->attention) {
      // Nothing waits any more: forgotten, nothing refreshed, nothing told.
      with_state([&, &request_id = request_id](State& s) { s.announced.erase(request_id); });
      continue;
    }
    with_state([&, &entry = entry](State& s) {
      if (auto it = s.live.agents.find(entry.agent_id); it != s.live.agents.end()) it->second.last.reset();
    });
    if (const std::optional<ag::AgentSummary> again = find_agent(entry.agent_id); again && gateway_) {
      live_agent_own(*again);
      live_computer();
    }
    computer_refresh(entry.agent_id);

    deliver(
        [&, &entry = entry](Language lang) {
          gw::NotificationContent c = lang == Language::Turkish ? entry.tr : entry.en;
          c.subtitle = std::string(reminder_subtitle(lang));
          return c;
        },
        [](const store::PushTarget& t) { return t.prefs.is_on(NotifyCategory::Reminder); },
        reminder_options(request_id, entry.question));
  }
}

}  // namespace tarnwell::notify
