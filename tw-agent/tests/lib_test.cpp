/*
 * Tests the agent's driver helpers: request id prefixes, the checks on a chosen model and
 * reasoning effort, the table of access modes, and the event channel between a provider and its
 * receiver. The first three are plain calls compared with fixed rows. The channel tests run as
 * coroutines on a Harness, with sender and receiver on the same executor, and hand what they
 * received back as a list so that order and loss show in one comparison.
 */
#include "tw-agent/src/driver.hpp"

#include <gtest/gtest.h>

#include "tw-protocol/src/base/error.hpp"

namespace {

using namespace tw_agent;
using Opt = std::optional<std::string>;

// The digits are the low 32 bits of the 64-bit FNV-1a hash. An empty id leaves the offset basis
// cbf29ce484222325 unchanged, which gives 84222325.
TEST(RequestPrefix, HashesTheAgentIdWithFnv1a) {
  struct Case {
    const char* word;
    const char* id;
    const char* want;
  };
  for (auto c : {Case{"codex", "", "codex-84222325-"}, Case{"acp", "a", "acp-8601ec8c-"},
                 Case{"codex", "foobar", "codex-f73967e8-"}}) {
    EXPECT_EQ(request_prefix(c.word, c.id), c.want) << c.id;
  }
  // Always eight lower-case digits between the last two hyphens, leading zeros kept.
  for (int i = 0; i < 2000; ++i) {
    auto p = request_prefix("w", "agent-" + std::to_string(i));
    // One character of word, two hyphens and eight digits make 11. About one hash in sixteen
    // starts with a zero digit, so 2000 ids would expose missing padding. The size is asserted
    // first, which keeps the substr calls below in range.
    ASSERT_EQ(p.size(), 11u);
    ASSERT_EQ(p.substr(0, 2), "w-");
    ASSERT_EQ(p.back(), '-');
    ASSERT_EQ(p.substr(2, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << p;
  }
}

// Turns the outcome into text, so one table can hold both accepted and refused choices. Only
// tw::Error is caught; another exception type fails the test.
std::string check(const std::vector<SelectionEntry>& models, Opt model, Opt effort) {
  try {
    validate_selection_entries(models, model, effort);
    return "ok";
  } catch (const tw::Error& e) {
    return e.message();
  }
}

TEST(Selection, Rules) {
  const std::vector<SelectionEntry> none;
  const std::vector<SelectionEntry> listed = {
      {"opus", {"low", "high"}, false},
      {"sonnet", {}, true},
      {"gpt", {"minimal", "medium"}, false},
  };
  // The efforts of the two entries do not overlap, so the answer shows which entry was consulted:
  // "y" belongs to the default b, "x" only to a.
  const std::vector<SelectionEntry> default_with_efforts = {{"a", {"x"}, false}, {"b", {"y", "z"}, true}};
  // An absent model or effort means that none was chosen, which differs from an empty string: the
  // empty string is refused as invalid.
  struct Case {
    const std::vector<SelectionEntry>* models;
    Opt model, effort;
    std::string want;
  };
  const std::string bad_model = "invalid provider model", bad_effort = "invalid reasoning effort";
  const std::string no_model = "model is unavailable for this provider";
  const std::string no_effort = "reasoning effort is unavailable for this model";
  // Two stages show in the messages. Empty text, a leading hyphen or a control character is
  // "invalid"; text that passes but is no id, or is not listed, is "unavailable". An id may have
  // 64 characters but not 65. The model is judged before the effort, so "-x" with "-y" reports the
  // model. With a list, names match exactly, and "medium" is refused for opus although gpt offers
  // it.
  std::vector<Case> cases = {
      {&none, std::nullopt, std::nullopt, "ok"},
      {&none, " leading-space", std::nullopt, no_model},  // safe, but not an id
      {&none, "", std::nullopt, bad_model},
      {&none, "-rm", std::nullopt, bad_model},
      {&none, "a\tb", std::nullopt, bad_model},
      {&none, "a\xC2\x85" "b", std::nullopt, bad_model},  // U+0085
      {&none, "a\x7F", std::nullopt, bad_model},
      {&none, "sonnet[1m]", std::nullopt, "ok"},
      {&none, "gpt-5.1:latest", std::nullopt, "ok"},
      {&none, "a/b", std::nullopt, no_model},
      {&none, std::string(64, 'm'), std::nullopt, "ok"},
      {&none, std::string(65, 'm'), std::nullopt, no_model},
      {&none, "caf\xC3\xA9", std::nullopt, no_model},  // safe, but not an id
      {&none, "-x", "-y", bad_model},
      {&none, "ok", "", bad_effort},
      {&none, std::nullopt, "high", "ok"},
      {&none, std::nullopt, "high!", no_effort},
      {&listed, "opus", "high", "ok"},
      {&listed, "Opus", std::nullopt, no_model},
      {&listed, "opus", "medium", no_effort},
      {&listed, "sonnet", "plain", "ok"},        // no known efforts: the id rule decides
      {&listed, "sonnet", "plain!", no_effort},
      // Without a model, only the default entry counts when one is marked.
      {&listed, std::nullopt, "anything", "ok"},
      {&default_with_efforts, std::nullopt, "y", "ok"},
      {&default_with_efforts, std::nullopt, "x", no_effort},
  };
  // With no entry marked as default, an effort is accepted if some entry offers it: "x" comes from
  // a, "y" from b, and "q" from neither.
  const std::vector<SelectionEntry> no_default = {{"a", {"x"}, false}, {"b", {"y"}, false}};
  cases.push_back({&no_default, std::nullopt, "x", "ok"});
  cases.push_back({&no_default, std::nullopt, "y", "ok"});
  cases.push_back({&no_default, std::nullopt, "q", no_effort});
  for (const auto& c : cases) {
    EXPECT_EQ(check(*c.models, c.model, c.effort), c.want)
        << "model=" << c.model.value_or("<none>") << " effort=" << c.effort.value_or("<none>");
  }
  // A non-ASCII letter is safe.
  EXPECT_NO_THROW(ensure_safe_selection(std::string("caf\xC3\xA9"), std::nullopt));
  // This function applies the first stage alone, so a leading space passes here although
  // validate_selection_entries refuses it as an id.
  EXPECT_NO_THROW(ensure_safe_selection(std::string(" x"), std::nullopt));
}

}  // namespace

#include <boost/asio/this_coro.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace {

using tw_agent::AccessMode;

TEST(AccessModeTables, EachModeMapsToItsRow) {
  struct Row {
    AccessMode mode;
    std::string_view claude, approval, sandbox;
  };
  // Neighbouring modes share values, so no single column identifies a mode: Ask and Auto have the
  // same sandbox and differ in approval, while ReadOnly and Auto have the same approval and differ
  // in sandbox.
  for (auto r : {Row{AccessMode::ReadOnly, "plan", "on-request", "read-only"},
                 Row{AccessMode::Ask, "default", "untrusted", "workspace-write"},
                 Row{AccessMode::Auto, "acceptEdits", "on-request", "workspace-write"},
                 Row{AccessMode::Full, "bypassPermissions", "never", "danger-full-access"}}) {
    EXPECT_EQ(tw_agent::claude_permission_mode(r.mode), r.claude);
    EXPECT_EQ(tw_agent::codex_approval_policy(r.mode), r.approval);
    EXPECT_EQ(tw_agent::codex_sandbox(r.mode), r.sandbox);
  }
}

TEST(EventChannel, KeepsOrderWaitsWhenFullAndDropsAfterTheReceiverIsGone) {
  using namespace tw_agent_test;
  using tw_agent::ProviderEvent;
  Harness h;
  auto got = h.run<std::vector<std::string>>([]() -> tw::Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Room for two events against six sends, so the sender has to wait for the receiver along the
    // way.
    auto ch = tw_agent::make_event_channel(ex, 2);
    std::vector<std::string> seen;
    // A sender that fills the channel waits until the receiver takes events.
    std::atomic<int> sent{0};
    // The sender and counter are passed as parameters, not captured: the lambda object is gone
    // after this statement, while parameters live in the coroutine's frame. The counter is held by
    // reference and must outlive the sends.
    tw::spawn(ex, [](tw_agent::EventSender s, std::atomic<int>& sent) -> tw::Task<void> {
      for (int i = 0; i < 5; ++i) {
        ProviderEvent ev = ProviderEvent::TextDelta{std::string("k"), std::to_string(i), false};
        co_await s.send(std::move(ev));
        ++sent;
      }
      ProviderEvent last = ProviderEvent::Exited{std::nullopt};
      co_await s.send(std::move(last));
    }(ch.sender, sent), "sender");
    for (;;) {
      auto ev = co_await ch.receiver.receive();
      // An empty result means that no more events will come. Leaving here too keeps the loop from
      // waiting for an Exited that was lost.
      if (!ev) break;
      if (auto* d = ev->get_if<ProviderEvent::TextDelta>()) seen.push_back(d->delta);
      if (ev->get_if<ProviderEvent::Exited>()) break;
    }
    // Exited is sent only after the fifth increment, so once it has been received the count is
    // settled.
    EXPECT_EQ(sent.load(), 5);
    // Once the receiver is gone a send returns at once and the event is dropped.
    auto sender = ch.sender;
    { auto gone = std::move(ch.receiver); }
    ProviderEvent dropped = ProviderEvent::TurnStarted{};
    // A send that waited for the missing receiver would keep this coroutine from finishing, and
    // run would not return.
    co_await sender.send(std::move(dropped));
    co_return seen;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // Adding or removing an event type changes this count, so the number has to be updated along
  // with the variant.
  EXPECT_EQ(std::variant_size_v<ProviderEvent::Variant>, 20u);
}

TEST(EventChannel, AReceiveThatLosesARaceLeavesTheBufferOpen) {
  using namespace tw_agent_test;
  using tw_agent::ProviderEvent;
  Harness h;
  auto got = h.run<std::vector<std::string>>([]() -> tw::Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch = tw_agent::make_event_channel(ex, 4);
    std::vector<std::string> seen;
    // The second round repeats the race on a channel that has already been used and drained, so
    // damage left by the first lost receive would show.
    for (int round = 0; round < 2; ++round) {
      // The actor's wait: a receive raced against something ready at once.
      auto waiting = [](tw_agent::EventReceiver* rx) -> tw::Task<void> { (void)co_await rx->receive(); };
      auto now = []() -> tw::Task<void> { co_return; };
      auto race = tw::first_of(waiting(&ch.receiver), now());
      // first_of gives the index of the winner. Here 1 is the task that finishes at once, so the
      // receive at index 0 is the one abandoned.
      EXPECT_EQ(co_await std::move(race), 1);
      // The same task then reports events without waiting for a receiver.
      for (int i = 0; i < 3; ++i) {
        ProviderEvent ev = ProviderEvent::TextDelta{std::string("k"), std::to_string(round) + std::to_string(i), false};
        // Nothing is awaited between the race and these offers, so the abandoned receive must
        // already have let go of the channel. It must neither close it nor swallow the first
        // event. Three events fit in the four places, so each offer has to succeed.
        EXPECT_TRUE(ch.sender.offer(ev)) << round << i;
      }
      // try_receive does not wait, so the loop ends when the buffer is empty and the next round
      // starts with all four places free.
      while (auto ev = ch.receiver.try_receive())
        if (auto* d = ev->get_if<ProviderEvent::TextDelta>()) seen.push_back(d->delta);
    }
    co_return seen;
  });
  // The first digit is the round and the second the event, so a missing or reordered entry points
  // to where it went wrong.
  EXPECT_EQ(got, (std::vector<std::string>{"00", "01", "02", "10", "11", "12"}));
}

}  // namespace
