// The agent, provider and timeline methods through `dispatch`, over the
// agent manager with scripted drivers, a temporary database and a virtual
// clock: client features, audit rows, page limits, watch chats, actors
// started or left alone, and the work-drain lock around "send the queue now".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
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
namespace json = tw_protocol::json;
namespace tl = tw_protocol::timeline;
using tw_agent::ProviderEvent;

// A share manager that knows one watch chat.
struct OneWatchChat : service::ShareManager {
  std::string id;
  explicit OneWatchChat(std::string id) : id(std::move(id)) {}
  void start() override {}
  // Matches one exact id, so share-2 stays unknown to the same manager that accepts share-1, even
  // for a client that may see shared chats.
  bool is_watch_chat(const std::string& agent_id) override { return agent_id == id; }
};

// The methods run against one set of app, subscriptions and caps per test, so what an earlier call
// announced or followed still holds for later calls. That makes the order of calls in a test
// matter.
struct AgentMethods : ::testing::Test {
  // Declared first because the constructor body reads its context and manager; being first, it is
  // also destroyed last, after the app that refers to the same parts.
  Rig r{60, true, {"testagent"}};
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<Subscriptions> subs = std::make_shared<Subscriptions>();
  std::shared_ptr<Caps> caps = std::make_shared<Caps>(false);
  // How far virtual time moves while the system waits.
  std::chrono::nanoseconds step = 5ms;

  // The app gets the rig's own store, hub, manager and providers, so a test can write a row
  // through `r` and see it through a method, or the reverse. `share` is not set here; a test that
  // needs watch chats sets it itself.
  AgentMethods() {
    app->store = r.ctx->store;
    app->hub = r.ctx->hub;
    app->agents = r.manager;
    app->providers = r.ctx->providers;
  }

