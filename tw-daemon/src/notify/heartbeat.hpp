#pragma once
// The heartbeat at the push gateway: a dead-man switch kept armed while
// agents work or jobs are due, carrying for every phone a went-offline
// notice sealed in advance, which the gateway delivers when the heartbeats
// stop.
//
// One `Heartbeat` runs as the notifier's heartbeat task (`Notifier::
// heartbeats`) and owns all of its state; nothing of it is shared or
// stored, so a restart begins disarmed with a first pass to make. `run`
// passes at once, then every 30 s and on the notifier's wake-up `changed`
// (no sooner than 3 s after the previous pass started; one pending wake-up
// at most, so a burst of wake-ups during a pass gives one more pass). Passes
// never overlap; a pass still waiting for the gateway when the notifier
// stops is cancelled with its request. Gateway failures are logged at debug level (target
// "tarnwell::notify") and never surface.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw-daemon/src/notify/notifier.hpp"

namespace tarnwell::notify {

// What the notices held by the gateway were sealed for; compared as a whole.
struct HeartbeatSnapshot {
  struct Phone {
    std::string handle;
    Language language = Language::Turkish;
    std::string content_key;
    bool collapse_hmac = false;
    bool seal_v2 = false;
    bool operator==(const Phone&) const = default;
  };
  std::uint32_t working = 0;
  std::uint32_t due = 0;
  bool has_work = false;
  std::vector<Phone> phones;
  bool operator==(const HeartbeatSnapshot&) const = default;
};

inline constexpr std::uint32_t kHeartbeatIntervalS = 30;
inline constexpr std::uint32_t kHeartbeatGraceS = 120;

class Heartbeat {
 public:
  explicit Heartbeat(std::shared_ptr<Notifier> notifier) : n_(std::move(notifier)) {}

  // The task's loop; ends at once without a gateway, else once the
  // notifier stops.
  tw::Task<void> run();
  // One pass: reads the phones and the work, then posts, re-posts or
  // disarms the heartbeat as they ask.
  tw::Task<void> pass();

  // Passes finished so far (any thread may read it).
  std::uint64_t passes() const noexcept { return passes_.load(); }
  bool armed() const noexcept { return armed_; }

 private:
  tw::Task<void> pass_until_stopped();
  tw::Task<void> send(const std::vector<store::PushTarget>& targets, std::uint32_t working, std::uint32_t due,
                      bool has_work);

  std::shared_ptr<Notifier> n_;
  bool armed_ = false;
  bool first_pass_ = true;
  std::optional<Instant> last_pass_at_;
  std::optional<HeartbeatSnapshot> last_sent_;
  // The last `fired_at` a back-online notice went out for: a gateway that
  // repeats it does not notify the phones again.
  std::optional<std::uint64_t> last_fired_at_;
  std::atomic<std::uint64_t> passes_{0};
};

}  // namespace tarnwell::notify
