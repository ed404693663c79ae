// The notifier's timer tasks (the clock, the disk pass, the update notice)
// and the disk and update notices they send.
//
// The three tasks run on one strand of their own: their waits are
// registered there, so `stop_timers` (posted to the same strand) can cancel
// them from any thread. Each pass is a plain call that returns before the
// next wait; deliveries run in tasks of their own on the notifier's
// executor.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/release_notes.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::notify {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kClockPeriod = 60s;
constexpr auto kAwayPeriod = 5s;
constexpr auto kDiskPeriod = 600s;
constexpr auto kUpdateFirst = 20s;
constexpr auto kUpdatePeriod = 300s;
constexpr auto kUpdateFor = 86'400s;
constexpr double kDiskFull = 0.9;
constexpr std::string_view kVolumes = "/Volumes/";
constexpr std::string_view kAnnounce = "update_announce";

bool watched(std::string_view mount) {
  return mount == "/" || (mount.size() >= kVolumes.size() && mount.starts_with(kVolumes));
}

}  // namespace

struct Notifier::Timers {
  explicit Timers(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  std::function<std::vector<tw::platform::DiskSample>()> list_disks;
  // On the strand only:
  bool stopped = false;
  std::set<tw::Timer*> waiting;
};

std::shared_ptr<Notifier::Timers> Notifier::make_timers(asio::any_io_executor ex,
                                                        std::function<std::vector<tw::platform::DiskSample>()> disks) {
  auto t = std::make_shared<Timers>(ex);
  t->list_disks = std::move(disks);
  if (!t->list_disks) t->list_disks = [] { return tw::platform::open_system_info()->disks(); };
  return t;
}

asio::any_io_executor Notifier::timer_executor() const { return timers_->strand; }

void Notifier::stop_timers() {
  asio::post(timers_->strand, [t = timers_] {
    t->stopped = true;
    for (tw::Timer* w : t->waiting) w->cancel();
  });
}

namespace {

// Waits on the timer strand until `at`; false once the timers are stopped.
tw::Task<bool> wait_until(std::shared_ptr<Notifier::Timers> t, Instant at) {
  if (t->stopped) co_return false;
  tw::Timer timer(t->strand);
  timer.expires_at(at);
  t->waiting.insert(&timer);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  t->waiting.erase(&timer);
  co_return !t->stopped;
}


// Runs one pass; a failure is logged and the task goes on.
template <class F>
void guarded(std::string_view what, F&& f) {
  try {
    f();
  } catch (...) {
    tw::log::warn(kTarget, "{} pass failed: {}", what, tw::to_error(std::current_exception()).chain());
  }
}

}  // namespace

tw::Task<void> Notifier::clock(std::shared_ptr<Notifier> self) {
  // Late ticks are made up one after another: each deadline follows the
  // previous one, not the moment the tick ran.
  Instant next = tw::SteadyClock::now();
  for (;;) {
    guarded("reminders", [&] { self->remind(); });
    guarded("digest", [&] { self->digest(); });
    next += kClockPeriod;
    const bool go_on = co_await wait_until(self->timers_, next);
    if (!go_on) co_return;
  }
}

// Away mode's clock: overdue sessions, the outbox, the short-break notices.
// A pass that outlasts the period drops the ticks it missed.
tw::Task<void> Notifier::away_clock(std::shared_ptr<Notifier> self) {
  Instant next = tw::SteadyClock::now();
  for (;;) {
    guarded("away sessions", [&] { self->expire_away(); });
    auto retried = self->retry_away_summaries();
    co_await std::move(retried);
    if (self->gateway_) guarded("away notices", [&] { self->away_notices(); });
    next = std::max(next + kAwayPeriod, tw::SteadyClock::now());
    const bool go_on = co_await wait_until(self->timers_, next);
    if (!go_on) co_return;
  }
}

tw::Task<void> Notifier::disks(std::shared_ptr<Notifier> self) {
  Instant next = tw::SteadyClock::now();
  for (;;) {
    std::string today;
    try {
      today = local_day();
    } catch (...) {
      today.clear();
    }
    std::vector<tw::platform::DiskSample> list;
    try {
      list = self->timers_->list_disks();
    } catch (...) {
      list.clear();
    }
    if (!today.empty()) {
      guarded("disk", [&] {
        for (const auto& d : list) {
          const std::string mount = tw::lossy_utf8(d.mount);
          if (!watched(mount) || d.total == 0) continue;
          const std::uint64_t used = d.available > d.total ? 0 : d.total - d.available;
          const double fraction = static_cast<double>(used) / static_cast<double>(d.total);
          if (fraction > kDiskFull) self->disk_warning(mount, d.available, today, fraction);
        }
      });
    }
    next += kDiskPeriod;
    const bool go_on = co_await wait_until(self->timers_, next);
    if (!go_on) co_return;
  }
}

void Notifier::disk_warning(const std::string& mount, std::uint64_t free_bytes, const std::string& today,
                            double fraction) {
  const std::string key = fmt::format("disk:{}:{}", computer_id_, mount);
  const bool told = with_state([&](State& s) {
    auto it = s.marks.find(key);
    return it != s.marks.end() && it->second == today;
  });
  if (told || !gateway_) return;
  const auto percent = static_cast<std::uint64_t>(std::llround(std::clamp(fraction, 0.0, 1.0) * 100.0));
  auto build = [&](Language lang) {
    gw::NotificationContent c;
    c.v = 1;
    c.kind = "disk";
    c.title = lang == Language::Turkish ? "Disk alanı azaldı" : "Low disk space";
    c.subtitle = fmt::format("{} · {}", host_, mount);
    c.body = texts::disk_body(lang, percent, free_bytes);
    c.thread = "disk";
    c.category = "TW_DISK";
    c.computer_id = computer_id_;
    return c;
  };
  // A day to live, sound, active, priority 10. The delivery task keeps the
  // day's mark once the gateway takes a push.
  const DeliveryOptions options{key, 86'400, true, gw::InterruptionLevel::Active, NotifyCategory::Disk, 10};
  deliver(build, [](const store::PushTarget&) { return true; }, options);
}

tw::Task<void> Notifier::updates(std::shared_ptr<Notifier> self) {
  const bool started = co_await wait_until(self->timers_, tw::SteadyClock::now() + kUpdateFirst);
  if (!started) co_return;
  const Instant deadline = tw::SteadyClock::now() + kUpdateFor;
  Instant next = tw::SteadyClock::now();
  for (;;) {
    std::string wanted;
    try {
      wanted = self->store_.setting(kAnnounce).value_or("");
    } catch (...) {
      wanted.clear();
    }
    const std::optional<tw_protocol::system::ReleaseNote> note =
        release_notes::note_of(release_notes::kRunningVersion);
    if (!note || wanted.empty() || wanted != note->version) co_return;
    bool pending = true;
    guarded("update notice", [&] { pending = self->announce(*note); });
    if (!pending || tw::SteadyClock::now() >= deadline) {
      try {
        self->store_.set_setting(kAnnounce, "");
      } catch (...) {
        // The next start finds the request again; told phones stay told.
      }
      co_return;
    }
    next += kUpdatePeriod;
    const bool go_on = co_await wait_until(self->timers_, next);
    if (!go_on) co_return;
  }
}

bool Notifier::announce(const tw_protocol::system::ReleaseNote& note) {
  const std::string key = fmt::format("update:{}", note.version);
  std::vector<store::PushTarget> targets;
  try {
    targets = store_.push_targets();
  } catch (...) {
    // Not "nobody left": the announcement tries again at its next pass.
    tw::log::warn(kTarget, "cannot read push targets: {}", tw::to_error(std::current_exception()).chain());
    return true;
  }
  std::set<std::string, std::less<>> pending;
  for (const auto& t : targets) {
    if (!t.prefs.is_on(NotifyCategory::Update)) continue;
    std::optional<std::string> told;
    try {
      told = store_.setting(fmt::format("update_told:{}", t.device_id));
    } catch (...) {
      told.reset();
    }
    if (told != key) pending.insert(t.device_id);
  }
  if (pending.empty()) return false;
  auto build = [&](Language lang) {
    gw::NotificationContent c;
    c.v = 1;
    c.kind = "host_updated";
    c.title = lang == Language::Turkish ? "Tarnwell güncellendi" : "Tarnwell updated";
    c.subtitle = fmt::format("{} · {}", host_, note.version);
    c.body = texts::updated_body(lang, note);
    c.thread = fmt::format("pc:{}", computer_id_);
    c.computer_id = computer_id_;
    return c;
  };
  // A day to live, no sound, active, priority 5. The delivery task writes
  // "update_told:{}" once the gateway takes a push.
  const DeliveryOptions options{key, 86'400, false, gw::InterruptionLevel::Active, NotifyCategory::Update, 5};
  deliver(build, [&](const store::PushTarget& t) { return pending.contains(t.device_id); }, options);
  return true;
}

}  // namespace tarnwell::notify