  // Takes its arguments by value, so the coroutine frame owns them. `run_request` depends on this,
  // because its task runs on while the test body does other things. The request id is fixed at 1:
  // the outcome comes back as the return value, so nothing has to be matched by id.
  static Task<Outcome> dispatched(std::shared_ptr<App> app, std::shared_ptr<Subscriptions> subs,
                                  std::shared_ptr<Caps> caps, std::string method, std::string params) {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    auto op = session::dispatch(std::move(app), std::move(subs), std::make_shared<const Peer>(Peer::local()),
                                std::move(caps), std::move(f));
    co_return co_await std::move(op);
  }
  // The result text, or "code message".
  static std::string shown(const Outcome& o) {
    // Success and failure become one string, so a table of cases can hold either. An error reads
    // like "not_found no agent nope"; a success is the result text unchanged, which lets tests
    // compare it byte for byte.
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  // The lambda holds `method` and `params` by reference. This works because `r.run` hands back the
  // finished outcome before this function returns, and `dispatched` copies both strings into its
  // own frame.
  std::string answer(std::string method, std::string params = "{}") {
    std::function<Task<Outcome>()> f = [&]() { return dispatched(app, subs, caps, method, params); };
    return shown(r.run(f, step));
  }
  // An error answer such as "bad_request message is empty" does not parse as JSON. The test is
  // then marked failed with that text, and null is returned instead of an exception, so the caller
  // goes on running.
  json::Value value(std::string method, std::string params = "{}") {
    const std::string text = answer(std::move(method), std::move(params));
    try {
      return json::parse(text);
    } catch (...) {
      ADD_FAILURE() << text;
      return nullptr;
    }
  }
  // Counts rows whose action and detail match exactly and whose actor is 'user'; a row written
  // under another actor does not count. It reads the store directly, past the methods under test.
  int audits(const std::string& action, const std::string& detail) {
    return static_cast<int>(r.ctx->store.with([&](store::sql::Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM audit_log WHERE action = ?1 AND detail = ?2 AND actor = 'user'");
      st.bind_all(action, detail);
      st.step();
      return st.int64(0);
    }));
  }
  // The status is set to Idle before `edit` runs, so a test can override it. An empty `edit` is
  // skipped, since calling an empty std::function throws. The agent is stored without a running
  // actor.
  std::string agent(std::function<void(tw_protocol::agent::AgentSummary&)> edit = {}) {
    return r.add_agent([edit](auto& s) {
      s.status = AgentStatus::Idle;
      if (edit) edit(s);
    });
  }
  void add_items(const std::string& id, int n) {
    // One number serves as id suffix, order and time: item 1100 is "u1100" with sequence 1100.
    // Page checks can therefore name the item they expect at a given place.
    for (int i = 1; i <= n; ++i)
      r.ctx->store.upsert_item(tl::TimelineItem{"u" + std::to_string(i), id, static_cast<uint64_t>(i),
                                                static_cast<uint64_t>(i), std::nullopt, i, i,
                                                tl::KindUserMessage{"m" + std::to_string(i), 0, std::nullopt},
                                                std::nullopt});
  }
  // Waits (virtual time) until `ready` holds; false after 60 s.
  bool wait_for(std::function<bool()> ready) {
    // The closure must outlive the coroutine it starts, because the coroutine reaches `ready`
    // through it. Keeping it in a local until `r.run` returns ensures that.
    std::function<Task<bool>()> f = [&]() -> Task<bool> {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      // 600 waits of 100 ms make the 60 s. The condition is tested before each wait and once more
      // at the end, so one that becomes true during the last wait still counts.
      for (int i = 0; i < 600 && !ready(); ++i) {
        t.expires_after(100ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return ready();
    };
    return r.run(f, step);
  }
};

std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> out;
  // Agent entries carry an id; provider entries have none and are listed by their provider name,
  // so one helper serves both lists.
  for (const auto& a : list) out.push_back(a.contains("id") ? a["id"].get<std::string>() : a["provider"].get<std::string>());
  return out;
}

// ---- listing and client features ------------------------------------------------------

TEST_F(AgentMethods, ListsFollowTheAnnouncedFeatures) {
  // Without an end time the task counts as still running and is shown to either kind of client.
  // The ended one below appears after background_history is announced, which is why the newest
  // agent has 1 task before and 2 after.
  tw_protocol::agent::BackgroundTask running{"t1", "shell", "build", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Ended just now: the store keeps a finished task on the card for a while.
  tw_protocol::agent::BackgroundTask ended{"t2",         "shell", "test", 1, std::nullopt, std::string("completed"),
                                           tw::now_ms(), std::nullopt};
  // The update times 1, 2 and 3 fix the expected order, newest first: plain, acp, archived. Being
  // the oldest, the archived agent comes last when it is asked for.
  const auto archived = agent([](auto& s) {
    s.updated_at = 1;
    s.archived_at = 2;
  });
  const auto acp = agent([](auto& s) {
    s.provider = *tw_agent::Provider::parse("testagent");
    s.updated_at = 2;
  });
  const auto plain = agent([&](auto& s) {
    s.updated_at = 3;
    s.background = {running, ended};
  });

  struct Case {
    const char* label;
    const char* params;
    std::vector<std::string> ids;
    size_t tasks;  // background tasks of the newest agent
  };
  // The testagent agent is missing from both rows: asking for archived agents does not bring back
  // one whose provider the client has not announced support for.
  const std::vector<Case> before = {
      {"no features", "{}", {plain}, 1},
      {"no features, archived too", R"({"include_archived":true})", {plain, archived}, 1},
  };
  const std::vector<Case> after = {
      {"acp and background history", "{}", {plain, acp}, 2},
      {"archived too", R"({"include_archived":true})", {plain, acp, archived}, 2},
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const json::Value list = value("agents.list", c.params);
      EXPECT_EQ(ids_of(list), c.ids) << c.label;
      // Indexing an empty list would be undefined, so the size is tested first. A list that is
      // wrongly empty has already been reported by the id comparison above.
      if (!list.empty()) {
        EXPECT_EQ(list[0]["background"].size(), c.tasks) << c.label;
      }
    }
  };
  // Must run before client.features is called, because announced features stay in `caps` for the
  // rest of the test.
  check(before);
  auto providers = ids_of(value("providers.list"));
  EXPECT_EQ(std::count(providers.begin(), providers.end(), "testagent"), 0);
  EXPECT_EQ(std::count(providers.begin(), providers.end(), "claude"), 1);

  // A successful answer is a JSON object, while an error starts with its code name. Looking at the
  // first character checks for success without fixing the object's contents.
  EXPECT_EQ(answer("client.features", R"({"features":["acp","background_history"]})").substr(0, 1), "{");
  check(after);
  providers = ids_of(value("providers.list", R"({"refresh":true})"));
  EXPECT_EQ(std::count(providers.begin(), providers.end(), "testagent"), 1);

  // A refresh detects the programs again before the list answers.
  std::filesystem::remove(r.dir / "bin" / "claude");
  // Without `refresh` the earlier detection is still reported, so claude counts as installed
  // although its program was just removed. The refreshed list below then turns the same entry to
  // false.
  EXPECT_EQ(value("providers.list")[0]["installed"], true);
  const json::Value again = value("providers.list", R"({"refresh":true})");
  EXPECT_EQ(again[0]["provider"], "claude");
  EXPECT_EQ(again[0]["installed"], false);
}

// ---- errors, audit rows and events ------------------------------------------------------

TEST_F(AgentMethods, ErrorsAuditsAndEvents) {
  const auto id = agent([](auto& s) {
    s.background = {{"t1", "shell", "build", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  });
  // Subscribed before the cases run, so the events they publish can be drained and counted
  // afterwards.
  auto rx = r.ctx->hub.subscribe();
  struct Case {
    std::string method, params, answer;
  };
  // The rows share one stored agent with no actor. Unknown ids are not treated alike: deleting
  // "nope" succeeds, fetching its timeline gives an empty page, but subscribing to it fails.
  // "share-1" is refused where "nope" gets an empty page, so the fetch tells the two kinds of id
  // apart. Task ids are case-sensitive: T1 does not find t1.
  const std::vector<Case> cases = {
      {"agents.respond", fmt::format(R"({{"agent_id":"{}","request_id":"r1","decision":{{"decision":"allow"}}}})", id),
       "bad_request the agent is no longer running; the request expired"},
      {"agents.set_mode", R"({"agent_id":"nope","mode":"auto"})", "not_found no agent nope"},
      {"agents.send", R"({"agent_id":"nope","text":"hi","client_message_id":"m1"})", "not_found no agent nope"},
      {"agents.send", fmt::format(R"({{"agent_id":"{}","text":" \n ","client_message_id":"m1"}})", id),
       "bad_request message is empty"},
      {"agents.create", R"({"spec":{"provider":"claude","cwd":"/","mode":"ask"}})",
       "bad_request invalid params: missing field `client_request_id`"},
      {"agents.send", fmt::format(R"({{"agent_id":"{}","text":"hi"}})", id),
       "bad_request invalid params: missing field `client_message_id`"},
      {"agents.rename", fmt::format(R"({{"agent_id":"{}","title":" \t "}})", id), "bad_request title is empty"},
      {"agents.rename", R"({"agent_id":"nope","title":"x"})", "not_found no agent nope"},
      {"agents.stop_task", fmt::format(R"({{"agent_id":"{}","task_id":"t1"}})", id),
       "bad_request the agent is not running"},
      {"agents.task_output", fmt::format(R"({{"agent_id":"{}","task_id":"T1"}})", id),
       "bad_request no background task T1"},
      {"agents.set_model", R"({"agent_id":"nope"})", "not_found no agent nope"},
      {"agents.archive", R"({"agent_id":"nope","archived":false})", "not_found no agent nope"},
      {"agents.delete", R"({"agent_id":"nope"})", "{}"},
      {"agents.interrupt", fmt::format(R"({{"agent_id":"{}"}})", id), "{}"},
      {"timeline.subscribe", R"({"agent_id":"nope"})", "not_found no agent nope"},
      {"timeline.fetch", R"({"agent_id":"nope"})",
       R"({"agent_id":"nope","has_newer":false,"has_older":false,"items":[],"max_seq":0})"},
      {"timeline.fetch", R"({"agent_id":"share-1"})", "bad_request unknown shared chat"},
      {"timeline.unsubscribe", R"({"agent_id":"never"})", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.method, c.params), c.answer) << c.method << " " << c.params;

  // A refused answer leaves no row, whereas the mode change and the delete are recorded even
  // though "nope" does not exist. The audit trail thus follows different rules for different
  // methods.
  EXPECT_EQ(audits("permission.respond", id + " r1 allow"), 0);
  EXPECT_EQ(audits("agent.set_mode", "nope auto"), 1);
  EXPECT_EQ(audits("agent.delete", "nope"), 1);
  // The failed timeline.subscribe must not leave a subscription behind for an agent that does not
  // exist.
  EXPECT_FALSE(subs->contains("nope"));
  // Nothing above started an actor, not even the interrupt.
  EXPECT_FALSE(r.manager->is_live(id));
  // An empty log means no driver was called, which is a stronger check than the actor being absent
  // at the end.
  EXPECT_TRUE(r.fakes->log->all().empty());
  // The one removal event comes from deleting "nope": the delete announces the removal even when
  // there was no stored agent.
  const auto removed = of<rpc::event::AgentRemoved>(drain(rx));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].agent_id, "nope");
  // The stored task still answers its output from the card.
  EXPECT_EQ(value("agents.task_output", fmt::format(R"({{"agent_id":"{}","task_id":"t1"}})", id))["ended"], false);
}

TEST_F(AgentMethods, RenameArchiveAndDeleteChangeTheStoredAgent) {
  const auto id = agent();
  // Outer white space is trimmed before storing: "  Login fix \n" becomes "Login fix", and the
  // short name takes the same text. The \n is a JSON escape inside the raw string, so the method
  // receives a real line break.
  EXPECT_EQ(answer("agents.rename", fmt::format(R"({{"agent_id":"{}","title":"  Login fix \n"}})", id)), "{}");
  auto card = r.manager->get(id);
  EXPECT_EQ(card.title, "Login fix");
  EXPECT_EQ(card.short_name, std::optional<std::string>("Login fix"));

  // A running agent is closed by archiving; un-archiving does not start it.
  EXPECT_EQ(answer("agents.unqueue", fmt::format(R"({{"agent_id":"{}","message_id":"none"}})", id)),
            "bad_request the message was already sent");
  // The unqueue was refused, yet it started the actor. The test uses that to get a live agent
  // without sending a prompt, so that archiving has something to close.
  EXPECT_TRUE(r.manager->is_live(id));
  EXPECT_EQ(answer("agents.archive", fmt::format(R"({{"agent_id":"{}","archived":true}})", id)), "{}");
  EXPECT_TRUE(r.manager->get(id).archived_at.has_value());
  EXPECT_FALSE(r.manager->is_live(id));  // closed before the answer
  EXPECT_EQ(answer("agents.archive", fmt::format(R"({{"agent_id":"{}","archived":false}})", id)), "{}");
  EXPECT_FALSE(r.manager->get(id).archived_at.has_value());
  EXPECT_FALSE(r.manager->is_live(id));

  // Switching a provider starts the actor first.
  const auto other = agent();
  EXPECT_EQ(answer("agents.switch_provider", fmt::format(R"({{"agent_id":"{}","provider":"testagent"}})", other)),
            R"({"applied":true})");
  EXPECT_TRUE(r.manager->is_live(other));

  // A new subscription, taken just before the delete, so the count below covers events from here
  // on.
  auto rx = r.ctx->hub.subscribe();
  EXPECT_EQ(answer("agents.delete", fmt::format(R"({{"agent_id":"{}"}})", id)), "{}");
  // Searching the list with archived agents included shows that the agent is gone, not merely
  // hidden from the normal list.
  EXPECT_EQ(answer("agents.list", R"({"include_archived":true})").find(id), std::string::npos);
  EXPECT_EQ(of<rpc::event::AgentRemoved>(drain(rx)).size(), 1u);
  EXPECT_EQ(audits("agent.delete", id), 1);
}

TEST_F(AgentMethods, CreateOnceThenModelAndMessagesOfAStoppedAgent) {
  const std::string create =
      fmt::format(R"({{"spec":{{"provider":"claude","cwd":"{}","mode":"ask"}},"client_request_id":"req-1"}})",
                  r.dir.path().string());
  const json::Value first = value("agents.create", create);
  // The same client_request_id stands for the same request, so the repeat returns the first
  // agent's id and the list below still holds one agent. A client can thus repeat a create whose
  // answer it lost.
  const json::Value again = value("agents.create", create);
  ASSERT_TRUE(first.contains("id")) << first;
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(value("agents.list").size(), 1u);
  const std::string id = first["id"];
  // Just the key and value, without braces, so the calls below can close the object at once or
  // append more fields to it.
  const std::string a = "\"agent_id\":\"" + id + "\"";
  EXPECT_FALSE(r.manager->is_live(id)) << "no prompt, so nothing started";

  // Without an actor the selection is checked and written to the card.
  struct Case {
    std::string params, answer;
    std::optional<std::string> model, effort;
  };
  // The rows build on each other. The first stores opus and high; the two refused ones must leave
  // that pair untouched, one for the form of the name and one for a model the provider does not
  // offer. The last row omits both fields, which clears both rather than keeping them.
  const std::vector<Case> cases = {
      {"{" + a + R"(,"model":"opus","effort":"high"})", "{}", "opus", "high"},
      {"{" + a + R"(,"model":"-x"})", "bad_request invalid provider model", "opus", "high"},
      {"{" + a + R"(,"model":"nobody"})", "bad_request model is unavailable for this provider", "opus", "high"},
      {"{" + a + "}", "{}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer("agents.set_model", c.params), c.answer) << c.params;
    const auto card = r.manager->get(id);
    EXPECT_EQ(card.model, c.model) << c.params;
    EXPECT_EQ(card.effort, c.effort) << c.params;
  }
  EXPECT_FALSE(r.manager->is_live(id));

  // Following a timeline twice leaves one subscription; one unsubscribe ends it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(value("timeline.subscribe", "{" + a + "}")["items"].size(), 0u);
  EXPECT_TRUE(subs->contains(id));
  EXPECT_EQ(answer("timeline.unsubscribe", "{" + a + "}"), "{}");
  EXPECT_FALSE(subs->contains(id));

  // An image alone is a message.
  EXPECT_EQ(answer("agents.send", "{" + a +
                                      R"(,"text":"","images":[{"media_type":"image/png","data_base64":"iVBORw0KGgo="}],)"
                                      R"("client_message_id":"m1"})"),
            R"({"queued":false})");
  // Unlike the model changes above, a send needs the actor and starts it.
  EXPECT_TRUE(r.manager->is_live(id));
}

TEST_F(AgentMethods, AnswerIsAuditedOnceAfterTheActorTookIt) {
  const auto id = agent();
  // This send starts the actor and with it a driver. `r.fakes->last` below refers to that driver,
  // so the send has to come first.
  EXPECT_EQ(answer("agents.send", fmt::format(R"({{"agent_id":"{}","text":"go","client_message_id":"m1"}})", id)),
            R"({"queued":false})");
  tl::PermissionItem p;
  p.request_id = "r1";
  p.kind = tl::PermissionKind::Tool;
  p.tool_name = "Bash";
  p.title = "Run a command";
  p.input = nlohmann::json{{"command", "make"}};
  std::function<Task<int>()> ask = [&]() -> Task<int> {
    // The permission request enters through the driver's event channel, the way a provider reports
    // one, so the actor learns of "r1" by its normal route.
    auto op = r.fakes->last->events.send(ProviderEvent{ProviderEvent::Permission{p}});
    co_await std::move(op);
    co_return 0;
  };
  r.run(ask, step);
  // The event is handled by another task, so sending it does not mean it was processed. Waiting
  // for the attention mark ensures the actor knows "r1" before the answers below arrive.
  ASSERT_TRUE(wait_for([&] { return r.manager->get(id).attention.has_value(); }));
  // The % and $ stand for the agent id and the request id. Each occurs once here, which the single
  // replacements in `with` rely on.
  const std::string respond = R"({"agent_id":"%","request_id":"$","decision":{"decision":"allow"}})";
  auto with = [&](std::string request) {
    std::string s = respond;
    s.replace(s.find('%'), 1, id);
    s.replace(s.find('$'), 1, request);
    return s;
  };
  // `rfind` with position 0 can match just at the start, so this asks whether the answer begins
  // with the error code, whatever message follows.
  EXPECT_NE(answer("agents.respond", with("other")).rfind("bad_request", 0), std::string::npos);
  // Here the actor is live and still refuses, so the missing row shows that auditing depends on
  // the actor accepting the answer, not merely on its running.
  EXPECT_EQ(audits("permission.respond", id + " other allow"), 0);
  EXPECT_EQ(answer("agents.respond", with("r1")), "{}");
  EXPECT_EQ(audits("permission.respond", id + " r1 allow"), 1);
  EXPECT_EQ(answer("agents.set_mode", fmt::format(R"({{"agent_id":"{}","mode":"full"}})", id)), "{}");
  EXPECT_EQ(audits("agent.set_mode", id + " full"), 1);
  EXPECT_EQ(answer("agents.interrupt", fmt::format(R"({{"agent_id":"{}"}})", id)), "{}");
  // The driver's own log shows that the three accepted calls reached it, once each. The refused
  // answer to "other" has a different entry text and would not be counted here.
  const auto calls = r.fakes->log->all();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "respond:r1:allow"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_mode:full"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "interrupt"), 1);
}

// ---- timeline pages ----------------------------------------------------------------------

TEST_F(AgentMethods, PageLimitsAndWatchChats) {
  const auto id = agent();
  // Both counts exceed their page limit, 1100 against 1000 and 100 against 60. Even the largest
  // page leaves older items behind, which the shared has_older check below needs.
  add_items(id, 1100);
  add_items("share-1", 100);  // the watch chat's copy
  struct Case {
    const char* label;
    std::string method, params;
    size_t items;
  };
  const std::string a = "\"agent_id\":\"" + id + "\"";
  // These rows are read from the newest end, so has_newer is false and has_older is true
  // throughout. An absent limit gives 200 items, and out-of-range limits are brought into range
  // instead of refused. A watch chat has the lower ceiling of 60, which is also its default.
  const std::vector<Case> cases = {
      {"no limit", "timeline.subscribe", "{" + a + "}", 200},
      {"0 counts as 1", "timeline.subscribe", "{" + a + ",\"limit\":0}", 1},
      {"above 1000", "timeline.subscribe", "{" + a + ",\"limit\":5000}", 1000},
      {"five", "timeline.fetch", "{" + a + ",\"limit\":5}", 5},
      {"fetch above 1000", "timeline.fetch", "{" + a + ",\"limit\":5000}", 1000},
      {"watch chat, no limit", "timeline.subscribe", R"({"agent_id":"share-1"})", 60},
      {"watch chat, above 60", "timeline.fetch", R"({"agent_id":"share-1","limit":5000})", 60},
      {"watch chat, below 60", "timeline.fetch", R"({"agent_id":"share-1","limit":7})", 7},
  };
  app->share = std::make_shared<OneWatchChat>("share-1");
  EXPECT_EQ(answer("timeline.fetch", R"({"agent_id":"share-1"})"), "bad_request unknown shared chat")
      << "the client did not announce shared sessions";
  // A client without the feature gets the same text for a known and an unknown shared chat, so the
  // answer does not reveal which ones exist.
  EXPECT_EQ(answer("timeline.fetch", R"({"agent_id":"share-2"})"), "bad_request unknown shared chat");
  EXPECT_EQ(answer("client.features", R"({"features":["shared"]})").substr(0, 1), "{");
  // Announcing the feature is not enough: the share manager must also know the id.
  EXPECT_EQ(answer("timeline.fetch", R"({"agent_id":"share-2"})"), "bad_request unknown shared chat");
  for (const auto& c : cases) {
    const json::Value page = value(c.method, c.params);
    EXPECT_EQ(page["items"].size(), c.items) << c.label;
    EXPECT_EQ(page["has_newer"], false) << c.label;
    EXPECT_EQ(page["has_older"], true) << c.label;
  }
  EXPECT_TRUE(subs->contains(id));
  EXPECT_TRUE(subs->contains("share-1"));

  // Paging by sequence and position.
  const json::Value tail = value("timeline.fetch", "{" + a + ",\"after_seq\":1100}");
  EXPECT_TRUE(tail["items"].empty());
  EXPECT_EQ(tail["max_seq"], 1100);
  EXPECT_EQ(tail["has_older"], true);
  // Reading forward starts at the oldest item after the given sequence: after 0 with limit 3 gives
  // u1 to u3. Nothing lies before them and 1097 items follow, so the two flags are the reverse of
  // the newest page's.
  const json::Value head = value("timeline.fetch", "{" + a + ",\"after_seq\":0,\"limit\":3}");
  EXPECT_EQ(head["items"][0]["id"], "u1");
  EXPECT_EQ(head["has_older"], false);
  EXPECT_EQ(head["has_newer"], true);
  // The position is 2^64 - 1, above the signed 64-bit range; wrapped to signed it would be -1 and
  // match no item. It has to count as lying past the end, giving u1099 and u1100. has_newer is
  // true here although u1100 is the last stored item.
  const json::Value huge = value("timeline.fetch", "{" + a + ",\"before_pos\":18446744073709551615,\"limit\":2}");
  EXPECT_EQ(huge["items"][1]["id"], "u1100");
  EXPECT_EQ(huge["has_newer"], true);

  // A page that cannot be read keeps the subscription made before it.
  subs->remove(id);
  // Dropping the table makes the page read fail while the agent's own record stays available. It
  // comes last because no timeline can be read afterwards.
  r.ctx->store.with([](store::sql::Connection& c) { c.exec("DROP TABLE timeline_items"); });
  EXPECT_EQ(answer("timeline.subscribe", "{" + a + "}").rfind("bad_request", 0), 0u);
  EXPECT_TRUE(subs->contains(id));
}

TEST_F(AgentMethods, PagesAreWordedInTheClientsLanguage) {
  const auto id = agent();
  tl::PermissionItem p;
  p.request_id = "r1";
  p.kind = tl::PermissionKind::Tool;
  p.tool_name = "computer_view";
  p.title = "View";
  p.input = nlohmann::json{{"app", "Safari"}};
  // The user message merely fills the kind so that the item can be built in one expression; the
  // next line replaces it with the permission.
  tl::TimelineItem item{"p1", id, 1, 1, std::nullopt, 1, 1, tl::KindUserMessage{"x", 0, std::nullopt}, std::nullopt};
  item.kind = p;
  r.ctx->store.upsert_item(item);
  const std::string params = R"({"agent_id":")" + id + R"("})";
  // No language has been announced yet, so this page shows the default wording, Turkish.
  const json::Value turkish = value("timeline.fetch", params);
  EXPECT_EQ(value("timeline.subscribe", params), turkish);
  ASSERT_EQ(answer("client.features", R"({"features":[],"language":"en"})").substr(0, 1), "{");
  json::Value english = value("timeline.fetch", params);
  EXPECT_EQ(value("timeline.subscribe", params), english);

  // Both sentences come from the same stored row, which holds neither: the wording is made when
  // the page is served, so changing the language needs no change to stored items.
  EXPECT_NE(json::dump(turkish).find("Safari penceresini okumak istiyor"), std::string::npos) << turkish;
  EXPECT_NE(json::dump(english).find("Wants to view Safari"), std::string::npos) << english;
  // Only the worded texts differ.
  json::Value rest_tr = turkish, rest_en = english;
  // With the "human" part taken out, the pages must be equal. A translation that also touched the
  // title, the input or the ids would fail here.
  rest_tr["items"][0]["kind"].erase("human");
  rest_en["items"][0]["kind"].erase("human");
  EXPECT_EQ(rest_tr, rest_en);
}

// The page text is written row by row (each stored row decoded, localised and
// written before the next); it must be exactly the text of the page decoded
// whole, localised and written with sorted keys, for every kind of item, rows
// that do not decode or that differ from the writer's own form, both
// languages, every way of paging, and both methods.
TEST_F(AgentMethods, PagesWrittenRowByRowAreTheDecodedPagesText) {
  const auto id = agent();
  auto& store = r.ctx->store;
  uint64_t seq = 0;
  // Ids, order and times follow one counter, and integer division groups the turns: items 1 to 3
  // belong to turn-0, items 4 to 7 to turn-1.
  auto put = [&](tl::ItemKind kind, std::optional<tl::ShareMark> share = std::nullopt) {
    ++seq;
    tl::TimelineItem it{"i" + std::to_string(seq), id, seq, seq, "turn-" + std::to_string(seq / 4),
                        static_cast<int64_t>(1'760'000'000'000 + seq), static_cast<int64_t>(1'760'000'000'500 + seq),
                        std::move(kind), std::move(share)};
    store.upsert_item(it);
  };
  // Stores the text as given, past the normal writer. The row's id and order come from the
  // counter, not from the JSON, so a row whose JSON says "seq":1 still sits at the end of the
  // timeline.
  auto raw = [&](std::string json) {
    ++seq;
    store.upsert_item_json(id, "i" + std::to_string(seq), static_cast<int64_t>(seq), static_cast<int64_t>(seq), json);
  };
  // One text gathers the characters that need care in JSON: quotes, a backslash, line breaks,
  // tabs, a bare control character, and letters and a symbol of several UTF-8 bytes.
  put(tl::KindUserMessage{"çok güzel \"quoted\" \\ back\nline\ttab \x01 ctl 🙂", 2, std::string("phone")});
  put(tl::KindAssistantMessage{std::string(300, 'a') + " é", true});
  put(tl::KindReasoning{"thinking…", false});
  put(tl::ToolCall{"c1", "Bash", tl::ToolStatus::Completed,
                   tl::ToolDetail{tl::ToolDetail::Shell{"cargo test", std::string("Run"), std::string("/tmp"),
                                                        std::string(200, 'o'), 0}},
                   std::nullopt, std::string("c0")});
  put(tl::ToolCall{"c2", "Edit", tl::ToolStatus::Failed, tl::ToolDetail{tl::ToolDetail::Edit{"/a.rs", std::nullopt}},
                   std::string("denied"), std::nullopt});
  put(tl::ToolCall{"c3", "mcp__x__y", tl::ToolStatus::Running,
                   tl::ToolDetail{tl::ToolDetail::Mcp{"x", "y", std::string(R"({"b":1,"a":{"z":true}})"), std::nullopt}},
                   std::nullopt, std::nullopt});
  put(tl::KindTodo{{{"one", tl::TodoStatus::Pending}, {"two", tl::TodoStatus::Completed}}});
  {
    tl::PermissionItem p;  // worded anew in the client's language
    p.request_id = "r1";
    p.kind = tl::PermissionKind::Tool;
    p.tool_name = "computer_view";
    p.title = "View";
    p.input = nlohmann::json{{"app", "Safari"}};
    put(p);
    tl::PermissionItem q;  // an older record: its codes are completed
    q.request_id = "r2";
    q.kind = tl::PermissionKind::Question;
    q.tool_name = "AskUserQuestion";
    q.title = "Ask";
    q.human = tl::PermissionHuman{std::nullopt, std::nullopt, "Bir soru soruyor", std::nullopt};
    q.input = nlohmann::json{{"b", 1}, {"a", {{"z", true}, {"c", nullptr}}}};
    q.resolution = tl::PermissionResolution{tl::PermissionDecision{tl::PermissionDecision::Deny{std::string("no"), true}},
                                            5, "panel"};
    put(q);
  }
  // The prefix is taken from the notifier's texts instead of being spelled out, so the stored row
  // keeps matching the Turkish wording if that changes.
  put(tl::KindNotice{tl::NoticeLevel::Info, std::string("trusted_command"),
                     std::string(notify::texts::trusted_prefix(tw_protocol::language::Language::Turkish)) + "ls -la"});
  put(tl::KindNotice{tl::NoticeLevel::Warning, std::nullopt, "careful"});
  put(tl::KindError{"it broke"});
  {
    tl::TurnSummary t;
    t.outcome = tl::TurnOutcome::Completed;
    t.duration_ms = 1200;
    // 0.125 has an exact binary form, so rounding cannot cause a difference between the two texts.
    t.cost_usd = 0.125;
    t.files = {{"/r", "a.txt", 3, 1, tl::FileChangeKind::Modified}};
    put(t);
  }
  {
    tl::ShareMark m;
    m.ask_text = "please";
    put(tl::KindUserMessage{"shared", 0, std::nullopt}, m);
  }
  // Rows another writer left: escapes the writer would not make, a key the
  // reader skips, a missing defaulted field, a null optional; and rows that
  // do not decode (dropped from the page, counted by has_more).
  raw(R"({"id":"x1","agent_id":")" + id +
      R"(","seq":1,"turn_id":null,"created_at":1,"updated_at":2,"extra":[1,{"a":2}],"kind":{"type":"user_message","text":"caf\u00e9 \/ x"}})");
  raw("not json");
  // Well-formed JSON except that "seq" occurs twice. The check at the end expects this row to be
  // missing from the page.
  raw(R"({"id":"x2","agent_id":")" + id + R"(","seq":1,"seq":2,"created_at":1,"updated_at":2,"kind":{"type":"error","message":"m"}})");
  raw(R"({"id":"x3","agent_id":")" + id + R"(","seq":3,"created_at":1,"updated_at":2,"kind":{"type":"nope"}})");
  // The same kind of content in a different key order, with the "type" tag after the message it
  // describes, so the comparison includes a row where the tag is read late.
  raw(R"({"kind":{"message":"late tag","type":"error"},"updated_at":2,"created_at":1,"seq":4,"agent_id":")" + id +
      R"(","id":"x4"})");
  // 14 rows through `put` and 5 through `raw` make this 19. The "after all" case starts from here
  // and so asks for an empty page.
  const uint64_t last = seq;

  // The reference text takes the other route: the manager decodes the whole page, the items are
  // localised, then the page is written with sorted keys. Comparing text rather than parsed values
  // also catches differences in escaping, number form and key order.
  auto expected = [&](std::optional<int64_t> before, std::optional<int64_t> after, std::optional<uint32_t> limit,
                      bool english) {
    auto page = r.manager->page(id, before, after, limit);
    Caps::localize_items(page.items, english);
    return json::write_sorted_text(page);
  };
  struct Case {
    std::string label, params;
    std::optional<int64_t> before, after;
    std::optional<uint32_t> limit;
  };
  const std::string a = "\"agent_id\":\"" + id + "\"";
  // The windows are chosen for their contents: before 9 with limit 4 covers rows 5 to 8 and ends
  // on the first permission, while after 3 with limit 6 covers rows 4 to 9 and so both
  // permissions. The newest rows are the ones written raw.
  const std::vector<Case> cases = {
      {"newest", "{" + a + "}", std::nullopt, std::nullopt, std::nullopt},
      {"newest five", "{" + a + ",\"limit\":5}", std::nullopt, std::nullopt, 5},
      {"before 9", "{" + a + ",\"before_pos\":9,\"limit\":4}", 9, std::nullopt, 4},
      {"after 3", "{" + a + ",\"after_seq\":3,\"limit\":6}", std::nullopt, 3, 6},
      {"after all", "{" + a + ",\"after_seq\":" + std::to_string(last) + "}", std::nullopt,
       static_cast<int64_t>(last), std::nullopt},
  };
  // Turkish comes first and English second, so English is still in force after the loop; the last
  // check of this test depends on that.
  for (const bool english : {false, true}) {
    ASSERT_EQ(answer("client.features", english ? R"({"features":[],"language":"en"})" : R"({"features":[]})")
                  .substr(0, 1),
              "{");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (english ? " (en)" : " (tr)"));
      const std::string want = expected(c.before, c.after, c.limit, english);
      EXPECT_EQ(answer("timeline.fetch", c.params), want);
    }
    EXPECT_EQ(answer("timeline.subscribe", "{" + a + "}"), expected(std::nullopt, std::nullopt, std::nullopt, english));
  }
  // The table covers what it claims: some rows dropped, localised texts present.
  const std::string all = answer("timeline.fetch", "{" + a + "}");
  EXPECT_EQ(all.find("not json"), std::string::npos);
  EXPECT_NE(all.find("\"id\":\"x1\""), std::string::npos);
  EXPECT_EQ(all.find("\"id\":\"x2\""), std::string::npos);
  EXPECT_NE(all.find("Wants to view Safari"), std::string::npos) << all;
}

