// Delivery to the phones: the fan-out by language, the per-phone filter,
// counts and sealing, and the task that posts one phone's push.
#include <fmt/format.h>

#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/notify/detail.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::notify {

namespace crypto = tw_protocol::push::crypto;
using store::PushTarget;

namespace {

// Bound to every v1 ciphertext as associated data. The phone must supply the same bytes to open
// it, so a change here would make v1 pushes unreadable.
constexpr std::string_view kAadV1 = "tarnwell-push-v1";
// APNs accepts collapse ids of at most 64 bytes; a longer key is replaced by a keyed digest in
// `seal_for`.
constexpr std::size_t kPlainCollapseMax = 64;


// `deliver_to` makes these kinds quiet whatever options the caller gave.
bool job_kind(std::string_view kind) {
  return kind == "job_output" || kind == "job_failed" || kind == "job_missed" || kind == "job_skipped";
}

std::uint8_t level_index(gw::InterruptionLevel level) {
  switch (level) {
    case gw::InterruptionLevel::Passive:
      return 0;
    case gw::InterruptionLevel::Active:
      return 1;
    case gw::InterruptionLevel::TimeSensitive:
      return 2;
  }
  return 1;
}

}  // namespace

// Seals one phone's push. It writes the version and counter into `content`, and encoding may
// remove parts of it, so each phone needs a copy of its own. Every failure gives nullopt, which
// costs only this phone its push.
std::optional<Sealed> Notifier::seal_for(gw::NotificationContent& content, const PushTarget& target,
                                         std::string_view collapse_key) const {
  crypto::Key key;
  try {
    // The length is checked during decoding, so the copy exactly fills the key and cannot run past
    // it.
    const std::string raw = crypto::decode_b64_len(target.content_key, key.size(), "content key");
    std::copy(raw.begin(), raw.end(), key.begin());
  } catch (const tw::Error&) {
    return std::nullopt;
  }

  std::optional<gw::SealV2> header;
  // The counter is taken before encoding because it is part of both the JSON and the header.
  // Nothing here gives it back if encoding then fails, so a number may go unused.
  if (target.seal_v2) {
    std::optional<int64_t> counter;
    try {
      counter = store_.next_push_counter(target);
    } catch (...) {
      tw::log::warn(kTarget, "cannot allocate notification counter: {}", tw::to_error(std::current_exception()).chain());
      return std::nullopt;
    }
    // A negative counter has to stop here: converted to unsigned, -1 would become the largest
    // 64-bit number.
    if (!counter || *counter < 0) return std::nullopt;
    content.v = 2;
    content.counter = static_cast<std::uint64_t>(*counter);
    if (content.kind != "host_offline") signal_changed();
    // The header repeats the kind, computer and counter of the content, and leaves with the push
    // beside the ciphertext. Both must hold the same values.
    header = gw::SealV2{content.kind, content.computer_id, static_cast<std::uint64_t>(*counter)};
  }

  std::string plain;
  try {
    plain = detail::encode(content);
  } catch (...) {
    tw::log::warn(kTarget, "cannot encode notification: {}", tw::to_error(std::current_exception()).chain());
    return std::nullopt;
  }

  // Drawn anew for each push, since the same key seals all pushes to a phone and a nonce must not
  // repeat under one key.
  const crypto::Nonce nonce = crypto::random<12>();
  Sealed out;
  if (header) {
    out.ciphertext_b64 = crypto::encode_b64(crypto::seal_v2_with_nonce(key, *header, nonce, plain));
    out.collapse_id = crypto::collapse_id_v2(key, collapse_key);
  } else {
    out.ciphertext_b64 = crypto::encode_b64(crypto::seal_aad(key, nonce, kAadV1, plain));
    // A v1 phone gets the key as it is when it fits and no digest is asked for: "digest:" with a
    // ten-character date is 17 bytes and stays plain.
    out.collapse_id = target.collapse_hmac || collapse_key.size() > kPlainCollapseMax
                          ? crypto::collapse_id(key, collapse_key)
                          : std::string(collapse_key);
  }
  // The first 8 bytes of the key's SHA-256, written as 16 hex digits, tell which key was used
  // without carrying the key.
  const crypto::Digest digest = crypto::sha256(crypto::bytes(key));
  out.key_id = crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  out.seal_v2 = std::move(header);
  return out;
}

