// share.state and share.invite through `dispatch`: without a share manager,
// with one over a temporary database and the agent manager of the agent
// rig, the agent looked up before the manager is asked, result keys in
// sorted order, and the `share_changed` event in its own key order reaching
// only clients that show shared sessions.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents::testing;
using tarnwell::session::Caps;
using tarnwell::session::Outcome;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
namespace rpc = tw_protocol::rpc;

// Members are built in declaration order, so `fabric` has to stand before `endpoint`, which is
// bound from it. `app->share` stays empty until a test calls `enable`; that empty pointer is the
// switched-off state.
struct ShareMethods : ::testing::Test {
  Rig r{60, true};
  tw_p2p::Fabric fabric;
  std::shared_ptr<tw_p2p::Endpoint> endpoint = fabric.bind({});
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<Caps> caps = std::make_shared<Caps>(false);

  ShareMethods() {
    app->store = r.ctx->store;
    app->hub = r.ctx->hub;
    app->agents = r.manager;
  }
  // The manager gets the same store and hub as `app`, so what it publishes reaches a receiver
  // subscribed on `r.ctx->hub`.
  void enable() { app->share = share::manager::Manager::create(r.h.rt.executor(), endpoint, "Studio", r.ctx->store, r.ctx->hub); }

  // The parameters are taken by value because a coroutine keeps its own copies of them in its
  // frame; references could dangle once the call is suspended.
  static Task<Outcome> dispatched(std::shared_ptr<App> app, std::shared_ptr<Caps> caps, std::string method,
                                  std::string params) {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    auto op = session::dispatch(std::move(app), std::make_shared<Subscriptions>(),
                                std::make_shared<const Peer>(Peer::local()), std::move(caps), std::move(f));
    co_return co_await std::move(op);
  }
  // Folds both outcomes into one string, so a test can compare a result or a refusal in the same
  // way: the JSON text as it is, or the code name, a space and the message, as in `not_found no
  // agent nobody`.
  std::string answer(std::string method, std::string params = "{}") {
    std::function<Task<Outcome>()> f = [&]() { return dispatched(app, caps, method, params); };
    const Outcome o = r.run(f, 5ms);
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  // The doubled braces are literal ones to fmt. The id goes in without JSON escaping, so it must
  // hold no quotes or backslashes.
  static std::string invite_params(const std::string& agent_id) {
    return fmt::format(
        R"({{"agent_id":"{}","grants":{{"read":"off","edit":"off","command":"off","git":"off","delete":"off",)"
        R"("network":"off","screen":"off"}},"duration":"hour"}})",
        agent_id);
  }
};

TEST_F(ShareMethods, SwitchedOff) {
  const std::string id = r.add_agent();
  EXPECT_EQ(answer("share.state"), "null");
  EXPECT_EQ(answer("share.invite", invite_params(id)), "bad_request shared sessions are unavailable");
  // An unknown agent gets the same refusal as a real one, so the missing manager is noticed before
  // the agent is looked up.
  EXPECT_EQ(answer("share.invite", invite_params("nobody")), "bad_request shared sessions are unavailable");
}

TEST_F(ShareMethods, StateAndInvite) {
  enable();
  // Subscribed before the invite, so that its event is waiting in `rx` when the test drains it at
  // the end.
  auto rx = r.ctx->hub.subscribe();
  const std::string id = r.add_agent([](auto& s) { s.title = "Login fix"; });
  EXPECT_EQ(answer("share.state"), "null");
  // The agent is looked up first: the manager is never asked.
  EXPECT_EQ(answer("share.invite", invite_params("nobody")), "not_found no agent nobody");
  // The refused invite left no session behind.
  EXPECT_EQ(answer("share.state"), "null");

  const std::string made = answer("share.invite", invite_params(id));
  // `ordered_json` keeps the keys as they stand in the text. Plain `nlohmann::json` sorts them
  // while parsing, and the order check below would then pass for any answer.
  const auto tree = nlohmann::ordered_json::parse(made);
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << made;
  EXPECT_EQ(keys.size(), 26u);
  EXPECT_EQ(tree["stage"], "inviting");
  EXPECT_EQ(tree["agent_id"], id);
  EXPECT_EQ(tree["agent_here"]["name"], "Login fix");
  EXPECT_EQ(answer("share.state"), made);
  EXPECT_EQ(answer("share.invite", invite_params(id)), "bad_request dismiss the previous shared session first");

  // One `share_changed`, its snapshot in the record's own key order, for
  // clients that show shared sessions only.
  std::vector<tw_protocol::rpc::Event> changed;
  // `try_recv` does not wait, so the loop ends once the queue is empty. The type filter drops
  // other events, and the count of one also shows that neither refused invite published anything.
  while (auto got = rx.try_recv())
    if (got->is_event() && got->event->event.type() == "share_changed") changed.push_back(got->event->event);
  ASSERT_EQ(changed.size(), 1u);
  const auto& payload = std::get<rpc::event::ShareChanged>(changed[0].kind).share;
  ASSERT_TRUE(payload);
  const auto event_tree = nlohmann::ordered_json::parse(payload->text);
  std::vector<std::string> order;
  for (auto it = event_tree.begin(); it != event_tree.end(); ++it) order.push_back(it.key());
  const std::vector<std::string> table{
      "session_id", "side",       "stage",      "agent_id", "computer_name", "folder",     "host_folder",
      "invite",     "peer",       "sas",        "key_change", "rules",       "here",       "there",
      "duration",   "started_at", "ends_at",    "link",     "extension",     "agent_here", "agent_there",
      "repo_here",  "repo_there", "protections", "ended",   "ended_by"};
  // The same 26 keys as in the answer, but unsorted: `session_id` leads here, while `agent_here`
  // comes first in the sorted result.
  EXPECT_EQ(order, table);
  const Subscriptions none;
  Caps shows(false), plain(false);
  // The two clients differ in this one capability, so it alone decides between the two results
  // below.
  shows.set({"shared"}, true);
  EXPECT_TRUE(session::forwards(changed[0], std::nullopt, Peer::local(), shows, none));
  EXPECT_FALSE(session::forwards(changed[0], std::nullopt, Peer::local(), plain, none));
}

}  // namespace

}  // namespace TW_UNIT_ID
