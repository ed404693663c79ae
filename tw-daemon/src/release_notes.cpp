// The built-in release notes and the start-up record of the running version.
#include "tw-daemon/src/release_notes.hpp"

#include <algorithm>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/update.hpp"

namespace tarnwell::release_notes {

namespace {

using tw_protocol::system::ReleaseNote;
using tw_protocol::update::compare_versions;
using tw_protocol::update::newer;

// Newest first. Each item: an icon the client shows, a Turkish title and
// body, and the same in English.
constexpr std::string_view kNotesText = R"json([
  {
    "version": "1.0.0",
    "date": "2026-11-20",
    "items": [
      {
        "icon": "lock",
        "title": "Anahtarlar Keychain'de",
        "body": "Tarnwell'in gizli anahtarları artık dosyalarda değil, sistemin anahtar zincirinde duruyor.",
        "title_en": "Keys in the Keychain",
        "body_en": "Tarnwell's secret keys now live in the system keychain instead of files."
      },
      {
        "icon": "shield-check",
        "title": "Ajanlar için daha sıkı sınırlar",
        "body": "Ajanların okuyup yazabildiği yerler ve çalıştırabildiği komutlar daha dar tutuluyor.",
        "title_en": "Tighter limits for agents",
        "body_en": "Agents are held to a narrower set of places they can touch and commands they can run."
      },
      {
        "icon": "smartphone",
        "title": "Telefonun dışarıda kalmaz",
        "body": "Bağlantılar dolduğunda eşlenmiş telefonun için her zaman bir yer ayrılıyor.",
        "title_en": "Your phone is not crowded out",
        "body_en": "When connections fill up, a place is always kept for your paired phone."
      },
      {
        "icon": "bell",
        "title": "Çevrimdışı bildirimi",
        "body": "Ajanlar çalışırken bilgisayar bağlantıyı kaybederse telefonun bunu haber veriyor.",
        "title_en": "Offline notice",
        "body_en": "If the computer drops off while agents are working, your phone tells you."
      }
    ]
  },
  {
    "version": "0.1.16",
    "date": "2026-11-20",
    "items": [
      {
        "icon": "refresh-cw",
        "title": "Güncelleme sonucu açılışta doğrulanıyor",
        "body": "Tarnwell yeniden açıldığında güncellemenin başarılı olup olmadığını kontrol edip sonucu bildiriyor.",
        "title_en": "Updates report the outcome after startup",
        "body_en": "After it restarts, Tarnwell checks whether the update worked and reports the result."
      }
    ]
  },
  {
    "version": "0.1.15",
    "date": "2026-11-20",
    "items": [
      {
        "icon": "refresh-cw",
        "title": "Mac güncellemeleri daha dayanıklı",
        "body": "Yarıda kalan bir güncelleme artık uygulamayı bozmuyor; gerekirse önceki sürüme dönülüyor.",
        "title_en": "More resilient Mac updates",
        "body_en": "An interrupted update no longer breaks the app; the previous version comes back when needed."
      }
    ]
  },
  {
    "version": "0.1.14",
    "date": "2026-11-20",
    "items": [
      {
        "icon": "message-square",
        "title": "Ortak Oturum’da birlikte izle",
        "body": "Bir sohbeti başkalarıyla paylaşıp ajanın çalışmasını birlikte izleyebilirsin.",
        "title_en": "Watch a chat together",
        "body_en": "Share a chat with others and follow the agent's work together."
      }
    ]
  },
  {
    "version": "0.1.13",
    "date": "2026-11-20",
    "items": [
      {
        "icon": "shield-check",
        "title": "Daha güvenli bağlantılar",
        "body": "Telefonla bilgisayar arasındaki bağlantılar daha sıkı denetleniyor.",
        "title_en": "Safer connections",
        "body_en": "Connections between your phone and the computer are checked more strictly."
      },
      {
        "icon": "monitor",
        "title": "Bilgisayar araçları için izin",
        "body": "Ajan ekranı ya da klavyeyi kullanmadan önce senden izin istiyor.",
        "title_en": "Computer tool permissions",
        "body_en": "An agent asks for your permission before it uses the screen or the keyboard."
      },
      {
        "icon": "refresh-cw",
        "title": "Ajan modelleri kendini yeniler",
        "body": "Ajanların model listeleri elle yenilemeye gerek kalmadan güncel tutuluyor.",
        "title_en": "Agent model lists refresh automatically",
        "body_en": "Each agent's list of models stays current without a manual refresh."
      }
    ]
  },
  {
    "version": "0.1.12",
    "date": "2026-11-19",
    "items": [
      {
        "icon": "refresh-cw",
        "title": "Telefondan güncelle",
        "body": "Yeni bir sürüm çıktığında güncellemeyi telefonundan başlatabilirsin.",
        "title_en": "Update from your phone",
        "body_en": "When a new version is out, you can start the update from your phone."
      },
      {
        "icon": "message-square",
        "title": "Çalışırken yazdıkların",
        "body": "Ajan çalışırken gönderdiğin mesajlar kaybolmuyor, sırası gelince iletiliyor.",
        "title_en": "Messages while it works",
        "body_en": "Messages you send while an agent is working are kept and delivered in turn."
      },
      {
        "icon": "git-compare",
        "title": "Claude'dan Codex'e geçiş",
        "body": "Bir sohbeti kaldığı yerden başka bir ajanla sürdürebilirsin.",
        "title_en": "Switch between agents",
        "body_en": "Carry on a chat with another agent from where it left off."
      },
      {
        "icon": "monitor",
        "title": "Yeni panel",
        "body": "Bilgisayardaki yerel panel yeniden tasarlandı ve daha hızlı açılıyor.",
        "title_en": "A new panel",
        "body_en": "The local panel on the computer has been redesigned and opens faster."
      },
      {
        "icon": "bell",
        "title": "Kilit ekranında tek kart",
        "body": "Aynı ajanın bildirimleri kilit ekranında tek bir kartta toplanıyor.",
        "title_en": "One card on the lock screen",
        "body_en": "Notifications from the same agent gather in one card on the lock screen."
      }
    ]
  },
  {
    "version": "0.1.11",
    "date": "2026-11-19",
    "items": [
      {
        "icon": "bell",
        "title": "Telefonunun dilinde",
        "body": "Bildirimler telefonunun diline göre Türkçe ya da İngilizce geliyor.",
        "title_en": "In your phone’s language",
        "body_en": "Notifications arrive in Turkish or English to match your phone's language."
      },
      {
        "icon": "list-ordered",
        "title": "Aynı anda çalışan ajanlar",
        "body": "Birden fazla ajan aynı anda soru sorduğunda istekler sırayla gösteriliyor.",
        "title_en": "Agents asking at once",
        "body_en": "When several agents ask at the same time, their requests are shown one after another."
      },
      {
        "icon": "message-square",
        "title": "Bildirimden yanıt",
        "body": "Bir ajanın sorusunu uygulamayı açmadan bildirimin üzerinden yanıtlayabilirsin.",
        "title_en": "Answers from notifications",
        "body_en": "Answer an agent's question straight from the notification without opening the app."
      }
    ]
  },
  {
    "version": "0.1.10",
    "date": "2026-11-18",
    "items": [
      {
        "icon": "shield-check",
        "title": "Windows’ta temiz kurulum",
        "body": "Windows kurulumu artık gereksiz izin istemeden ve iz bırakmadan tamamlanıyor.",
        "title_en": "Windows setup",
        "body_en": "Setup on Windows now finishes without extra permission prompts or leftovers."
      },
      {
        "icon": "terminal",
        "title": "Oturumlar kendi adlarıyla",
        "body": "Ajan oturumları başlatıldıkları adla listeleniyor.",
        "title_en": "Original session names",
        "body_en": "Agent sessions are listed under the names they were started with."
      },
      {
        "icon": "refresh-cw",
        "title": "En yeni Claude Code",
        "body": "Claude Code'un en yeni modelleri seçilebiliyor.",
        "title_en": "Newer Claude Code models",
        "body_en": "The newest Claude Code models can be chosen."
      }
    ]
  },
  {
    "version": "0.1.9",
    "date": "2026-11-18",
    "items": [
      {
        "icon": "monitor",
        "title": "Ekran sende kalıyor",
        "body": "Ajan bilgisayarı arka planda kullanırken ekranı ve fareyi sen kullanmaya devam edebilirsin.",
        "title_en": "Background controls",
        "body_en": "While an agent works the computer in the background, the screen and mouse stay yours."
      },
      {
        "icon": "list-ordered",
        "title": "Aynı anda birden fazla ajan",
        "body": "Birden fazla ajanı aynı anda çalıştırıp her birini ayrı izleyebilirsin.",
        "title_en": "Multiple agents at once",
        "body_en": "Run several agents at the same time and follow each one on its own."
      },
      {
        "icon": "terminal",
        "title": "Codex ve VS Code oturumları",
        "body": "Codex ve VS Code içinde başlattığın oturumlar da listede görünüyor.",
        "title_en": "Codex and VS Code sessions",
        "body_en": "Sessions you started in Codex and VS Code show up in the list too."
      },
      {
        "icon": "refresh-cw",
        "title": "Tek tuşla güncelleme",
        "body": "Yeni sürümü tek bir dokunuşla kurabilirsin.",
        "title_en": "One-click updates",
        "body_en": "Install a new version with a single tap."
      }
    ]
  },
  {
    "version": "0.1.8",
    "date": "2026-11-18",
    "items": [
      {
        "icon": "monitor",
        "title": "Chrome’da sayfaların içi",
        "body": "Ajanlar Chrome'daki sayfaların içeriğini okuyup düğmelerine basabiliyor.",
        "title_en": "Chrome page controls",
        "body_en": "Agents can read what is on a Chrome page and press its buttons."
      }
    ]
  },
  {
    "version": "0.1.7",
    "date": "2026-11-18",
    "items": [
      {
        "icon": "wifi",
        "title": "Bağlantı kendini topluyor",
        "body": "Ağ değiştiğinde ya da kısa bir kesinti olduğunda bağlantı kendiliğinden yeniden kuruluyor.",
        "title_en": "Automatic reconnection",
        "body_en": "The connection comes back by itself after a network change or a short drop."
      },
      {
        "icon": "git-compare",
        "title": "Değişen her dosya",
        "body": "Bir ajanın değiştirdiği her dosyayı ve farkları telefonundan görebilirsin.",
        "title_en": "Changed files",
        "body_en": "See every file an agent changed, with its differences, from your phone."
      },
      {
        "icon": "list-ordered",
        "title": "Mesajın sırasını bekliyor",
        "body": "Ajan meşgulken gönderdiğin mesaj sıraya alınıyor ve sırası gelince iletiliyor.",
        "title_en": "Queued messages",
        "body_en": "A message sent while the agent is busy waits in line and goes out in turn."
      },
      {
        "icon": "memory-stick",
        "title": "Daha hafif",
        "body": "Tarnwell daha az bellek kullanıyor.",
        "title_en": "Lower memory use",
        "body_en": "Tarnwell uses less memory."
      },
      {
        "icon": "bell",
        "title": "Güncelleme bildirimi",
        "body": "Yeni bir sürüm kurulduğunda telefonuna ne değiştiğini anlatan bir bildirim geliyor.",
        "title_en": "Update notifications",
        "body_en": "When a new version is installed, your phone gets a note on what changed."
      }
    ]
  }
])json";

}  // namespace

