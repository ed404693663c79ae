// End to end on one virtual-clock runtime: an agent (real actor, scripted
// driver, real store and hub) asks for a permission while the phone shows
// the agent's live activity: the request reaches the phone as a live update,
// not an alert; half an hour later the started notifier's clock reminds the
// phone exactly once.
#include <gtest/gtest.h>

#include <mutex>

#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using actor::Actor;
using nlohmann::json;
using tw_agent::ProviderEvent;
namespace tl = tw_protocol::timeline;
namespace gw = tw_protocol::push;
namespace nt = tarnwell::testing;

// What reached the phone: "live {event} {phase}" or "alert {kind} {subtitle}".
struct Phone {
  std::mutex mu;
  std::vector<std::string> got;
  tw::Task<gw::PushOutcome> post(gw::GatewayPush p) {
    std::string line;
    if (p.live) {
      line = "live " + p.live->event + " " + p.live->content_state.value("phase", std::string("?"));
    } else {
      const std::string text = nt::open_sealed(nt::content_key(5), p.ciphertext_b64, p.seal_v2);
      const json c = text.empty() ? json::object() : json::parse(text);
      line = "alert " + c.value("kind", std::string("?")) + " " + c.value("subtitle", std::string("?"));
    }
    {
      std::lock_guard l(mu);
      got.push_back(std::move(line));
    }
    co_return gw::PushOutcome::Sent;
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }
};

TEST(NotifyReminderFlow, RequestShownLiveThenRemindedOnce) {
  Rig r;
  const auto id = r.add_agent([](tw_protocol::agent::AgentSummary& a) { a.short_name = "Tests"; });
  auto& store = r.ctx->store;
  nt::pair_english_phone(store, 5);
  const std::string token(64, 'a');
  store.set_live_activity("phone", id, token);

  auto phone = std::make_shared<Phone>();
  notify::Notifier::Seams seams;
  seams.post = [phone](std::shared_ptr<push::Gateway>, gw::GatewayPush p) { return phone->post(std::move(p)); };
  seams.disks = [] { return std::vector<tw::platform::DiskSample>{}; };
  auto gateway = push::Gateway::create("https://127.0.0.1:9", push::SigningKey(tw_protocol::push::crypto::Key{}));
  auto notifier = notify::Notifier::create(r.h.rt.executor(), store, r.ctx->hub, gateway, "computer-1", "studio", {},
                                           std::move(seams));
  // The phone shows the agent's activity, delivered a moment ago.
  notifier->with_state([&](notify::State& s) {
    auto& rec = s.live.agents[id];
    rec.started = static_cast<double>(tw::now_ms() / 1000);
    rec.delivered["phone"] = {token, tw::SteadyClock::now()};
  });
  notifier->start();

  auto a = Actor::load(r.ctx, id);
  std::vector<std::string> asked, later;
  std::function<Task<int>()> body = [&]() -> Task<int> {
    auto started = a->ensure_driver();
    co_await std::move(started);
    auto settled = tw::sleep(2s);
    co_await std::move(settled);
    phone->take();

    tl::PermissionItem p;
    p.request_id = "r1";
    p.kind = tl::PermissionKind::Tool;
    p.tool_name = "Bash";
    p.title = "npm test";
    p.input = json{{"command", "npm test"}};
    p.detail = tl::ToolDetail{tl::ToolDetail::Shell{"npm test", std::nullopt, std::nullopt, {}, {}}};
    auto arrived = a->on_event(ProviderEvent{ProviderEvent::Permission{std::move(p)}});
    co_await std::move(arrived);
    auto told = tw::sleep(2s);
    co_await std::move(told);
    asked = phone->take();

    // Half an hour and more, in steps of ten virtual seconds.
    r.h.set_step(10s);
    auto waited = tw::sleep(40min);
    co_await std::move(waited);
    r.h.set_step(5ms);
    later = phone->take();
    co_return 0;
  };
  r.run(body);
  ASSERT_TRUE(nt::stop_notifier(r, notifier)) << "a notifier task still runs after stop";

  EXPECT_NE(std::find(asked.begin(), asked.end(), "live update permission"), asked.end())
      << ::testing::PrintToString(asked);
  for (const auto& line : asked) EXPECT_FALSE(line.starts_with("alert")) << line;
  EXPECT_EQ(std::count(later.begin(), later.end(), "alert permission Waiting for 30 minutes"), 1)
      << ::testing::PrintToString(later);
  for (const auto& line : later) {
    if (line.starts_with("alert")) {
      EXPECT_EQ(line, "alert permission Waiting for 30 minutes");
    }
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
