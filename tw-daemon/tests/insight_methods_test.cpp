// usage.limits, profile.interests and agents.image through `dispatch`.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/limits/limits.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace rpc = tw_protocol::rpc;
namespace tl = tw_protocol::timeline;
using tarnwell::session::Caps;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
using tarnwell::testing::run_task;

// Finds no program for a provider, so a Limits built on it answers "not installed" on a machine
// that does have the programs, and the test gets the same text everywhere.
struct NoPrograms : tarnwell::limits::Programs {
  std::optional<fs::path> binary(const tarnwell::limits::Provider&) const override { return std::nullopt; }
  tw_agent::EnvMap env_for(const tarnwell::limits::Provider&) const override { return {}; }
};

// The clock stands still at a fixed instant, which is why answers can be compared with literal
// timestamps. gtest builds the fixture anew for each test, so the in-memory store starts empty and
// app->limits starts unset.
struct InsightMethods : ::testing::Test {
  tw::VirtualClock clock{1'760'000'000'000};
  tw::TempDir home{"tw-insight-methods"};
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();

  // HOME has to point at the empty temporary folder before the first call, or profile.interests
  // would count the real user's transcripts.
  InsightMethods() {
    app->store = tarnwell::store::Store::open(":memory:");
    ::setenv("HOME", home.path().c_str(), 1);
  }
  // The result text, or "code message".
  std::string answer(std::string method, std::string params = "{}") {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    auto o = run_task(tarnwell::session::dispatch(app, std::make_shared<Subscriptions>(),
                                                  std::make_shared<const Peer>(Peer::local()),
                                                  std::make_shared<Caps>(true), std::move(f)));
    // An error is told from a result by its presence alone; its code name and message are joined
    // by one space, as in "bad_request not an image file".
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
};

TEST_F(InsightMethods, UsageLimits) {
  // Asked before app->limits is set below; the order of these two steps is what reaches this
  // error.
  EXPECT_EQ(answer("usage.limits"), "bad_request usage limits are not available");
  app->limits = std::make_shared<tarnwell::limits::Limits>(std::make_shared<NoPrograms>());
  EXPECT_EQ(answer("usage.limits", R"({"refresh":true})"),
            R"([{"error":"Claude Code is not installed","fetched_at":1760000000000,"plan":null,"provider":"claude","windows":[]},)"
            R"({"error":"Codex is not installed","fetched_at":1760000000000,"plan":null,"provider":"codex","windows":[]}])");
  // JSON null is not a params object. Just the prefix is compared, as the rest is the parser's
  // wording.
  EXPECT_EQ(answer("usage.limits", "null").rfind("bad_request invalid params: ", 0), 0u);
}

TEST_F(InsightMethods, ProfileInterests) {
  EXPECT_EQ(answer("profile.interests", "{}"), R"({"computed_at":1760000000000,"interests":[],"sessions":0})");
}

TEST_F(InsightMethods, AgentImage) {
  // The name is checked before the timeline: agent a1 has no items yet, still notes.txt fails for
  // its type, while x.png passes that check and fails on the empty timeline.
  EXPECT_EQ(answer("agents.image", R"({"agent_id":"a1","path":"/w/notes.txt"})"), "bad_request not an image file");
  EXPECT_EQ(answer("agents.image", R"({"agent_id":"a1","path":"/w/x.png"})"),
            "bad_request the agent did not open this file");
  tl::TimelineItem it;
  it.id = "i1";
  it.agent_id = "a1";
  it.seq = it.pos = 1;
  tl::ToolCall c;
  c.call_id = "c1";
  c.name = "Read";
  // The file is never created, so the request now passes the name and timeline checks and fails on
  // the file itself.
  c.detail = tl::ToolDetail::Read{(home / "gone.png").string()};
  it.kind = c;
  app->store->upsert_item(it);
  // Only the error's own message reaches the client.
  EXPECT_EQ(answer("agents.image", R"({"agent_id":"a1","path":")" + (home / "gone.png").string() + R"("})"),
            "bad_request the file is gone");
}

}  // namespace

}  // namespace TW_UNIT_ID
