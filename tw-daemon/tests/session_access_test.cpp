// Access classes, roles, client capabilities, event forwarding, device
// authorisation on a temporary database, and the dispatcher's order of
// checks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/access.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/p256_phone.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

namespace asio = boost::asio;
using tarnwell::testing::run_task;
namespace json = tw_protocol::json;
namespace rpc = tw_protocol::rpc;
namespace ev = tw_protocol::rpc::event;
namespace tl = tw_protocol::timeline;
using tarnwell::session::Caps;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
using Role = tw_protocol::system::DeviceRole;

// Returns an empty string when the access check lets `p` call `method`, otherwise the error code's
// name, a space and the message. One comparison against a table cell therefore pins both the code
// and the exact wording.
std::string refusal(const Peer& p, std::string_view method) {
  auto e = tarnwell::access::check(p, method);
  if (!e) return "";
  return std::string(rpc::error_code_name(e->code)) + " " + e->message;
}

// ---- Access classes ----

TEST(Access, EveryCatalogueMethodHasAClassAndTheCountsAddUp) {
  // 255 is what class_of gives for a name that has no class, so a method added to the catalogue
  // without a class shows up here by name.
  for (const auto& m : rpc::catalogue()) EXPECT_NE(tarnwell::access::class_of(m.name), 255) << m.name;
  // These names have a class although the loop over the catalogue does not count them: class 0 has
  // a count of zero below, and screen.stream is left out of the 29 in class 5.
  const std::vector<std::pair<std::string_view, int>> extra = {
      {"ping", 0}, {"initialize", 0}, {"tools/list", 0}, {"tools/call", 0}, {"screen.stream", 5}};
  for (const auto& [name, c] : extra) EXPECT_EQ(tarnwell::access::class_of(name), c) << name;
  int counts[10] = {};
  for (const auto& m : rpc::catalogue()) ++counts[tarnwell::access::class_of(m.name)];
  // Indexed by class number. The counts add up to 83 catalogue methods, so adding, removing or
  // reclassifying a method means changing this row as well.
  const int want[10] = {0, 25, 2, 8, 1, 29, 5, 9, 3, 1};  // screen.stream is the 30th of class 5
  for (int c = 0; c < 10; ++c) EXPECT_EQ(counts[c], want[c]) << "class " << c;
}

TEST(Access, PeerTextsForEveryName) {
  // The three kinds of peer that the check tells apart: a paired phone with a device id, the panel
  // on the computer, and the daemon's internal caller.
  const Peer phone = Peer::device("P"), panel = Peer::local(), internal = Peer::internal();
  const std::string other = "bad_request method is not allowed for this peer";
  struct Case {
    std::string_view method;
    std::string phone, panel, internal;
  };
  const std::string away = "bad_request away state belongs to a paired phone";
  // Each row gives the expected refusal for the phone, the panel and the internal peer, with an
  // empty string for allowed. The last three rows show that names are matched exactly: a capital
  // letter, a trailing blank or a bare prefix makes the name unknown for all three peers, and the
  // message repeats the name as it was sent.
  const std::vector<Case> cases = {
      {"ping", other, other, ""},
      {"tools/call", other, other, ""},
      {"agents.list", "", "", other},
      {"screen.stream", "", "", other},
      {"devices.revoke", "", "", other},
      {"away.get", "", away, away},
      {"away.set", "", away, away},
      {"away.end", "", away, away},
      {"away.summary", "", away, away},
      {"notify.test", "", "bad_request only a paired phone can receive a test notification",
       "bad_request only a paired phone can receive a test notification"},
      {"notify.set_prefs", "", "bad_request notification settings belong to a phone",
       "bad_request notification settings belong to a phone"},
      {"push.register", "", "bad_request only a paired phone can register for push",
       "bad_request only a paired phone can register for push"},
      {"push.live_register", "", "bad_request only a paired phone shows live activities",
       "bad_request only a paired phone shows live activities"},
      {"push.live_end", "", "bad_request only a paired phone shows live activities",
       "bad_request only a paired phone shows live activities"},
      {"auth.challenge", "", other, other},
      {"devices.pairing_offer", "bad_request pairing codes are only shown on the computer", "",
       "bad_request pairing codes are only shown on the computer"},
      {"Agents.list", "unknown_method unknown method Agents.list", "unknown_method unknown method Agents.list",
       "unknown_method unknown method Agents.list"},
      {"agents.list ", "unknown_method unknown method agents.list ", "unknown_method unknown method agents.list ",
       "unknown_method unknown method agents.list "},
      {"agents", "unknown_method unknown method agents", "unknown_method unknown method agents",
       "unknown_method unknown method agents"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(phone, c.method), c.phone) << c.method;
    EXPECT_EQ(refusal(panel, c.method), c.panel) << c.method;
    EXPECT_EQ(refusal(internal, c.method), c.internal) << c.method;
  }
  // Every other name: the three peer columns of its class.
  for (const auto& m : rpc::catalogue()) {
    // The table above pins the wording for chosen names, and this loop pins yes or no for the
    // whole catalogue. Class 0 is for the internal peer, 1 to 8 for phones, 1 to 6 and 9 for the
    // panel. As no catalogue method is in class 0, the internal peer has to be refused each time.
    const int c = tarnwell::access::class_of(m.name);
    EXPECT_EQ(refusal(internal, m.name).empty(), c == 0) << m.name;
    EXPECT_EQ(refusal(phone, m.name).empty(), c >= 1 && c <= 8) << m.name;
    EXPECT_EQ(refusal(panel, m.name).empty(), (c >= 1 && c <= 6) || c == 9) << m.name;
  }
}

