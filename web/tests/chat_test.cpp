// What the agent screens decide without a browser: labels, relative times
// and durations, the list filter, the composer's state, deltas applied at
// byte offsets of multi-byte text, tool grouping, the steps that redraw a
// list in place, and diff lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "web/src/core/chat.hpp"

namespace web::core {
namespace {

TEST(ChatLabels, DaemonValues) {
  // The table stores views, so a function that returns a fresh std::string cannot be listed here:
  // its text would be gone before the loop reads it. Unknown words differ by function: a status
  // comes back as it was given, a tool kind becomes the general "Araç". An empty kind makes the
  // permission question go by the tool's name, and "expired" outweighs the "deny" beside it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {status_label("needs_input"), "Yanıt bekliyor"},
      {status_label("closed"), "Kapalı"},
      {status_label("new_state"), "new_state"},
      {mode_label("read_only"), "Salt okunur"},
      {mode_label("full"), "Tam erişim"},
      {mode_description("ask"), "Komut çalıştırmadan ve dosya değiştirmeden önce sorar."},
      {effort_label(""), "Varsayılan"},
      {effort_label("xhigh"), "Çok yüksek"},
      {tool_kind_label("shell"), "Komut"},
      {tool_kind_label("sub_agent"), "Alt görev"},
      {tool_kind_label("search", "Grep"), "Arandı"},
      {tool_kind_label("search", "WebSearch"), "Web'de arandı"},
      {tool_kind_label("fetch"), "Açıldı"},
      {tool_kind_label("mcp"), "Araç"},
      {tool_kind_label("other"), "Araç"},
      {tool_state_label("canceled"), "iptal"},
      {permission_question("shell", "Bash"), "Komut çalıştırılsın mı?"},
      {permission_question("", "MultiEdit"), "Dosya düzenlensin mi?"},
      {permission_question("write", ""), "Dosya oluşturulsun mu?"},
      {permission_question("", "WebFetch"), "Sayfa açılsın mı?"},
      {permission_question("mcp", "mcp__x__y"), "İşlem yapılsın mı?"},
      {turn_end_label("failed"), "Tur hatayla bitti"},
      {turn_end_label("interrupted"), "Tur durduruldu"},
      {resolution_label("allow", "user"), "İzin verildi"},
      {resolution_label("deny", "user"), "Reddedildi"},
      {resolution_label("answer", "phone"), "Yanıtlandı"},
      {resolution_label("deny", "expired"), "Süresi doldu"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // The wording follows the kind, and the second argument is put into the sentence.
  EXPECT_EQ(tool_running_label("read", "main.cpp"), "main.cpp okunuyor");
  EXPECT_EQ(tool_running_label("shell", "make"), "make çalıştırılıyor");
  EXPECT_EQ(tool_running_label("mcp", "lookup"), "lookup kullanılıyor");
  // A known notice ignores the text sent with it; an unknown one shows that text, so a newer
  // daemon's notice is still readable.
  EXPECT_EQ(notice_label("compacted", "x"), "Sohbet geçmişi özetlendi (bağlam sıkıştırıldı).");
  EXPECT_EQ(notice_label("something_new", "The daemon's own text"), "The daemon's own text");
  EXPECT_EQ(attention_line("plan", ""), "Planını onaylamanı bekliyor");
  EXPECT_EQ(attention_line("question", "AskUserQuestion"), "Bir sorusu var");
  // The tool's name appears for a tool request, but not for the question above, though one is
  // passed there too.
  EXPECT_EQ(attention_line("tool", "Bash"), "Bash için izin istiyor");
  // One capital per word. The "?" is for an empty name; `provider_tile` passes the provider when
  // the name is empty, so it takes both being empty to show it.
  EXPECT_EQ(provider_initials("Claude Code"), "CC");
  EXPECT_EQ(provider_initials("gemini"), "G");
  EXPECT_EQ(provider_initials(""), "?");
}

TEST(ChatLabels, TimesDurationsAndQueues) {
  // A fixed clock, so each case is an exact distance from it. Units are cut, not rounded: 59,999
  // ms is still "az önce" and 60,000 ms the first minute, and 50 hours are 2 days. A future time
  // of 125 minutes splits into 2 hours and 5 minutes. Durations drop the rest the same way: 12,400
  // ms is 12 seconds, and 184,000 ms is 3 minutes and 4 seconds.
  const int64_t now = 1'700'000'000'000;
  const std::pair<std::string, std::string> cases[] = {
      {relative_time(now, now), "az önce"},
      {relative_time(now, now - 59'999), "az önce"},
      {relative_time(now, now - 60'000), "1 dk önce"},
      {relative_time(now, now - 59 * 60'000), "59 dk önce"},
      {relative_time(now, now - 3 * 3'600'000), "3 sa önce"},
      {relative_time(now, now - 50 * 3'600'000), "2 gün önce"},
      {relative_time(now, now + 30'000), "birazdan"},
      {relative_time(now, now + 12 * 60'000), "12 dk sonra"},
      {relative_time(now, now + 125 * 60'000), "2 sa 5 dk sonra"},
      {duration_label(850), "850 ms"},
      {duration_label(12'400), "12 sn"},
      {duration_label(184'000), "3 dk 4 sn"},
      {duration_label(7'500'000), "2 sa 5 dk"},
      {duration_label(3 * 86'400'000ull + 5), "3 gündür açık"},
      {queue_label(1), "Sırada 1 mesaj"},
      {queue_label(12), "Sırada 12 mesaj"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(AgentList, Filters) {
  // `in` is the expected answer. Archived agents show under Archived alone, even when they wait
  // for an answer. Waiting takes either sign, the "needs_input" status or the attention flag, so a
  // running agent with the flag is in.
  struct Case {
    Filter f;
    bool archived;
    const char* status;
    bool attention;
    bool in;
  } cases[] = {
      {Filter::All, false, "idle", false, true},        {Filter::All, true, "idle", false, false},
      {Filter::Waiting, false, "needs_input", false, true}, {Filter::Waiting, false, "running", true, true},
      {Filter::Waiting, false, "running", false, false},   {Filter::Waiting, true, "needs_input", true, false},
      {Filter::Archived, true, "closed", false, true},      {Filter::Archived, false, "needs_input", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_filter(c.f, c.archived, c.status, c.attention), c.in) << static_cast<int>(c.f) << " " << c.status;
}

TEST(Composer, PlaceholderByState) {
  EXPECT_EQ(composer_state("idle", false).placeholder, "Mesaj yaz…");
  EXPECT_FALSE(composer_state("idle", false).queues);
  EXPECT_EQ(composer_state("running", false).placeholder, "Sıraya mesaj ekle…");
  EXPECT_EQ(composer_state("running", false).hint, "Enter sıraya ekler");
  EXPECT_TRUE(composer_state("running", false).queues);
  // The flag decides between the two "needs_input" cases: set, the text sends the user to the
  // request above; clear, it reads as for a running agent. A message is queued either way.
  EXPECT_EQ(composer_state("needs_input", true).placeholder, "Önce yukarıdaki isteği yanıtla");
  EXPECT_TRUE(composer_state("needs_input", true).queues);
  EXPECT_EQ(composer_state("needs_input", false).placeholder, "Sıraya mesaj ekle…");
  EXPECT_EQ(composer_state("closed", false).placeholder, "Mesaj yazarak ajanı yeniden başlat");
  EXPECT_EQ(composer_state("idle", false).hint, "Enter gönderir · Shift+Enter yeni satır · görsel yapıştırabilirsin");
}

// Offsets count bytes of UTF-8: "ğ" and "ş" are two bytes each, "🙂" four.
TEST(TextDelta, ByteOffsetsOfMultiByteText) {
  // Starts empty, so offset 0 equals the size and the first piece is appended.
  std::string text;
  EXPECT_EQ(apply_delta(text, 0, "Değişiklik "), DeltaResult::Applied);
  EXPECT_EQ(text.size(), 13u);  // 11 characters, two of them two bytes
  EXPECT_EQ(apply_delta(text, 13, "🙂 tamam"), DeltaResult::Applied);
  EXPECT_EQ(text, "Değişiklik 🙂 tamam");
  // A delta seen again (replayed after a page that holds more) keeps the tail.
  EXPECT_EQ(apply_delta(text, 13, "🙂"), DeltaResult::Applied);
  // The four bytes at 13 already match, so " tamam" after them stays; cutting at the offset on
  // every delta would have lost it.
  EXPECT_EQ(text, "Değişiklik 🙂 tamam");
  // Counting characters (as a JavaScript string would) puts the next piece
  // in the middle; counting bytes puts it at the end.
  EXPECT_EQ(apply_delta(text, text.size(), "!"), DeltaResult::Applied);
  // The offset was 23 bytes: 13, then 4 for the emoji and 6 for " tamam". A JavaScript string
  // counts 19 units here, which would land four bytes too early.
  EXPECT_EQ(text, "Değişiklik 🙂 tamam!");
  // A correction from an earlier offset replaces the tail.
  EXPECT_EQ(apply_delta(text, 13, "bitti"), DeltaResult::Applied);
  // "bitti" differs from what stood at byte 13, so everything from there on is dropped first and
  // 18 bytes remain.
  EXPECT_EQ(text, "Değişiklik bitti");
  // A gap leaves the text alone.
  EXPECT_EQ(apply_delta(text, text.size() + 1, "x"), DeltaResult::Gap);
  // Offset 19 against 18 bytes: one byte in between is unknown, so nothing is written.
  EXPECT_EQ(text, "Değişiklik bitti");
}

TEST(ToolGrouping, ConsecutiveCallsShareABlock) {
  EXPECT_TRUE(group_blocks({}).empty());
  // message, tool, tool, tool, message, tool, turn end
  const auto blocks = group_blocks({false, true, true, true, false, true, false});
  // Each block is a first index, a count and whether it holds tools. The three calls at 1 to 3
  // become {1, 3, true}; the call at 5 stands between other items and still gets a tool block, of
  // one.
  const std::vector<Block> want{{0, 1, false}, {1, 3, true}, {4, 1, false}, {5, 1, true}, {6, 1, false}};
  EXPECT_EQ(blocks, want);
  // Neighbouring messages are not joined; grouping is for tools.
  EXPECT_EQ(group_blocks({false, false}), (std::vector<Block>{{0, 1, false}, {1, 1, false}}));
}

// Applies `steps` to `list` as the DOM would: an insertion of a node that is
// already there moves it.
std::vector<uint64_t> chat_test_apply(std::vector<uint64_t> list, const std::vector<ListStep>& steps) {
  for (const ListStep& s : steps) {
    // Taking the node out first makes an insertion of a drawn node a move, as in the DOM, and
    // leaves a removal with nothing more to do.
    list.erase(std::remove(list.begin(), list.end(), s.node), list.end());
    if (s.kind == ListStep::Kind::Remove) continue;
    // Looked up after the erase, which would have invalidated the iterator. A `before` of 0 means
    // the end of the list, so 0 cannot be a node's id.
    auto at = s.before == 0 ? list.end() : std::find(list.begin(), list.end(), s.before);
    // EXPECT, since ASSERT needs a function that returns void. After a failure `at` is the end, so
    // the insertion below is still valid.
    EXPECT_TRUE(at != list.end() || s.before == 0) << "inserted before " << s.before << ", which is not drawn";
    list.insert(at, s.node);
  }
  return list;
}

TEST(ListSteps, OnlyWhatChangedIsTouched) {
  using K = ListStep::Kind;
  struct Case {
    const char* name;
    std::vector<uint64_t> drawn, wanted;
    std::vector<ListStep> steps;
  };
  // A step is its kind, the node and the node it goes before. For the older page, 1 and then 2 are
  // each put before 3, which gives 1, 2, 3, 4 without touching 3 or 4. A redrawn item has a new
  // id, so its old node is removed and the new one takes its place. A move is one insertion with
  // no removal, so the node itself survives.
  const Case cases[] = {
      {"first draw", {}, {1, 2, 3}, {{K::Insert, 1, 0}, {K::Insert, 2, 0}, {K::Insert, 3, 0}}},
      {"nothing changed", {1, 2, 3}, {1, 2, 3}, {}},
      {"an item appended", {1, 2, 3}, {1, 2, 3, 4}, {{K::Insert, 4, 0}}},
      {"an older page prepended", {3, 4}, {1, 2, 3, 4}, {{K::Insert, 1, 3}, {K::Insert, 2, 3}}},
      {"one item redrawn", {1, 2, 3}, {1, 7, 3}, {{K::Remove, 2, 0}, {K::Insert, 7, 3}}},
      {"the last item redrawn", {1, 2, 3}, {1, 2, 8}, {{K::Remove, 3, 0}, {K::Insert, 8, 0}}},
      {"an item placed between", {1, 3}, {1, 2, 3}, {{K::Insert, 2, 3}}},
      {"one removed", {1, 2, 3}, {1, 3}, {{K::Remove, 2, 0}}},
      {"all gone", {1, 2}, {}, {{K::Remove, 1, 0}, {K::Remove, 2, 0}}},
      {"the last moved first", {1, 2, 3}, {3, 1, 2}, {{K::Insert, 3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = list_steps(c.drawn, c.wanted);
    // The exact steps show that nothing extra is touched; applying them shows that they reach the
    // wanted list.
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(chat_test_apply(c.drawn, steps), c.wanted);
  }
  // Any reordering ends in the wanted order, never referring to a node
  // that was removed.
  std::vector<uint64_t> ids{1, 2, 3, 4, 5};
  // `ids` starts sorted, so next_permutation goes through all 120 orders before it returns false.
  do {
    // Mixes the cases: 5, 3 and 1 may have to move, 9 must go, and 2 and 4 are new.
    const std::vector<uint64_t> drawn{5, 3, 9, 1};
    EXPECT_EQ(chat_test_apply(drawn, list_steps(drawn, ids)), ids);
  } while (std::next_permutation(ids.begin(), ids.end()));
}

TEST(DiffRendering, FileHeadersHunksAndLines) {
  // Inside the first hunk a deleted line's own text starts with "--" and an added one's with "++",
  // so both look like file headers. The hunk's 3 old and 3 new lines include them, which is why
  // the prefix alone cannot decide.
  const std::string diff =
      "--- a/notes.txt\n"
      "+++ b/notes.txt\n"
      "@@ -1,3 +1,3 @@\n"
      " keep\n"
      "---removed dashes\n"
      "+++added pluses\n"
      " tail\n"
      "\\ No newline at end of file\n"
      "@@ -9 +9 @@\n"
      "-old\n"
      "+new\n";
  // Rows keep their leading marker. The note on the missing newline belongs to neither side and
  // counts as context.
  const std::vector<DiffRow> want{
      {DiffLine::File, "--- a/notes.txt"},   {DiffLine::File, "+++ b/notes.txt"},  {DiffLine::Hunk, "@@ -1,3 +1,3 @@"},
      {DiffLine::Context, " keep"},           {DiffLine::Deleted, "---removed dashes"}, {DiffLine::Added, "+++added pluses"},
      {DiffLine::Context, " tail"},           {DiffLine::Context, "\\ No newline at end of file"},
      {DiffLine::Hunk, "@@ -9 +9 @@"},        {DiffLine::Deleted, "-old"},           {DiffLine::Added, "+new"},
  };
  EXPECT_EQ(diff_rows(diff), want);
  EXPECT_EQ(diff_class(DiffLine::Added), "add");
  // No text gives no rows, rather than one empty row.
  EXPECT_TRUE(diff_rows("").empty());
  // Windows line ends and a missing last line end.
  EXPECT_EQ(diff_rows("@@ -1 +1 @@\r\n-a\r\n+b"),
            (std::vector<DiffRow>{{DiffLine::Hunk, "@@ -1 +1 @@"}, {DiffLine::Deleted, "-a"}, {DiffLine::Added, "+b"}}));
}

TEST(ClientIds, PrefixCounterAndRandom) {
  // The counter is decimal and the random part is padded to 16 hex digits. `fresh_id` in the
  // widgets builds its ids with this.
  EXPECT_EQ(client_id("msg-", 7, 0xabc), "msg-7-0000000000000abc");
  EXPECT_TRUE(client_id("create-", 1, ~0ull).starts_with("create-1-ffff"));
}

}  // namespace
}  // namespace web::core
