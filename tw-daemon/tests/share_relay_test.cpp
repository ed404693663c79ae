// The relay's mapping both ways: which timeline items become entries on the
// host, which entries become watch-chat items on the guest, the text caps
// and cleaning, and the ring of remembered entries.
#include <gtest/gtest.h>

#include "tw-daemon/src/share/relay.hpp"
#include "tw-daemon/src/share/watch.hpp"

namespace TW_UNIT_ID {

namespace {

namespace relay = tarnwell::share::relay;
namespace watch = tarnwell::share::watch;
namespace tl = tw_protocol::timeline;
namespace ts = tw_protocol::share;
using ts::SharedEntry;
using ts::Where;
using tl::TimelineItem;

const ts::ShareAgent kAgent{"claude", "Fix the build"};

// The created and updated times differ on purpose, so a test can tell which of them an entry
// takes.
TimelineItem item(tl::ItemKind kind, std::string id = "i1") {
  TimelineItem it;
  it.id = std::move(id);
  it.agent_id = "a1";
  it.seq = 5;
  it.turn_id = "t1";
  it.created_at = 100;
  it.updated_at = 200;
  it.kind = std::move(kind);
  return it;
}

// The text of a person or agent entry, or "(none)".
std::string text_of(const std::optional<SharedEntry>& e) {
  // An absent entry and an entry of another kind give different texts, so a case expecting
  // "(none)" fails if an item is shared as the wrong kind.
  if (!e) return "(none)";
  if (const auto* p = e->kind.get_if<ts::KindPerson>()) return "person:" + p->text;
  if (const auto* a = e->kind.get_if<ts::KindAgent>()) return "agent:" + a->text;
  return "(other)";
}

TEST(ShareRelay, ItemsThatBecomeEntries) {
  // The third field names where a message came from. A message with a source was not typed by a
  // person here, so it is not shared as one.
  tl::KindUserMessage from_job{"scheduled", 0, std::string("job")};
  TimelineItem echoed = item(tl::KindUserMessage{"from there", 0, std::nullopt});
  // An item marked as coming from the other side must not go out again, or the two computers would
  // echo each other's messages. A mark of `Here` does not hold an item back.
  echoed.share = tl::ShareMark{Where::There, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  TimelineItem marked_here = item(tl::KindUserMessage{"mine", 0, std::nullopt});
  marked_here.share = tl::ShareMark{Where::Here, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    TimelineItem it;
    std::string expected;
  };
  // A reply goes out only once it has finished streaming and has visible text; the ideographic
  // space in the blank case counts as blank too.
  const Case cases[] = {
      {"person", item(tl::KindUserMessage{"hello", 0, std::nullopt}), "person:hello"},
      {"user message with a source", item(from_job), "(none)"},
      {"finished reply", item(tl::KindAssistantMessage{"done", false}), "agent:done"},
      {"streaming reply", item(tl::KindAssistantMessage{"do", true}), "(none)"},
      {"blank reply", item(tl::KindAssistantMessage{" \n\t\u3000", false}), "(none)"},
      {"empty reply", item(tl::KindAssistantMessage{"", false}), "(none)"},
      {"reasoning", item(tl::KindReasoning{"hmm", false}), "(none)"},
      {"to-do list", item(tl::KindTodo{}), "(none)"},
      {"tool call", item(tl::ToolCall{}), "(none)"},
      {"permission", item(tl::PermissionItem{}), "(none)"},
      {"turn end", item(tl::TurnSummary{}), "(none)"},
      {"error", item(tl::KindError{"boom"}), "(none)"},
      {"notice", item(tl::KindNotice{}), "(none)"},
      {"received from there", echoed, "(none)"},
      {"marked here", marked_here, "person:mine"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(watch::outgoing(c.it, kAgent)), c.expected) << c.name;

  const auto e = watch::outgoing(item(tl::KindAssistantMessage{"done", false}), kAgent);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "i1");
  // The entry takes the item's updated time, 200, not its created time, 100.
  EXPECT_EQ(e->at, 200);
  EXPECT_EQ(e->turn, "t1");
  const auto* a = e->kind.get_if<ts::KindAgent>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->agent, kAgent);
  EXPECT_EQ(a->asked_by, Where::Here);
  TimelineItem no_turn = item(tl::KindUserMessage{"x", 0, std::nullopt});
  no_turn.turn_id.reset();
  // A missing turn does not stop the message; the entry simply has no turn.
  EXPECT_FALSE(watch::outgoing(no_turn, kAgent)->turn);
}

TEST(ShareRelay, HostTextCapAndCleaning) {
  struct Case {
    std::string name, text, expected;
  };
  std::string euro;
  // Each euro sign takes three bytes, so the text has 10,002 bytes and is over the cap.
  for (int i = 0; i < 3334; ++i) euro += "\xE2\x82\xAC";
  const std::string marker(tl::kTruncatedMarker);
  // The cap of 6,144 bytes includes the 16-byte marker, leaving 6,128 for text. For the euro text
  // 2,042 whole characters fit, 6,126 bytes, and the two spare bytes stay unused rather than
  // splitting a character. A text of exactly 6,144 bytes is left whole. Of the escape sequence
  // only the control byte goes, so "[0m" remains.
  const Case cases[] = {
      {"10,000 bytes", std::string(10'000, 'a'), std::string(6'128, 'a') + marker},
      {"cut on a character boundary", euro, euro.substr(0, 6'126) + marker},
      {"exactly 6,144 bytes", std::string(6'144, 'b'), std::string(6'144, 'b')},
      {"CR LF and TAB", "one\r\ntwo\tthree\r\n", "one\ntwo\tthree\n"},
      {"C0 and C1 controls", "a\x01\x1B[0m\x7F\xC2\x80\xC2\x9F\xC2\xA0z", "a[0m\xC2\xA0z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(watch::outgoing(item(tl::KindUserMessage{c.text, 0, std::nullopt}), kAgent)), "person:" + c.expected)
        << c.name;
  }
}

// The entry's own time is 5, unlike the times handed to `incoming`, so the two cannot be confused
// in the checks.
SharedEntry entry(ts::SharedKind kind, std::string id = "e1", std::optional<std::string> turn = "t1") {
  return SharedEntry{std::move(id), 5, std::move(turn), std::move(kind)};
}

TEST(ShareWatch, EntriesThatBecomeItems) {
  // These lie on either side of the length limit for ids and turns, 160 bytes.
  const std::string id160(160, 'i'), id161(161, 'i');
  const ts::KindStep step{kAgent, Where::Here, "shell", "ls", "", tl::ToolStatus::Running};
  struct Case {
    std::string name;
    SharedEntry e;
    bool item;
    std::optional<std::string> turn;
  };
  // A bad id rejects the whole entry, since the item's id is built from it. A bad turn only costs
  // the turn: the item is still made, without one. Blankness is judged after cleaning, so a text
  // of nothing but control characters is refused as well.
  const Case cases[] = {
      {"person", entry(ts::KindPerson{"hi"}), true, "t1"},
      {"agent", entry(ts::KindAgent{kAgent, Where::Here, "ok"}), true, "t1"},
      {"160-byte id", entry(ts::KindPerson{"hi"}, id160), true, "t1"},
      {"161-byte id", entry(ts::KindPerson{"hi"}, id161), false, std::nullopt},
      {"empty id", entry(ts::KindPerson{"hi"}, ""), false, std::nullopt},
      {"spaced id", entry(ts::KindPerson{"hi"}, "e 1"), false, std::nullopt},
      {"id beyond ASCII", entry(ts::KindPerson{"hi"}, "e\xC3\xA9"), false, std::nullopt},
      {"161-byte turn", entry(ts::KindPerson{"hi"}, "e1", id161), true, std::nullopt},
      {"spaced turn", entry(ts::KindPerson{"hi"}, "e1", "t 1"), true, std::nullopt},
      {"no turn", entry(ts::KindPerson{"hi"}, "e1", std::nullopt), true, std::nullopt},
      {"blank text", entry(ts::KindPerson{" \n "}), false, std::nullopt},
      {"only controls", entry(ts::KindAgent{kAgent, Where::Here, "\x01\x02"}), false, std::nullopt},
      {"step", entry(step), false, std::nullopt},
      {"request", entry(ts::KindRequest{}), false, std::nullopt},
      {"note", entry(ts::KindNote{"c", "t"}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto it = watch::incoming("share-s1", c.e, 777);
    EXPECT_EQ(it.has_value(), c.item) << c.name;
    // A refused entry has no item to look into; its absence was checked just above.
    if (!it) continue;
    // The prefix is put before the host's entry id, while the first argument becomes the item's
    // agent id unchanged.
    EXPECT_EQ(it->id, "share-" + c.e.id) << c.name;
    EXPECT_EQ(it->agent_id, "share-s1");
    EXPECT_EQ(it->turn_id, c.turn) << c.name;
    // Both times come from the `now` argument, 777, and not from the entry's 5.
    EXPECT_EQ(it->created_at, 777);
    EXPECT_EQ(it->updated_at, 777);
    EXPECT_EQ(it->seq, 0u);
    EXPECT_EQ(it->pos, 0u);
    ASSERT_TRUE(it->share);
    // This is the mark that makes `outgoing` refuse an item, so what was received is not shared
    // back.
    EXPECT_EQ(it->share->on, Where::There);
  }

  const auto person = watch::incoming("share-s1", entry(ts::KindPerson{"a\r\nb"}), 1);
  ASSERT_TRUE(person);
  // The text is cleaned on arrival too, CR LF becoming LF, and the source is set to "share".
  EXPECT_EQ(*person->kind.get_if<tl::KindUserMessage>(), (tl::KindUserMessage{"a\nb", 0, std::string("share")}));
  EXPECT_FALSE(person->share->asked_by);
  EXPECT_FALSE(person->share->agent);

  // The agent's description is cut to 40 bytes; the question's side turns round.
  const std::string name50(50, 'n');
  // Sides are relative to the computer that speaks: a question the host calls `Here` was asked
  // `There` as the guest sees it.
  for (Where asked : {Where::Here, Where::There}) {
    const auto it = watch::incoming("share-s1", entry(ts::KindAgent{{"codex", name50}, asked, "done"}), 1);
    ASSERT_TRUE(it);
    EXPECT_EQ(*it->kind.get_if<tl::KindAssistantMessage>(), (tl::KindAssistantMessage{"done", false}));
    EXPECT_EQ(it->share->asked_by, ts::reversed(asked));
    ASSERT_TRUE(it->share->agent);
    EXPECT_EQ(it->share->agent->provider, "codex");
    // The same 16-byte marker counts against the 40 bytes, which leaves 24 for the name.
    EXPECT_EQ(it->share->agent->name, std::string(24, 'n') + std::string(tl::kTruncatedMarker));
  }

  // The guest caps the text at 6,144 bytes too.
  const auto big = watch::incoming("share-s1", entry(ts::KindPerson{std::string(10'000, 'x')}), 1);
  ASSERT_TRUE(big);
  // The guest applies the cap itself and does not rely on the sender having done so.
  EXPECT_EQ(big->kind.get_if<tl::KindUserMessage>()->text, std::string(6'128, 'x') + std::string(tl::kTruncatedMarker));
}

TEST(ShareWatch, TheRingKeeps128) {
  watch::Ring ring;
  // One entry more than the ring holds, so the 129th pushes out "e1" and "e2" becomes the oldest.
  for (int i = 1; i <= 129; ++i) watch::remember(ring, entry(ts::KindPerson{"t"}, "e" + std::to_string(i)));
  ASSERT_EQ(ring.size(), watch::kRemembered);
  EXPECT_FALSE(watch::remembered(ring, "e1"));
  EXPECT_TRUE(watch::remembered(ring, "e2"));
  EXPECT_TRUE(watch::remembered(ring, "e129"));
  EXPECT_EQ(ring.front().id, "e2");
  EXPECT_EQ(ring.back().id, "e129");
}

// The index beside the ring follows it: an id held twice stays held until
// its second entry leaves, and a cleared ring holds nothing.
TEST(ShareWatch, TheRingsIndexFollowsEvictions) {
  watch::Ring ring;
  watch::remember(ring, entry(ts::KindPerson{"t"}, "d"));
  watch::remember(ring, entry(ts::KindPerson{"t"}, "x"));
  watch::remember(ring, entry(ts::KindPerson{"t"}, "d"));
  // Three entries plus 125 fill the ring to 128 without pushing anything out, so each later call
  // evicts exactly one, oldest first.
  for (int i = 1; i <= 125; ++i) watch::remember(ring, entry(ts::KindPerson{"t"}, "f" + std::to_string(i)));
  ASSERT_EQ(ring.size(), watch::kRemembered);
  watch::remember(ring, entry(ts::KindPerson{"t"}, "f126"));  // the first "d" leaves
  // An index that merely erased the id on eviction would lose "d" here, though its second entry is
  // still in the ring.
  EXPECT_TRUE(watch::remembered(ring, "d"));
  watch::remember(ring, entry(ts::KindPerson{"t"}, "f127"));  // "x" leaves
  EXPECT_FALSE(watch::remembered(ring, "x"));
  EXPECT_TRUE(watch::remembered(ring, "d"));
  watch::remember(ring, entry(ts::KindPerson{"t"}, "f128"));  // the second "d" leaves
  EXPECT_FALSE(watch::remembered(ring, "d"));
  // After three evictions the ring holds "f1" to "f128".
  EXPECT_EQ(ring.front().id, "f1");
  ring.clear();
  EXPECT_TRUE(ring.empty());
  // Clearing must empty the index along with the entries, or old ids would still be reported as
  // held. The ring can be filled again afterwards.
  EXPECT_FALSE(watch::remembered(ring, "f128"));
  watch::remember(ring, entry(ts::KindPerson{"t"}, "f128"));
  EXPECT_TRUE(watch::remembered(ring, "f128"));
}

TEST(ShareRelay, CleanRule) {
  EXPECT_EQ(relay::clean("a\tb\nc\r\n\x7F", 100), "a\tb\nc\n");
  // The limit is in bytes and covers the marker: 24 + 16 = 40.
  EXPECT_EQ(relay::clean(std::string(50, 'z'), 40), std::string(24, 'z') + std::string(tl::kTruncatedMarker));
  // The explicit length of 5 is needed because the text contains a NUL, at which a plain literal
  // would end. The NUL and the CR are then removed in place, leaving three bytes.
  std::string in_place("x\0y\r\n", 5);
  relay::strip_controls(in_place);
  EXPECT_EQ(in_place, "xy\n");
}

}  // namespace

}  // namespace TW_UNIT_ID