TEST(Access, RoleMatrix) {
  struct Case {
    std::string_view method;
    bool full, approve, view;
  };
  // Approve differs from View in one row here, agents.respond. Reading away state is open to the
  // three roles while changing it needs Full. A name that phones may not call, such as tools/call
  // or devices.pairing_offer, is denied even to Full, and so is an unknown name.
  const std::vector<Case> cases = {
      {"tools/call", false, false, false},  {"agents.list", true, true, true},
      {"client.features", true, true, true}, {"agents.send", true, false, false},
      {"agents.respond", true, true, false}, {"agents.create", true, false, false},
      {"screen.stream", true, false, false}, {"devices.list", true, true, true},
      {"devices.revoke", true, false, false}, {"pairing.open", true, false, false},
      {"away.get", true, true, true},       {"away.summary", true, true, true},
      {"notify.test", true, true, true},    {"push.register", true, true, true},
      {"away.set", true, false, false},     {"away.end", true, false, false},
      {"auth.challenge", true, true, true}, {"devices.register_approval_key", true, true, true},
      {"devices.pairing_offer", false, false, false}, {"nonsense", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwell::access::allows_role(Role::Full, c.method), c.full) << c.method;
    EXPECT_EQ(tarnwell::access::allows_role(Role::Approve, c.method), c.approve) << c.method;
    EXPECT_EQ(tarnwell::access::allows_role(Role::View, c.method), c.view) << c.method;
  }
}

// ---- Capabilities ----