// Returns a reference to one table that lives until the program ends, so callers may keep
// references into it but cannot change it. `note_of` and `since` both read it, and `record_start`
// reaches it through `note_of`. The text is parsed on the first call, whichever of them makes it.
const std::vector<ReleaseNote>& NOTES() {
  // The language runs the initializer of a local static once and makes other threads wait for it,
  // so no lock is needed here. Nothing writes to the table afterwards, which is why it can be read
  // from several threads at the same time.
  static const std::vector<ReleaseNote> table = [] {
    std::vector<ReleaseNote> notes;
    try {
      // Parsing may throw on a malformed text. The exception must not leave the initializer: the
      // static would then count as not initialized, the error would reach whoever asked for the
      // notes, and the next call would parse the same text again.
      notes = tw_protocol::system::read_release_notes(kNotesText);
    } catch (...) {
      // This empty result becomes the table for the rest of the run. `note_of` then finds nothing,
      // `since` returns an empty list, and `record_start` still stores the running version but
      // announces nothing, so a bad text costs the notes and not the start-up.
      return std::vector<ReleaseNote>{};
    }
    // Newest first; a version that cannot be read stays where it was.
    std::stable_sort(notes.begin(), notes.end(), [](const ReleaseNote& a, const ReleaseNote& b) {
      // True means that `a` goes before `b`, so a positive comparison puts the higher version in
      // front. Because the sort is stable, entries that compare as equal keep the order they have
      // in the text. The other functions walk the table from front to back and rely on this order
      // instead of sorting again.
      return compare_versions(a.version, b.version) > 0;
    });
    return notes;
  }();
  return table;
}