// ---- the work-drain lock -------------------------------------------------------------------

struct Running {
  // Set after `answer`, so whoever sees it true can read the answer.
  bool done = false;
  std::string answer;
};

// A spawned task returns nothing to the test, so the answer travels through `out`. It is shared
// because the test body and the task both use it, and the arguments are held by value for the same
// reason.
Task<void> run_request(std::shared_ptr<App> app, std::shared_ptr<Subscriptions> subs, std::shared_ptr<Caps> caps,
                       std::string method, std::string params, std::shared_ptr<Running> out) {
  auto op = AgentMethods::dispatched(std::move(app), std::move(subs), std::move(caps), std::move(method),
                                     std::move(params));
  out->answer = AgentMethods::shown(co_await std::move(op));
  out->done = true;
}

// Waits in virtual time and lets other tasks on the executor run meanwhile; a blocking sleep would
// hold up the request being watched.
Task<void> pause(std::chrono::milliseconds d) {
  tw::Timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST_F(AgentMethods, SendQueuedNowWaitsForAnUpdateAndHoldsItOff) {
  // The program takes every steer slowly, so each hand-over runs into its 10 s bound.
  r.fakes->script.slow_steers = 10;
  // The hand-overs here last about 10 s of virtual time. Steps of 50 ms cover that in 200 moves,
  // where the usual 5 ms would take 2000.
  step = 50ms;
  const auto id = agent();
  const std::string a = "\"agent_id\":\"" + id + "\"";
  EXPECT_EQ(answer("agents.send", "{" + a + R"(,"text":"one","client_message_id":"m1"})"), R"({"queued":false})");
  // The first message occupies the turn, so the second is queued. Without a queued message,
  // agents.send_queued_now would have nothing to hand over.
  EXPECT_EQ(answer("agents.send", "{" + a + R"(,"text":"two","client_message_id":"m2"})"), R"({"queued":true})");
  const std::string now = "{" + a + "}";
  auto interrupts = [&] {
    const auto calls = r.fakes->log->all();
    return std::count(calls.begin(), calls.end(), "interrupt");
  };

  // 1. An installation holds the lock: the request waits, then hands over.
  std::function<Task<int>()> blocked = [&]() -> Task<int> {
    auto writer = co_await r.ctx->work_drain.write();
    auto req = std::make_shared<Running>();
    // Spawned rather than awaited: the request cannot finish while this coroutine holds the
    // writer, so awaiting it here would hang.
    tw::spawn(co_await boost::asio::this_coro::executor,
              run_request(app, subs, caps, "agents.send_queued_now", now, req), "request");
    co_await pause(2s);
    EXPECT_FALSE(req->done);
    EXPECT_EQ(interrupts(), 0) << "nothing was handed over";
    // Released by hand, because the loop below waits for a request that needs this lock. Keeping
    // the writer until the end of the scope would leave both waiting for each other.
    writer.unlock();
    while (!req->done) co_await pause(100ms);
    EXPECT_EQ(req->answer, "{}");
    EXPECT_EQ(interrupts(), 1) << "the late steer interrupts the turn";
    co_return 0;
  };
  r.run(blocked, step);

  // 2. A hand-over under way keeps the installation's writer waiting.
  ASSERT_EQ(answer("agents.send", "{" + a + R"(,"text":"three","client_message_id":"m3"})"), R"({"queued":true})");
  std::function<Task<int>()> holding = [&]() -> Task<int> {
    auto req = std::make_shared<Running>();
    tw::spawn(co_await boost::asio::this_coro::executor,
              run_request(app, subs, caps, "agents.send_queued_now", now, req), "request");
    // Gives the request time to take its side of the lock and begin the hand-over. Asking for the
    // writer at once could get it in first, which is the situation of part 1.
    co_await pause(1s);
    EXPECT_FALSE(req->done);
    const auto asked = tw::SteadyClock::now();
    // Resumes when the request lets go of the lock, so `done` right after it tells whether the
    // writer was really kept out.
    auto writer = co_await r.ctx->work_drain.write();
    EXPECT_TRUE(req->done) << "the writer got the lock during the hand-over";
    // The writer asks about 1 s into a hand-over bounded at 10 s, which leaves some 9 s to wait.
    // The limit of 8 s allows a second for the coarse time steps.
    EXPECT_GE(tw::SteadyClock::now() - asked, 8s);
    EXPECT_EQ(req->answer, "{}");
    co_return 0;
  };
  r.run(holding, step);
}

}  // namespace

}  // namespace TW_UNIT_ID