// Builds the content at most once per language, and only if some phone of that language passed
// `keep`. Preferences and away modes are checked later, in `deliver_to`. Without a gateway it
// returns at once and reports no outcome.
void Notifier::deliver(const std::function<gw::NotificationContent(Language)>& build,
                       const std::function<bool(const PushTarget&)>& keep, DeliveryOptions options) {
  if (!gateway_) return;
  std::vector<PushTarget> targets;
  try {
    targets = store_.push_targets();
  } catch (...) {
    const std::string why = tw::to_error(std::current_exception()).chain();
    tw::log::warn(kTarget, "cannot read push targets: {}", why);
    // The empty device id marks a failure that belongs to no single phone.
    if (options.outcome) options.outcome("", fmt::format("cannot read push targets: {}", why));
    return;
  }
  // Index 0 holds the Turkish phones, index 1 all others; the loop below must use the same
  // mapping.
  std::vector<PushTarget> groups[2];
  for (auto& t : targets) {
    if (!keep(t)) continue;
    groups[t.language == Language::Turkish ? 0 : 1].push_back(std::move(t));
  }
  for (Language lang : {Language::Turkish, Language::English}) {
    std::vector<PushTarget>& group = groups[lang == Language::Turkish ? 0 : 1];
    if (group.empty()) continue;
    gw::NotificationContent content = build(lang);
    // Without a command length all phones of the language can share one content.
    if (!content.command_len) {
      deliver_to(gateway_, std::move(content), options, std::move(group));
      continue;
    }
    // Phones that do not know "command_len" get the content without it.
    std::vector<PushTarget> without, with;
    for (auto& t : group) (t.command_len ? with : without).push_back(std::move(t));
    if (!without.empty()) {
      gw::NotificationContent plain = content;
      plain.command_len.reset();
      deliver_to(gateway_, std::move(plain), options, std::move(without));
    }
    if (!with.empty()) deliver_to(gateway_, std::move(content), options, std::move(with));
  }
}

// Reads the phone's away mode from the store, so `deliver_to` calls it within its read
// transaction.
away::AwayDelivery Notifier::away_value(const std::string& device_id, const away::policy::Kind& kind) const {
  return away::policy::delivery(away::mode(store_, device_id), kind);
}

// Filters the phones, completes the content once for all of them, then seals and spawns one push
// per phone. A phone that is filtered out gets no call of `outcome`.
void Notifier::deliver_to(std::shared_ptr<push::Gateway> gateway, gw::NotificationContent content,
                          DeliveryOptions options, std::vector<PushTarget> phones) {
  // Must stand before any use of the options: the level also decides the word in the content and
  // the fallback text.
  if (job_kind(content.kind)) {
    options.sound = false;
    options.level = gw::InterruptionLevel::Passive;
    options.priority = 5;
  }
  if (phones.empty()) return;

  const away::policy::Kind kind = away::policy::kind_of(content.kind);
  // Exempt kinds skip only the phone's category preference; the away policy below still applies to
  // them.
  const bool exempt = away::policy::controls(kind) || content.kind == "resolved";
  std::vector<PushTarget> kept;
  std::vector<away::AwayDelivery> kept_away;  // each kept phone's away value
  kept.reserve(phones.size());
  kept_away.reserve(phones.size());
  EnrichReads reads;
  // Every read of this delivery in one read transaction; the writes (the
  // agent's name, the v2 counters) come after it.
  store_.reading([&] {
    for (auto& p : phones) {
      if (!exempt && !p.prefs.is_on(options.category)) continue;
      const away::AwayDelivery value = away_value(p.device_id, kind);
      if (!away::policy::keeps(value, options.key)) continue;
      kept.push_back(std::move(p));
      kept_away.push_back(value);
    }
    // Leaves only the lambda; the same test after it ends the delivery.
    if (kept.empty()) return;

    try {
      using tw_protocol::agent::AgentStatus;
      // The two counts overlap: an agent that needs input and has its attention mark set counts as
      // waiting and as running. They are stored only after the loop, so a failed read leaves both
      // unset instead of half counted.
      std::uint32_t waiting = 0, running = 0;
      for (const auto& a : store_.list_agents(false)) {
        if (a.attention) ++waiting;
        const AgentStatus s = a.status;
        if (s == AgentStatus::Starting || s == AgentStatus::Running || s == AgentStatus::NeedsInput) ++running;
      }
      content.badge = waiting;
      content.digest = gw::StateDigest{waiting, running};
    } catch (...) {
      // No counts; the notification still goes out.
    }

    reads = enrich_reads(content, options.agent);
  });
  if (kept.empty()) return;

  // Runs once on the shared content, before the per-phone copies are made, so the agent is named
  // once and not per phone.
  enrich(content, level_index(options.level), std::move(reads));

  // Seconds since the epoch. With the clock at 5,000,123 ms and a ttl of 60 it is 5000 + 60 =
  // 5060; a ttl of 0 leaves 0.
  std::uint64_t expiration = 0;
  if (options.ttl != 0) expiration = static_cast<std::uint64_t>(store::now_ms() / 1000) + options.ttl;
  const std::string_view fallback =
      options.level == gw::InterruptionLevel::TimeSensitive ? kFallbackAttention : kFallback;

  // The spawned tasks can outlive this call, so each holds a reference that keeps the notifier
  // alive.
  auto self = shared_from_this();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const PushTarget& phone = kept[i];
    // Sealing changes the content it gets; copying keeps one phone's counter and removed parts out
    // of the next phone's push.
    gw::NotificationContent copy = content;
    std::optional<Sealed> sealed = seal_for(copy, phone, options.key);
    if (!sealed) {
      if (options.outcome) options.outcome(phone.device_id, "cannot seal a notification for this phone");
      continue;
    }
    gw::GatewayPush push;
    push.handle = phone.handle;
    push.push_type = gw::PushType::Alert;
    push.priority = options.priority;
    push.expiration = expiration;
    push.collapse_id = std::move(sealed->collapse_id);
    push.key_id = std::move(sealed->key_id);
    push.ciphertext_b64 = std::move(sealed->ciphertext_b64);
    push.seal_v2 = std::move(sealed->seal_v2);
    push.interruption_level = options.level;
    // Both must agree: the options ask for sound and the phone's away value is not silent.
    if (options.sound && kept_away[i] != away::policy::kSilent) push.sound = "default";
    push.fallback_key = std::string(fallback);

    // Requests: the live route, when the phone shows a running activity.
    if (std::optional<RequestLive> live = request_live_push(phone, content)) {
      tw::spawn(ex_,
                deliver_request(self, gateway, std::move(*live), *content.request_id, std::move(push), phone.device_id,
                                content.kind, options.outcome),
                "push delivery");
      // The live route takes over this phone's push, so `deliver_one` must not be spawned as well.
      continue;
    }

    // Only prepared here; `deliver_one` writes the marks once the push went through, so a failed
    // push does not count as told.
    std::optional<std::pair<std::string, std::string>> disk_mark;
    std::optional<std::string> update_key;
    if (options.category == NotifyCategory::Disk) disk_mark.emplace(options.key, local_day());
    if (options.category == NotifyCategory::Update) update_key = options.key;
    tw::spawn(ex_,
              deliver_one(self, gateway, std::move(push), phone.device_id, content.kind, std::move(disk_mark),
                          std::move(update_key), options.outcome),
              "push delivery");
  }
}