// Compares the spelling and not the meaning of the version: "0.1.9" finds its entry, while
// "v0.1.9" or "0.1.09" finds none. If two entries had the same version, the one nearer the front
// would be returned. The result is a copy, independent of the shared table.
std::optional<ReleaseNote> note_of(std::string_view version) {
  for (const auto& n : NOTES())
    if (n.version == version) return n;
  return std::nullopt;
}

// Picks the notes a client has not seen yet. From "0.1.14", with 1.0.0 running, the result is
// 1.0.0, 0.1.16 and 0.1.15; the note of 0.1.14 itself is left out, because a version is not newer
// than itself. Asking from the running version gives an empty list, since no note can be both
// newer than it and not newer than it.
std::vector<ReleaseNote> since(const std::optional<std::string>& version) {
  std::vector<ReleaseNote> out;
  for (const auto& n : NOTES()) {
    // The upper limit applies in both cases, so an entry written ahead of its release stays hidden
    // until a build with that version runs. It is written as "not newer" rather than "older" so
    // that the running version's own note passes. The lower limit exists only when the caller
    // names a version, and `version` is dereferenced only in that branch.
    const bool keep = version ? newer(n.version, *version) && !newer(n.version, kRunningVersion)
                              : !newer(n.version, kRunningVersion);
    // Appending in table order is what keeps the result newest first.
    if (keep) out.push_back(n);
  }
  return out;
}

