// End to end on one runtime: an agent (real actor, scripted driver, real
// store and hub) asks for a permission, the owner answers, and a started
// notifier tells the registered phone twice under one collapse id: the
// request, then its resolution.
#include <gtest/gtest.h>

#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-daemon/tests/notify_rig.hpp"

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

// Opens each post with the phone's key and hands (collapse id, content) on.
tw::Task<gw::PushOutcome> record(tw::sync::Sender<std::pair<std::string, json>> tx, gw::GatewayPush p) {
  // Both parameters are taken by value, so they live in the coroutine's own frame after the lambda
  // that started it has returned.
  const std::string text = nt::open_sealed(nt::content_key(5), p.ciphertext_b64, p.seal_v2);
  // An empty text is passed on as a null JSON value, since parsing it would throw. The missing
  // content then fails the checks at the end of the test.
  tx.try_send(std::pair<std::string, json>(p.collapse_id.value_or(""), text.empty() ? json() : json::parse(text)));
  co_return gw::PushOutcome::Sent;
}

TEST(NotifyAgentFlow, OwnerAnswersARequestTheNotifierAnnounced) {
  Rig r;
  // The short name comes back as the title of both notifications.
  const auto id = r.add_agent([](tw_protocol::agent::AgentSummary& a) { a.short_name = "Tests"; });
  // The phone's key is filled with 5, which has to match the key that record opens the posts with.
  nt::pair_english_phone(r.ctx->store, 5);

  auto [tx, rx] = tw::sync::channel<std::pair<std::string, json>>(16);
  notify::Notifier::Seams seams;
  // Replaces the real posting, so the gateway created below serves as an argument and its address
  // is not contacted. The lambda keeps its own copy of the sender.
  seams.post = [tx = tx](std::shared_ptr<push::Gateway>, gw::GatewayPush p) { return record(tx, std::move(p)); };
  seams.disks = [] { return std::vector<tw::platform::DiskSample>{}; };  // this machine's disks stay out of it
  auto gateway = push::Gateway::create("https://127.0.0.1:9", push::SigningKey(tw_protocol::push::crypto::Key{}));
  auto notifier = notify::Notifier::create(r.h.rt.executor(), r.ctx->store, r.ctx->hub, gateway, "computer-1",
                                           "studio", {}, std::move(seams));
  notifier->start();

  auto a = Actor::load(r.ctx, id);
  std::vector<std::pair<std::string, json>> got;
  std::string answered = "not run";
  // The coroutine reads its captures through the lambda object, so body has to stay alive until
  // run returns. The receiver is a structured binding and is therefore captured by name.
  std::function<Task<int>()> body = [&, &rx = rx]() -> Task<int> {
    auto started = a->ensure_driver();
    co_await std::move(started);
    tl::PermissionItem p;
    p.request_id = "r1";
    p.kind = tl::PermissionKind::Tool;
    p.tool_name = "Bash";
    p.title = "npm test";
    p.input = json{{"command", "npm test"}};
    p.detail = tl::ToolDetail{tl::ToolDetail::Shell{"npm test", std::nullopt, std::nullopt, {}, {}}};
    auto arrived = a->on_event(ProviderEvent{ProviderEvent::Permission{std::move(p)}});
    co_await std::move(arrived);
    // Waits until the request's post has come through before answering it, which fixes the order
    // of the two posts.
    auto first = co_await rx.recv();
    if (first) got.push_back(std::move(*first));

    auto [rtx, rrx] = tw::sync::oneshot<actor::Result<Unit>>();
    Command c(actor::cmd::Respond{"r1", tl::DecisionAllow{}, std::nullopt, std::move(rtx)});
    auto sent = a->on_command(std::move(c));
    co_await std::move(sent);
    auto reply = co_await rrx.recv();
    // Three outcomes stay apart: a reply channel closed without a value, an error with its
    // message, and success as an empty string. The initial "not run" shows that the body did not
    // get this far.
    answered = !reply ? "no reply" : std::get_if<tw::Error>(&*reply) ? std::get<tw::Error>(*reply).message() : "";
    auto second = co_await rx.recv();
    if (second) got.push_back(std::move(*second));
    co_return 0;
  };
  r.run(body);
  // The notifier is stopped before the results are judged, so that none of its tasks outlives the
  // rig.
  ASSERT_TRUE(nt::stop_notifier(r, notifier)) << "a notifier task still runs after stop";
  EXPECT_EQ(answered, "");
  ASSERT_EQ(got.size(), 2u);
  // The same collapse id on both posts is what lets the resolution replace the request on the
  // phone.
  EXPECT_EQ(got[0].first, "req:r1");
  EXPECT_EQ(got[0].second["kind"], "permission");
  EXPECT_EQ(got[0].second["title"], "Tests");
  EXPECT_EQ(got[0].second["subtitle"], "Permission requested");
  EXPECT_EQ(got[0].second["agent_id"], id);
  EXPECT_EQ(got[1].first, "req:r1");
  EXPECT_EQ(got[1].second["kind"], "resolved");
  EXPECT_EQ(got[1].second["body"], "Allowed · agent resumed");
  EXPECT_EQ(got[1].second["subtitle"], got[0].second["subtitle"]);
  EXPECT_EQ(got[1].second["title"], "Tests");
  // The setting holds the local day and a count, so this first answer of a fresh store leaves a 1
  // after the day.
  const auto counted = r.ctx->store.setting("notify.answered_today");
  EXPECT_EQ(counted, notify::local_day() + " 1");
}

}  // namespace

}  // namespace TW_UNIT_ID