TEST(Caps, SetFromAnnouncedWords) {
  struct Case {
    std::vector<std::string> words;
    bool all_on;
    bool away, acp, history, update, shared, pairing;
  };
  // set() replaces the earlier state instead of adding to it: the last row starts with everything
  // on and ends with away alone. Words are matched exactly, so "Away", "ACP" and "update " with
  // its blank switch nothing on, and an unknown word is ignored without spoiling the rest of the
  // list.
  const std::vector<Case> cases = {
      {{}, false, false, false, false, false, false, false},
      {{}, true, false, false, false, false, false, false},  // an empty list clears the panel too
      {{"away", "acp", "background_history", "update", "shared", "pairing_confirm"}, false, true, true, true, true,
       true, true},
      {{"Away", "ACP", "update ", "shared"}, false, false, false, false, false, true, false},
      {{"away", "bogus"}, true, true, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Caps caps(c.all_on);
    // The second argument is the language choice, true for English. It is independent of the
    // words, so it takes effect even with an empty list.
    caps.set(c.words, true);
    EXPECT_TRUE(caps.english());
    EXPECT_EQ(caps.away(), c.away);
    EXPECT_EQ(caps.acp(), c.acp);
    EXPECT_EQ(caps.background_history(), c.history);
    EXPECT_EQ(caps.update(), c.update);
    EXPECT_EQ(caps.shared(), c.shared);
    EXPECT_EQ(caps.pairing_confirm(), c.pairing);
  }
  // The constructor's flag switches the six capabilities together, on for the panel and off for a
  // phone until it announces its own. It leaves the language alone: a new panel is not English
  // before set() says so.
  Caps panel(true), phone(false);
  EXPECT_TRUE(panel.away() && panel.acp() && panel.update() && panel.shared() && panel.pairing_confirm() &&
              panel.background_history());
  EXPECT_FALSE(phone.away() || phone.acp() || phone.update() || phone.shared() || phone.pairing_confirm() ||
               phone.background_history());
  EXPECT_FALSE(panel.english());
}

TEST(Caps, RunningTasksFilter) {
  using tw_protocol::agent::BackgroundTask;
  // Builds a task from the two fields the filter looks at, its status and its end time. Either may
  // be absent.
  auto task = [](std::string id, std::optional<std::string> status, std::optional<int64_t> ended) {
    BackgroundTask t;
    t.id = std::move(id);
    t.status = std::move(status);
    t.ended_at = ended;
    return t;
  };
  // A task counts as running when it has no end time and its status is absent or exactly
  // "running". So "a" and "c" stay. "b" says running but ended at 5, "d" is done, "e" fails on the
  // capital letter, and "f" has no status but an end time.
  const std::vector<BackgroundTask> all = {task("a", std::nullopt, std::nullopt), task("b", "running", 5),
                                           task("c", "running", std::nullopt), task("d", "done", std::nullopt),
                                           task("e", "Running", std::nullopt), task("f", std::nullopt, 7)};
  std::vector<std::string> kept;
  for (const auto& t : tarnwell::session::running_tasks(all)) kept.push_back(t.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c"}));

  tw_protocol::agent::AgentSummary a;
  a.background = all;
  // With the capabilities off, the summary keeps the two running tasks; with them on, it keeps the
  // six. The second call still finds six, so agent() leaves the summary it is given untouched.
  EXPECT_EQ(Caps(false).agent(a).background.size(), 2u);
  EXPECT_EQ(Caps(true).agent(a).background.size(), 6u);
}

TEST(Caps, TrustedCommandNotice) {
  // The Turkish prefix in UTF-8 bytes. The letter a after \xA7 is written as \x61 because a is
  // itself a hex digit and would otherwise be read as part of the escape before it.
  const std::string tr = "G\xC3\xBCvenilen komut sormadan \xC3\xA7\x61l\xC4\xB1\xC5\x9Ft\xC4\xB1r\xC4\xB1ld\xC4\xB1: ";
  // 39 characters, seven of them two bytes long, make 46 bytes. A mistyped escape would make the
  // rows below fail for the wrong reason, so the test stops here.
  ASSERT_EQ(tr.size(), 46u);
  struct Case {
    std::optional<std::string> code;
    std::string text;
    bool english;
    std::string want;
  };
  // Four words of 60 letters with three blanks, 243 characters, long enough to force clipping.
  const std::string long_cmd = std::string(60, 'a') + " " + std::string(60, 'b') + " " + std::string(60, 'c') + " " +
                               std::string(60, 'd');
  // The notice is reworded when three things hold together: the code is trusted_command, the
  // client is English and the text starts with the Turkish prefix. Otherwise the text passes
  // unchanged. The 200-character limit counts the whole sentence: the English prefix has 36
  // characters, so two words give 157, while a third would give 218 and is dropped whole.
  const std::vector<Case> cases = {
      {"trusted_command", tr + "git status", true, "Trusted command ran without asking: git status"},
      {"trusted_command", tr + "git status", false, tr + "git status"},
      {"trusted_command", "Trusted command ran without asking: ls", true, "Trusted command ran without asking: ls"},
      {"other", tr + "ls", true, tr + "ls"},
      {std::nullopt, tr + "ls", true, tr + "ls"},
      // Clipped to 200 characters on a word boundary, with an ellipsis.
      {"trusted_command", tr + long_cmd, true,
       "Trusted command ran without asking: " + std::string(60, 'a') + " " + std::string(60, 'b') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    tl::TimelineItem item;
    item.kind = tl::KindNotice{tl::NoticeLevel::Info, c.code, c.text};
    std::vector<tl::TimelineItem> items{item};
    Caps caps(false);
    // An empty word list leaves the capabilities off, so the language is the one thing that varies
    // between the rows.
    caps.set({}, c.english);
    // Rewrites the items in place, which is why the result is read back from the same vector.
    caps.localize_items(items);
    EXPECT_EQ(items[0].kind.get_if<tl::KindNotice>()->text, c.want) << c.text;
  }
}

TEST(Caps, PermissionTextsAreWordedForTheClient) {
  struct Case {
    const char* label;
    std::string tool;
    nlohmann::json input;
    std::optional<tl::PermissionHuman> stored;
    bool english;
    std::optional<tl::PermissionHuman> want;
  };
  using H = tl::PermissionHuman;
  const nlohmann::json app = {{"app", "Safari"}};
  // For the two computer tools the sentence is built afresh from the app name in the input,
  // replacing a stored one such as "old". For other tools the stored sentence stays as it is, even
  // Turkish text for an English client; a known sentence gains a code, here delete_files, beside
  // it. A missing description is not invented.
  const std::vector<Case> cases = {
      {"computer view, English", "computer_view", app, std::nullopt, true, H{{}, {}, "Wants to view Safari", {}}},
      {"computer control, Turkish", "computer_control", app, H{{}, {}, "old", {}}, false,
       H{{}, {}, "Safari uygulamasını kontrol etmek istiyor", {}}},
      {"a stored sentence gets its code", "Bash", nlohmann::json::object(), H{{}, {}, "Dosya silmek istiyor", {}}, true,
       H{"delete_files", {}, "Dosya silmek istiyor", {}}},
      {"free text stays", "Bash", nlohmann::json::object(), H{{}, {}, "runs ls", {}}, true, H{{}, {}, "runs ls", {}}},
      {"no description stays none", "Bash", nlohmann::json::object(), std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    tl::PermissionItem p;
    p.tool_name = c.tool;
    p.input = c.input;
    p.human = c.stored;
    std::vector<tl::TimelineItem> items(1);
    items[0].kind = p;
    Caps caps(true);
    // Clears the capabilities that the constructor switched on, so the wording is shown to depend
    // on the language and not on them.
    caps.set({}, c.english);
    caps.localize_items(items);
    EXPECT_EQ(items[0].kind.get_if<tl::PermissionItem>()->human, c.want) << c.label;
  }
}

// ---- Forwarding ----

rpc::Event agent_upsert(std::string_view provider) {
  // `provider` must be a name that Provider::parse accepts, since the result is dereferenced
  // without a check.
  ev::AgentUpsert e;
  e.agent.provider = *tw_protocol::agent::Provider::parse(provider);
  return rpc::Event{e};
}
// Without a provider the job runs a shell command. Such a job names no agent, so the filter on
// providers has nothing to hold back.
rpc::Event job_upsert(std::optional<std::string_view> provider) {
  ev::JobUpsert e;
  if (provider) {
    rpc::jobs::ActionAgent a;
    a.spec.provider = *tw_protocol::agent::Provider::parse(*provider);
    e.job.spec.action = a;
  } else {
    e.job.spec.action = rpc::jobs::ActionShell{"ls", std::nullopt};
  }
  return rpc::Event{e};
}
// An away change that belongs to `device`. Forwarding compares this id with the id of the
// receiving phone.
rpc::Event away(std::string device) { return rpc::Event{ev::AwayChanged{std::move(device), {}}}; }

TEST(Forwarding, ByEventPeerAndFlags) {
  const Peer phone = Peer::device("P1"), panel = Peer::local();
  Subscriptions subs;
  // The one subscription of the test, shared by the three receivers below. It decides the two
  // timeline rows.
  subs.add("A1");
  Caps none(false), all(false), panel_caps(true);
  // Away, acp, update, shared and pairing_confirm are the words the event rows depend on.
  // background_history is left out, and no row needs it.
  all.set({"away", "acp", "update", "shared", "pairing_confirm"}, false);
  struct Case {
    const char* name;
    rpc::Event event;
    std::optional<std::string> agent;
    bool phone_none, phone_all, panel;
  };
  // A phone gets its own away event if it announced away, and never another phone's, while the
  // panel gets both. Gemini stands for the acp providers, whose agents and jobs need the acp word;
  // claude and codex pass without it. A timeline goes by subscription instead: agent A2 is held
  // back even from the panel with its full capabilities.
  const std::vector<Case> cases = {
      {"own away", away("P1"), std::nullopt, false, true, true},
      {"other phone's away", away("P2"), std::nullopt, false, false, true},
      {"claude agent", agent_upsert("claude"), std::nullopt, true, true, true},
      {"codex agent", agent_upsert("codex"), std::nullopt, true, true, true},
      {"acp agent", agent_upsert("gemini"), std::nullopt, false, true, true},
      {"acp job", job_upsert("gemini"), std::nullopt, false, true, true},
      {"claude job", job_upsert("claude"), std::nullopt, true, true, true},
      {"shell job", job_upsert(std::nullopt), std::nullopt, true, true, true},
      {"pairing", rpc::Event{ev::PairingChanged{}}, std::nullopt, false, true, true},
      {"update", rpc::Event{ev::UpdateChanged{}}, std::nullopt, false, true, true},
      {"share", rpc::Event{ev::ShareChanged{}}, std::nullopt, false, true, true},
      {"devices", rpc::Event{ev::DevicesChanged{}}, std::nullopt, true, true, true},
      {"subscribed timeline", rpc::Event{ev::Timeline{"A1", {}}}, "A1", true, true, true},
      {"unsubscribed timeline", rpc::Event{ev::Timeline{"A2", {}}}, "A2", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwell::session::forwards(c.event, c.agent, phone, none, subs), c.phone_none) << c.name;
    EXPECT_EQ(tarnwell::session::forwards(c.event, c.agent, phone, all, subs), c.phone_all) << c.name;
    EXPECT_EQ(tarnwell::session::forwards(c.event, c.agent, panel, panel_caps, subs), c.panel) << c.name;
  }
  // The panel loses update events once it announces a list without "update".
  panel_caps.set({"away"}, false);
  // Being the panel does not outweigh the capabilities: once update is gone from its list, the
  // event is withheld from it just as from a phone that never announced it.
  EXPECT_FALSE(tarnwell::session::forwards(rpc::Event{ev::UpdateChanged{}}, std::nullopt, panel, panel_caps, subs));
}

// ---- Device authorisation and dispatch ----

constexpr int64_t kCutoff = 1'760'000'000'000;

// Each test gets a new application state with its own in-memory database, a clock that stands
// still until it is set, and one key pair. authorize() asks the device rules directly; dispatch()
// takes a request through the whole path.
struct AuthTest : ::testing::Test {
  tw::VirtualClock clock{kCutoff};
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();
  tw_daemon_test::P256Phone key;

  AuthTest() {
    // The database lives in memory and ends with the store, so devices, roles and settings do not
    // leak from one test into the next.
    app->store = tarnwell::store::Store::open(":memory:");
    app->store->set_setting("devices.keys_required_after", std::to_string(kCutoff));
  }
  // The store is given no pairing time, so the clock has to be moved to `at` before the pairing is
  // recorded. The clock stays there afterwards. The role is stored in a second step.
  void pair(const std::string& id, const std::string& platform, int64_t at, Role role = Role::Full) {
    clock.set_wall_ms(at);
    app->store->record_device_pairing(id, "Phone", platform, false);
    app->store->set_device_role(id, role);
  }
  std::string key_b64() const { return tw_protocol::push::crypto::encode_b64(key.point()); }
  // From here on, actions that need confirming want a proof from this device. The devices of a
  // test share the fixture's one key pair.
  void give_key(const std::string& id) { app->store->set_device_approval_key(id, std::nullopt, key_b64(), false); }
  // Plays the phone's part: takes a challenge issued for `id` by the same application state that
  // later judges it, decodes it to its 32 bytes and signs the message made of method, params and
  // challenge. The proof therefore fits one device and one exact request, so callers must pass the
  // same method and params to authorize().
  tw_protocol::approval::ApprovalProof proof(const std::string& id, std::string_view method, const json::Value& params) {
    const std::string nonce = app->challenges->issue(id);
    const std::string raw = tw_protocol::push::crypto::decode_b64_len(nonce, 32, "approval nonce");
    std::array<std::uint8_t, 32> n{};
    std::copy(raw.begin(), raw.end(), n.begin());
    return {nonce, tw_protocol::push::crypto::encode_b64(key.rs(tw_protocol::approval::message(method, params, n)))};
  }
  // "" when authorised, else "code message".
  std::string authorize(const std::string& id, std::string_view method, const json::Value& params = json::Value::object(),
                        const std::optional<tw_protocol::approval::ApprovalProof>& p = std::nullopt) {
    // A refusal arrives as an RpcFailure and is turned into text for comparison. Another kind of
    // exception is not caught and fails the test.
    try {
      tarnwell::session::authorize_device(*app, id, method, params, p);
      return "";
    } catch (const rpc::RpcFailure& f) {
      return std::string(rpc::error_code_name(f.error().code)) + " " + f.error().message;
    }
  }
  // The params stay raw text, so a test can send malformed or empty ones and see at which step the
  // dispatcher reads them.
  rpc::RequestFrame frame(std::string method, std::string params) {
    rpc::RequestFrame f;
    f.id = 9;
    f.method = std::move(method);
    f.params.text = std::move(params);
    return f;
  }
  // Runs one request to its end. Each call gets new subscriptions and new capabilities, on for the
  // panel and off for other peers, so nothing a request changes in them carries over to the next
  // call.
  tarnwell::session::Outcome dispatch(const Peer& peer, rpc::RequestFrame f) {
    auto caps = std::make_shared<Caps>(peer.is_local());
    return run_task(tarnwell::session::dispatch(app, std::make_shared<Subscriptions>(),
                                                std::make_shared<const Peer>(peer), caps, std::move(f)));
  }
  static std::string err(const tarnwell::session::Outcome& o) {
    if (!o.error) return "";
    return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
  }
};

TEST_F(AuthTest, RemovedAndRoles) {
  // A device that was never paired gets the same answer as one that was removed, as the end of
  // this test shows.
  EXPECT_EQ(authorize("ghost", "agents.list"), "unauthorized device access was removed");
  pair("v", "android", kCutoff, Role::View);
  pair("a", "android", kCutoff, Role::Approve);
  EXPECT_EQ(authorize("v", "agents.list"), "");
  EXPECT_EQ(authorize("v", "agents.respond"), "unauthorized device role does not allow this action");
  EXPECT_EQ(authorize("a", "agents.respond"), "");
  EXPECT_EQ(authorize("v", "away.set"), "unauthorized device role does not allow this action");
  // A stored role word that names no role ("FULL") acts as view.
  app->store->with([](tarnwell::store::sql::Connection& c) { c.exec("UPDATE devices SET role = 'FULL' WHERE id = 'a'"); });
  EXPECT_EQ(authorize("a", "agents.respond"), "unauthorized device role does not allow this action");
  // Revocation takes effect on the very next request.
  app->store->revoke_device("v");
  EXPECT_EQ(authorize("v", "agents.list"), "unauthorized device access was removed");
}

TEST_F(AuthTest, SelfRevokeSkipsTheRoleButNotTheProof) {
  pair("v", "android", kCutoff, Role::View);
  pair("w", "android", kCutoff, Role::View);
  // Revoking needs the Full role as a rule. The exception depends on the id in the params: "w" is
  // another phone and is refused, "v" is the caller itself and passes.
  EXPECT_EQ(authorize("v", "devices.revoke", json::parse(R"({"id":"w"})")),
            "unauthorized device role does not allow this action");
  EXPECT_EQ(authorize("v", "devices.revoke", json::parse(R"({"id":"v"})")), "");
  // Up to here the phone had no key on file and was not asked for a proof. With a key stored, the
  // same request for its own id is refused until a proof comes with it.
  give_key("v");
  const json::Value own = json::parse(R"({"id":"v"})");
  EXPECT_EQ(authorize("v", "devices.revoke", own), "unauthorized device approval required");
  EXPECT_EQ(authorize("v", "devices.revoke", own, proof("v", "devices.revoke", own)), "");
}

TEST_F(AuthTest, KeysRequiredAfterTheCutoff) {
  // Clicking on the screen is an action that needs confirming, unlike agents.list, which the loop
  // below also tries.
  const json::Value click = json::parse(R"({"x":1,"y":2})");
  const std::string demand = "unauthorized update Tarnwell on this phone to confirm this action";
  struct Case {
    const char* name;
    std::string platform;
    int64_t paired_at;
    std::optional<std::string> cutoff;    // the setting; none: deleted
    std::optional<std::string> required;  // devices.require_approval_key
    std::string want;
  };
  // The demand falls on iOS phones paired strictly after the cutoff: one paired at the very
  // millisecond is still exempt, one paired at cutoff + 1 is not. A missing cutoff or one that is
  // not a plain number, even by a leading blank, demands nothing. The second setting extends the
  // demand to Android and to earlier pairings, but just for the exact word "true".
  const std::vector<Case> cases = {
      {"ios, 1 ms before", "ios", kCutoff - 1, std::to_string(kCutoff), std::nullopt, ""},
      {"ios, at the cutoff", "ios", kCutoff, std::to_string(kCutoff), std::nullopt, ""},
      {"ios, 1 ms after", "ios", kCutoff + 1, std::to_string(kCutoff), std::nullopt, demand},
      {"android, after", "android", kCutoff + 1, std::to_string(kCutoff), std::nullopt, ""},
      {"cutoff with a blank", "ios", kCutoff + 1, " " + std::to_string(kCutoff), std::nullopt, ""},
      {"cutoff not a number", "ios", kCutoff + 1, "soon", std::nullopt, ""},
      {"no cutoff", "ios", kCutoff + 1, std::nullopt, std::nullopt, ""},
      {"required for all", "android", kCutoff - 1, std::to_string(kCutoff), "true", demand},
      {"required, other word", "android", kCutoff - 1, std::to_string(kCutoff), "TRUE", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The rows share one database, so each gets a device id of its own: d0, d1 and so on.
    const std::string id = "d" + std::to_string(n++);
    pair(id, c.platform, c.paired_at);
    // Settings also outlast a row. An absent value has to be deleted, or the fixture's cutoff or
    // the previous row's value would still apply.
    if (c.cutoff)
      app->store->set_setting("devices.keys_required_after", *c.cutoff);
    else
      app->store->delete_setting("devices.keys_required_after");
    if (c.required)
      app->store->set_setting("devices.require_approval_key", *c.required);
    else
      app->store->delete_setting("devices.require_approval_key");
    EXPECT_EQ(authorize(id, "screen.click", click), c.want) << c.name;
    EXPECT_EQ(authorize(id, "agents.list"), "") << c.name;  // no proof needed at all
  }
}

TEST_F(AuthTest, KeyReplacementNeedsAProofWithTheCurrentKey) {
  // Paired 5 ms after the cutoff, when an iOS phone without a key is refused confirmed actions.
  // Registering the first key has to be exempt, or such a phone could never get one.
  pair("p", "ios", kCutoff + 5);
  const json::Value params = json::parse(R"({"public_key":"NEW"})");
  // The first key needs no proof.
  EXPECT_EQ(authorize("p", "devices.register_approval_key", params), "");
  // authorize() judges the request without carrying it out, so the test stores the current key
  // itself.
  give_key("p");
  EXPECT_EQ(authorize("p", "devices.register_approval_key", params), "unauthorized device approval required");
  EXPECT_EQ(authorize("p", "devices.register_approval_key", params, proof("p", "devices.register_approval_key", params)),
            "");
}

TEST_F(AuthTest, DispatcherOrder) {
  // An unknown name fails before any device lookup.
  EXPECT_EQ(err(dispatch(Peer::device("ghost"), frame("agents.List", "{}"))), "unknown_method unknown method agents.List");
  // A device refusal wins over malformed params; the panel gets the params error.
  EXPECT_EQ(err(dispatch(Peer::device("ghost"), frame("agents.rename", "[[[1]]]"))),
            "unauthorized device access was removed");
  // The panel has no device record to look up, so the same params get as far as being read. The
  // rest of the message describes the parsing problem and is left open here.
  EXPECT_TRUE(err(dispatch(Peer::local(), frame("agents.rename", "[[[1]]]"))).starts_with("bad_request invalid params: "));
  // screen.stream has a class but no row.
  EXPECT_EQ(err(dispatch(Peer::local(), frame("screen.stream", "{}"))), "unknown_method unknown method screen.stream");
  // A handler's own failure: no job service in this application state.
  EXPECT_EQ(err(dispatch(Peer::local(), frame("jobs.delete", R"({"id":"j"})"))),
            "bad_request scheduled jobs are not available");
}

TEST_F(AuthTest, AbsentOrNullParamsFailForEveryMethod) {
  pair("p", "android", kCutoff);
  for (const auto& m : rpc::catalogue()) {
    const int c = tarnwell::access::class_of(m.name);
    // Classes 7 and 8 are closed to the panel and class 9 to phones. The peer is chosen so that
    // access never refuses first and the params error can appear. The phone has the Full role and
    // no key, so it is not stopped either.
    const Peer peer = (c == 7 || c == 8) ? Peer::device("p") : Peer::local();
    for (const char* params : {"", "null"}) {
      const std::string e = err(dispatch(peer, frame(std::string(m.name), params)));
      EXPECT_TRUE(e.starts_with("bad_request invalid params: ")) << m.name << " [" << params << "]: " << e;
    }
  }
  // An empty object is enough for a method that needs no fields. Leaving the params out is not the
  // same thing.
  EXPECT_EQ(err(dispatch(Peer::local(), frame("server.info", "{}"))), "");
}

TEST_F(AuthTest, SystemMethodsReachTheirHandlersWithSortedKeys) {
  const auto stats = dispatch(Peer::local(), frame("stats.today", "{}"));
  ASSERT_EQ(err(stats), "");
  // The text must open with cost_usd, which shows that keys are written in alphabetical order. The
  // cut to 40 characters merely keeps the search short.
  EXPECT_EQ(stats.result.substr(0, 40).find("{\"cost_usd\":"), 0u) << stats.result;

  const std::string home = ::testing::TempDir() + "tw-dispatch-home";
  const std::string dir = home + "/proj";
  // create_directories accepts folders that already exist, such as those left when an ASSERT ended
  // an earlier run before the removal at the end.
  std::filesystem::create_directories(dir + "/b");
  std::filesystem::create_directories(dir + "/a");
  tarnwell::testing::ScopedEnv env("HOME", home);
  json::Value params = json::Value::object();
  params["path"] = dir;
  const auto listing = dispatch(Peer::local(), frame("fs.list_dir", json::dump(params)));
  ASSERT_EQ(err(listing), "");
  const json::Value listed = json::parse(listing.result);
  EXPECT_EQ(listed["entries"].size(), 2u);
  // Joining the names pins the exact set of fields of an entry: a missing or an additional one
  // changes the string.
  std::string keys;
  for (const auto& [k, v] : listed["entries"][0].items()) keys += k + ",";
  EXPECT_EQ(keys, "is_dir,is_git_repo,name,path,");
  std::filesystem::remove_all(home);

  // The panel's client.features changes its caps.
  const auto ack = dispatch(Peer::local(), frame("client.features", R"({"features":["away"],"language":"en"})"));
  EXPECT_EQ(err(ack), "");
}

// A field of /proc/self/status in KiB, or -1.
long status_kib(std::string_view field) {
  // The colon right after the name keeps a longer field with the same beginning from matching.
  // stol skips the blanks before the number and stops at the unit. If the file cannot be opened,
  // the loop does not run and the answer is -1.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts a new resident-memory peak; false where the kernel does not allow it.
bool reset_peak() {
  {
    // On Linux, writing 5 to clear_refs resets the process's peak resident size to its current
    // one. The flush makes the write happen while its failure can still be seen.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    if (!out.flush()) return false;
  }
  // Checks that the reset really happened: the peak must lie less than 4 MiB above the current
  // size. A missing field, read as -1, also counts as not possible.
  const long peak = status_kib("VmHWM"), now = status_kib("VmRSS");
  return peak >= 0 && now >= 0 && peak - now < 4096;
}

// A phone's request costs about its own size: the role check, the approval
// rule and the method lookup read the params' text; no value tree is built
// (16 MiB of small numbers would take well over 128 MiB as one).
TEST_F(AuthTest, APhonesLargeRequestIsJudgedWithoutAValueTree) {
  pair("f", "android", kCutoff);
  pair("v", "android", kCutoff, Role::View);
  // Each step adds 16 characters with eight zeros, so the text reaches 16 MiB with about 8.4
  // million numbers. It ends in a comma, which is why the frame closes the array with one more 0.
  std::string zeros;
  while (zeros.size() < (std::size_t{16} << 20)) zeros += "0,0,0,0,0,0,0,0,";
  struct Case {
    std::string peer, method, want;  // the outcome's beginning; "": answered; "*": anything but the role refusal
  };
  const std::string role = "unauthorized device role does not allow this action";
  // The rows end at different stages: a full answer, the role refusal, the method lookup, the
  // handler's params and the caller's own id. Each stage has to keep to the same memory limit.
  const std::vector<Case> cases = {
      {"f", "agents.list", ""},  // answered
      {"v", "agents.respond", role},
      {"f", "screen.stream", "unknown_method unknown method screen.stream"},
      {"f", "agents.set_mode", "bad_request "},
      {"v", "devices.revoke", "*"},  // its own id: past the role check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.method);
    // The request is built before the peak is reset and the base is read, so its own 16 MiB
    // belongs to the base and not to the growth.
    rpc::RequestFrame f = frame(c.method, R"({"id":")" + c.peer + R"(","pad":[)" + zeros + "0]}");
    if (!reset_peak()) GTEST_SKIP() << "the resident-memory peak cannot be reset here";
    const long before = status_kib("VmRSS");
    // Moved, because a copy of the frame would add another 16 MiB to what is being measured.
    const auto outcome = dispatch(Peer::device(c.peer), std::move(f));
    const long grew_kib = status_kib("VmHWM") - before;
    if (c.want == "*")
      EXPECT_NE(err(outcome), role);
    else if (c.want.empty())
      EXPECT_EQ(err(outcome), "");
    else
      EXPECT_TRUE(err(outcome).starts_with(c.want)) << err(outcome);
    // 48 MiB is three times the text, room for a few working copies but far below what a value
    // tree would take.
    EXPECT_LT(grew_kib, 48 * 1024) << "KiB";
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