// Compares the version stored by the previous start with the running one and leaves the result in
// two settings. With "0.1.16" stored and 1.0.0 running, the stored version is older and the table
// has a note for 1.0.0, so "update_announce" and then "last_version" become "1.0.0". On the next
// start the two versions match and nothing is written.
void record_start(const store::Store& store) {
  const std::optional<std::string> last = store.setting("last_version");
  // An empty optional never equals a value, so a store without "last_version" goes on to the steps
  // below. The comparison is by spelling, so the same version written in another way also goes on;
  // it is then not older, and only its stored spelling is replaced.
  if (last == kRunningVersion) return;
  // A missing record counts as an older version, so the very first start is announced too,
  // provided that the table has a note. The next line replaces this value only when there is a
  // stored version to compare with.
  bool older = !last;
  // The running version is the first argument, so this is true only for a step up. After a step
  // down, for example from "1.1.0" to 1.0.0, it is false: nothing is announced, but the lower
  // version is still recorded below, and a later step up is measured from there.
  if (last) older = newer(kRunningVersion, *last);
  // Without a note there would be nothing to tell, so a release that has no entry in the table
  // passes silently. When the version is raised, an entry with exactly the same spelling has to be
  // added to the text for the update to be announced.
  if (older && note_of(kRunningVersion)) {
    // Logged before the settings are written, so the line can appear even if the write then
    // throws. The "?" stands for a missing previous version. The field refers to the text held by
    // `last`, which outlives the call.
    tw::log::event(tw::log::Level::info, "tarnwell::release_notes",
                   {tw::log::field("from", last ? std::string_view(*last) : std::string_view("?")),
                    tw::log::field("to", kRunningVersion)},
                   "updated; phones will be told");
    // Must come before "last_version" is written. If this write throws, the old version is still
    // stored, and the next start finds the step up again and retries. In the opposite order a
    // failure here would lose the announcement, because the next start would see matching versions
    // and return early.
    store.set_setting("update_announce", kRunningVersion);
  }
  // Reached for steps down and for releases without a note as well, so that the next start
  // compares with the version that really ran last. If this write fails after the announcement was
  // stored, the next start stores the same announcement again.
  store.set_setting("last_version", kRunningVersion);
}

}  // namespace tarnwell::release_notes
