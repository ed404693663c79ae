// The two ends of an installation's hand-over: the old daemon's watch for the
// script's failure report, and the next daemon's record of how it went.
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "tw-daemon/src/update/install.hpp"
#include "tw-daemon/src/update/updater.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "platform/src/run_tool.hpp"

namespace tarnwell::update {

namespace up = tw_protocol::update;
using up::UpdateInfo;

namespace {

// One hour: in `record_ready` an attempt aged 3,599,999 ms still counts, one aged 3,600,000 ms
// does not.
constexpr std::int64_t kAttemptMaxAgeMs = 3'600'000;
constexpr auto kReportPoll = std::chrono::seconds(1);

}  // namespace

// The task gets a weak pointer, so its long wait does not keep the Updater alive.
void Updater::watch_handover(std::optional<fs::path> report) {
  tw::spawn(ex_, watch(weak_from_this(), std::move(report)), "update hand-over watch");
}

// Waits for the script's failure report, or for the whole patience when there is no report path,
// then reopens admission. Getting to the end is itself the sign of failure, since a hand-over that
// works replaces this process.
tw::Task<void> Updater::watch(std::weak_ptr<Updater> weak_self, std::optional<fs::path> report) {
  std::function<void(std::chrono::nanoseconds)> told;
  // Copied out, so that the waits below need no live Updater.
  if (auto self = weak_self.lock()) told = self->seams_.waiting;
  std::optional<std::string> reason;
  if (report) {
    for (auto waited = std::chrono::seconds(0); waited < kHandoverPatience && !reason; waited += kReportPoll) {
      auto tick = pause(told, kReportPoll);
      co_await std::move(tick);
      try {
        // A missing file throws, which only means that the next poll tries again. The script moves
        // its finished report into place, so a half-written one is not read here.
        const std::string text = tw::read_file(*report);
        ::unlink(report->c_str());
        reason = std::string(tw::trim_ascii(text));
      } catch (const std::exception&) {
      }
    }
  } else {
    auto wait = pause(told, kHandoverPatience);
    co_await std::move(wait);
  }

  std::shared_ptr<Updater> self = weak_self.lock();
  if (!self) co_return;
  auto take = self->check_lock_.lock();
  // Held until the coroutine ends, so the reopening and the new state are one step for others that
  // take this lock.
  tw::sync::AsyncMutex::Guard held = co_await std::move(take);
  std::optional<tw::sync::RwLock::WriteGuard> guard;
  {
    std::lock_guard lock(self->drain_mu_);
    guard.swap(self->drain_guard_);
  }
  // Without a guard there is nothing to reopen, so the state and the stored attempt are left
  // alone.
  if (!guard) co_return;
  guard.reset();  // agent work and job starts are admitted again
  const std::string why = reason ? *reason : std::string("the new version did not take over");
  tw::log::event(tw::log::Level::warn, kLog, {tw::log::field("reason", std::string_view(why))},
                 "update failed; admission reopened");
  // A leftover attempt would mislead the next start: if 1.0 started again within the hour,
  // `record_ready` would see a rollback from 1.1 and store 1.1 as the bad version.
  try {
    self->store_->delete_setting(kAttemptSetting);
  } catch (const std::exception&) {
  }
  self->set([&](UpdateInfo& s) {
    s.status = "error";
    s.stage.reset();
    s.progress.reset();
    s.requested = false;
    s.message = why;
  });
}

// Compares the running version with the stored attempt: equal to `to` means updated, equal to
// `from` means rolled back. When neither fits, or the attempt is stale or unreadable, the setting
// is deleted and no outcome is recorded.
void Updater::record_ready() {
  std::optional<std::string> text;
  try {
    text = store_->setting(kAttemptSetting);
  } catch (const std::exception&) {
    return;
  }
  if (!text) return;
  const std::optional<Attempt> attempt = read_attempt(*text);
  bool updated = false, rolled_back = false;
  UpdateInfo copy;
  if (attempt) {
    std::lock_guard lock(state_mu_);
    std::int64_t age = 0;
    // `at` comes from stored text, so the subtraction is checked, and an overflow counts as stale.
    // An `at` ahead of the clock gives a negative age, which counts as fresh.
    const bool fresh = !__builtin_sub_overflow(tw::now_ms(), attempt->at, &age) && age < kAttemptMaxAgeMs;
    if (fresh && state_.current == attempt->to) {
      updated = true;
      state_.status = "up_to_date";
      state_.latest = attempt->to;
      state_.last = up::UpdateOutcome{"updated", attempt->from, attempt->to, attempt->at};
    } else if (fresh && state_.current == attempt->from) {
      rolled_back = true;
      state_.status = "error";
      state_.latest = attempt->to;
      state_.message = fmt::format("{} did not start; {} is running again", attempt->to, attempt->from);
      state_.last = up::UpdateOutcome{"rolled_back", attempt->from, attempt->to, attempt->at};
    }
    // Taken under the lock, so that `publish` can run after its release.
    copy = state_;
  }
  // The new version keeps the attempt until it has served a while: should the
  // script's health wait still fail, the old version it restores finds it.
  if (updated) {
    tw::spawn(ex_, forget_attempt(weak_from_this(), *text), "update attempt");
  } else {
    try {
      store_->delete_setting(kAttemptSetting);
    } catch (const std::exception&) {
    }
  }
  if (rolled_back) {
    try {
      store_->set_setting(kBadVersionSetting, attempt->to);
    } catch (const std::exception& e) {
      tw::log::warn(kLog, "cannot remember the rolled-back version: {}", e.what());
    }
  }
  if (attempt) publish(copy);
}

// If the process ends during the wait, the attempt stays, and a start of the new version within
// the hour records the same outcome again.
tw::Task<void> Updater::forget_attempt(std::weak_ptr<Updater> weak_self, std::string text) {
  std::function<void(std::chrono::nanoseconds)> told;
  if (auto self = weak_self.lock()) told = self->seams_.waiting;
  auto wait = pause(told, kAttemptKeep);
  co_await std::move(wait);
  std::shared_ptr<Updater> self = weak_self.lock();
  if (!self) co_return;
  try {
    // Only the attempt this start recorded: a later installation wrote its own.
    if (self->store_->setting(kAttemptSetting) == std::optional<std::string>(text))
      self->store_->delete_setting(kAttemptSetting);
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "cannot forget the update attempt: {}", e.what());
  }
}

}  // namespace tarnwell::update
