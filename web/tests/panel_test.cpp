// The panel's browser-free logic: reconnection delays, call and sign-in
// failure texts, the hint's language, routes and the update card.
#include <gtest/gtest.h>

#include "web/src/core/panel.hpp"

namespace core = web::core;

// The delay is 500 ms doubled n times and capped: n = 4 gives 8000, and n = 5 would give 16000 but
// stops at 15000. The attempt number may be any int: 1000 must not overflow on the way to the cap,
// and a negative one counts as 0.
TEST(PanelReconnect, DelaysDoubleFromHalfASecondUpToFifteen) {
  const int expected[] = {500, 1000, 2000, 4000, 8000, 15000, 15000, 15000};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(core::reconnect_delay_ms(n), expected[n]) << n;
  EXPECT_EQ(core::reconnect_delay_ms(1000), 15000);
  EXPECT_EQ(core::reconnect_delay_ms(-3), 500);
}

TEST(PanelFailures, Texts) {
  EXPECT_EQ(core::http_failure(502), "HTTP 502");
  // The detail after the colon is passed through untranslated.
  EXPECT_EQ(core::unexpected_answer("missing field `id`"), "beklenmeyen yanıt: missing field `id`");
  // retry_after is the header's raw text in seconds, and an empty string stands for no value.
  struct Case {
    int status;
    const char* retry_after;
    const char* text;
  };
  // Seconds are rounded up to whole minutes, so the user is never told to come back too early: 900
  // and 899 both give 15, and 61 gives 2. Missing, non-numeric and negative values drop the
  // bracketed part but keep the message. A status without a text of its own falls back to the HTTP
  // form.
  const Case cases[] = {
      {401, "", "Parola yanlış."},
      {409, "", "Henüz parola belirlenmemiş. Bilgisayarda `tarnwell set-password` komutunu çalıştır."},
      {429, "900", "Çok fazla hatalı deneme, biraz bekle (15 dk)"},
      {429, "899", "Çok fazla hatalı deneme, biraz bekle (15 dk)"},
      {429, "61", "Çok fazla hatalı deneme, biraz bekle (2 dk)"},
      {429, "", "Çok fazla hatalı deneme, biraz bekle"},
      {429, "soon", "Çok fazla hatalı deneme, biraz bekle"},
      {429, "-5", "Çok fazla hatalı deneme, biraz bekle"},
      {500, "", "HTTP 500"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::login_failure(c.status, c.retry_after), c.text) << c.status << " " << c.retry_after;
}

TEST(PanelHint, EnglishOnlyForEnglishBrowsers) {
  const std::string en = "Open the panel from the Tarnwell menu or run tarnwell open.";
  const std::string tr = "Paneli Tarnwell menüsünden aç veya tarnwell open komutunu çalıştır.";
  // The language part is compared without regard to case, with or without a region after it.
  for (const char* lang : {"en-GB", "en", "en-US", "EN-gb"}) EXPECT_EQ(core::open_hint(lang), en) << lang;
  // "e" and "eo" show that the whole language code has to match, not just its first letter. An
  // empty language gets the Turkish text as well.
  for (const char* lang : {"tr-TR", "de-DE", "", "e", "eo"}) EXPECT_EQ(core::open_hint(lang), tr) << lang;
}

TEST(PanelRouter, PathsAndBack) {
  using S = core::Screen;
  struct Case {
    const char* path;
    core::Route route;
  };
  // A trailing slash, a query and a fragment are dropped before matching, while case counts. A
  // chat needs exactly one non-empty id, so "/chat/" and "/chat/a/b" end on the agents screen like
  // any unknown path.
  const Case cases[] = {
      {"/", {S::Agents, ""}},          {"/new", {S::NewAgent, ""}},     {"/chat/a1b2", {S::Chat, "a1b2"}},
      {"/jobs", {S::Jobs, ""}},        {"/jobs/", {S::Jobs, ""}},       {"/machine", {S::Machine, ""}},
      {"/pair", {S::Pair, ""}},        {"/setup?x=1", {S::Setup, ""}},  {"/setup#ticket=abc", {S::Setup, ""}},
      {"/chat/", {S::Agents, ""}},     {"/chat/a/b", {S::Agents, ""}},  {"/JOBS", {S::Agents, ""}},
      {"/nowhere", {S::Agents, ""}},   {"", {S::Agents, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(core::parse_route(c.path), c.route) << c.path;
  for (const Case& c : cases) {
    // Only paths that route_path writes itself make the round trip. Other spellings such as
    // "/jobs/" are skipped, since their route is written back as "/jobs".
    if (std::string(c.path) == core::route_path(c.route)) {
      EXPECT_EQ(core::parse_route(core::route_path(c.route)), c.route);
    }
  }
}

// The status picks the card, and while installing, the stage picks the line.
TEST(PanelUpdateCard, States) {
  struct Case {
    core::UpdateState state;
    bool shown;
    const char* title;
    const char* line;
    bool install, download;
  };
  // A progress of 0.42 shows as %42, and 1.7 is held at %100. A manual update without a version
  // shows no card. After an update the line names the new version, 1.3.0, and after a rollback the
  // one returned to, 1.2.0; without such a result, up_to_date and idle show nothing.
  const Case cases[] = {
      {{"available", "1.4.0", {}, {}, {}, {}, {}}, true, "Tarnwell 1.4.0 hazır", "", true, false},
      {{"manual", "1.4.0", {}, {}, {}, {}, {}}, true, "Tarnwell 1.4.0", "", false, true},
      {{"manual", {}, {}, {}, {}, {}, {}}, false, "", "", false, false},
      {{"waiting", "1.4.0", {}, {}, {}, {}, {}}, true, "Tarnwell 1.4.0", "İşlerin bitmesi bekleniyor", false, false},
      {{"installing", "1.4.0", "downloading", 0.42, {}, {}, {}}, true, "Tarnwell 1.4.0", "İndiriliyor %42", false, false},
      {{"installing", "1.4.0", "downloading", 1.7, {}, {}, {}}, true, "Tarnwell 1.4.0", "İndiriliyor %100", false, false},
      {{"installing", "1.4.0", "verifying", {}, {}, {}, {}}, true, "Tarnwell 1.4.0", "Doğrulanıyor", false, false},
      {{"installing", "1.4.0", "installing", {}, {}, {}, {}}, true, "Tarnwell 1.4.0", "Kuruluyor", false, false},
      {{"installing", "1.4.0", "restarting", {}, {}, {}, {}}, true, "Tarnwell 1.4.0", "Yeniden başlıyor", false, false},
      {{"error", "1.4.0", {}, {}, {}, {}, {}}, true, "Tarnwell 1.4.0", "Güncelleme başarısız", false, false},
      {{"up_to_date", "1.3.0", {}, {}, "updated", "1.2.0", "1.3.0"}, true, "Tarnwell", "1.3.0 kuruldu", false, false},
      {{"idle", {}, {}, {}, "rolled_back", "1.2.0", "1.3.0"}, true, "Tarnwell", "1.2.0 sürümüne geri dönüldü", false, false},
      {{"up_to_date", "1.3.0", {}, {}, {}, {}, {}}, false, "", "", false, false},
      {{"idle", {}, {}, {}, {}, {}, {}}, false, "", "", false, false},
  };
  for (const Case& c : cases) {
    // Many cases share a status, so the stage is added to tell them apart in a failure; "-" means
    // there is none.
    SCOPED_TRACE(c.state.status + " " + c.state.stage.value_or("-"));
    const core::UpdateCard card = core::update_card(c.state);
    EXPECT_EQ(card.shown, c.shown);
    // The other fields of a hidden card are left unchecked.
    if (!c.shown) continue;
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.line, c.line);
    EXPECT_EQ(card.install, c.install);
    EXPECT_EQ(card.download, c.download);
  }
}