// Takes its arguments by value because the coroutine may run after the caller's loop has ended,
// when references into it would dangle.
tw::Task<void> Notifier::deliver_one(std::shared_ptr<Notifier> self, std::shared_ptr<push::Gateway> gateway,
                                     gw::GatewayPush push, std::string device_id, std::string kind,
                                     std::optional<std::pair<std::string, std::string>> disk_mark,
                                     std::optional<std::string> update_key,
                                     std::function<void(const std::string&, std::optional<std::string>)> told) {
  gw::PushOutcome outcome;
  try {
    outcome = co_await self->post_(std::move(gateway), std::move(push));
  } catch (...) {
    const std::string why = tw::to_error(std::current_exception()).chain();
    tw::log::event(tw::log::Level::warn, kTarget,
                   {tw::log::field("device", std::string_view(device_id)), tw::log::field("kind", std::string_view(kind))},
                   "push failed: {}", why);
    // Returns without touching the marks or the phone's handle, as a failed post says nothing
    // about whether the handle is still valid.
    if (told) told(device_id, why);
    co_return;
  }
  if (told) {
    if (outcome == gw::PushOutcome::Unregistered) {
      told(device_id, tarnwell::push::GatewayError::unknown_handle().message());
    } else {
      // No text means success; every other call carries the reason.
      told(device_id, std::nullopt);
    }
  }
  if (outcome == gw::PushOutcome::Unregistered) {
    tw::log::event(tw::log::Level::info, kTarget, {tw::log::field("device", std::string_view(device_id))},
                   "phone's push token is gone; it will register again");
    try {
      // Drops the handle the gateway no longer knows, then returns before the marks, since this
      // phone was not told.
      self->store_.clear_push_handle(device_id);
    } catch (...) {
    }
    co_return;
  }
  if (disk_mark) {
    self->with_state([&](State& s) { s.marks[disk_mark->first] = disk_mark->second; });
  }
  if (update_key) {
    try {
      // Kept per phone: update key "k" accepted for device "a" is stored as "update_told:a" = "k".
      // A failed write is ignored, as the push is already out.
      self->store_.set_setting(fmt::format("update_told:{}", device_id), *update_key);
    } catch (...) {
    }
  }
  tw::log::event(tw::log::Level::debug, kTarget,
                 {tw::log::field("device", std::string_view(device_id)), tw::log::field("kind", std::string_view(kind))},
                 "push sent");
}

}  // namespace tarnwell::notify
