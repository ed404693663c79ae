// The test notification a phone asks for (`notify.test`): a fixed notice
// in the phone's language, delivered to that phone only, with the gateway's
// answer waited for so the phone learns whether it can arrive.
#include <algorithm>

#include "tw-daemon/src/notify/notifier.hpp"

namespace tarnwell::notify {

namespace {

gw::NotificationContent test_content(Language lang, const std::string& host, const std::string& computer_id) {
  const bool tr = lang == Language::Turkish;
  gw::NotificationContent c;
  c.v = 1;
  c.kind = "test";
  c.title = tr ? "Bildirimler çalışıyor" : "Notifications are working";
  c.subtitle = host;
  c.body = tr ? "Bu bilgisayardan gelen bildirimler telefonuna uçtan uca şifreli ulaşıyor."
              : "Notifications from this computer reach your phone with end-to-end encryption.";
  c.thread = "test";
  c.computer_id = computer_id;
  return c;
}

}  // namespace

tw::Task<std::optional<std::string>> Notifier::send_test(std::string device_id) {
  if (!gateway_) co_return std::optional<std::string>("push is turned off on this computer");
  std::vector<store::PushTarget> targets;
  try {
    targets = store_.push_targets();
  } catch (const tw::Error& e) {
    co_return e.message();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  auto mine = [&device_id](const store::PushTarget& t) { return t.device_id == device_id; };
  if (std::none_of(targets.begin(), targets.end(), mine)) {
    co_return std::optional<std::string>("this phone is not registered for push yet");
  }

  // The delivery tells its outcome through the channel; when the phone
  // drops out of delivery untold (it left the push targets since the read
  // above), the last copy of the sender goes and the channel ends.
  std::optional<std::optional<std::string>> told;
  {
    auto [tx, rx] = tw::sync::channel<std::optional<std::string>>(1);
    DeliveryOptions o;
    o.key = "test";
    o.ttl = 300;
    o.sound = true;
    o.level = gw::InterruptionLevel::Active;
    o.category = NotifyCategory::Always;
    o.priority = 10;
    o.outcome = [tx = std::move(tx)](const std::string&, std::optional<std::string> failure) {
      tx.try_send(std::move(failure));
    };
    deliver([this](Language lang) { return test_content(lang, host_, computer_id_); }, mine, std::move(o));
    auto got = co_await rx.recv();
    told = std::move(got);
  }
  if (!told) co_return std::optional<std::string>("this phone is not registered for push yet");
  co_return std::move(*told);
}

}  // namespace tarnwell::notify
