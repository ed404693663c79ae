/*
 * Holds interface wording in Turkish as compile-time views over string literals, so using an entry
 * allocates nothing and depends on no start-up order. The entries are grouped by screen but share
 * one flat namespace, so a name can be declared only once and is reachable from all the groups.
 * Some entries are whole sentences, while others are fragments meant to stand beside a value, so
 * their case, colon and trailing space are part of the wording. Where two entries hold the same
 * word, as with the two refusals, each can be changed without touching the other.
 */
#pragma once
// The texts of the agent list, the new-agent form, the conversation, the
// devices screen and the jobs screen, in one table so each is written once and the screens and
// tests use the same words. Labels chosen from the daemon's values live in
// chat.hpp and screens.hpp.
#include <string_view>

namespace web::core::txt {

// Agent list (/).
inline constexpr std::string_view kAgents = "Ajanlar";
inline constexpr std::string_view kNewAgent = "Yeni ajan";
// The text is UTF-8 and size() counts bytes, not letters: "Tümü" has four letters but six bytes,
// since each "ü" takes two. Cutting or padding by size() would go wrong.
inline constexpr std::string_view kAll = "Tümü";
inline constexpr std::string_view kWaiting = "Bekleyen";
// Names the place where archived conversations are listed. The command is kArchiveAction and the
// notice after it is kArchived, so the three forms are not interchangeable.
inline constexpr std::string_view kArchive = "Arşiv";
inline constexpr std::string_view kNoAgents = "Henüz ajan yok";
// Differs from kNoAgents: there agents do not exist yet, here some may exist but the chosen filter
// matches none of them.
inline constexpr std::string_view kNoneInFilter = "Bu filtrede ajan yok.";
inline constexpr std::string_view kPickAgent = "Bir ajan seç ya da yenisini başlat.";

// New agent (/new).
inline constexpr std::string_view kNotInstalled = "Kurulu değil";
inline constexpr std::string_view kWorkFolder = "Çalışma klasörü";
inline constexpr std::string_view kPickFolder = "Klasör seç";
inline constexpr std::string_view kParentFolder = "Üst klasör";
// The ellipsis is the single character U+2026, three bytes in UTF-8, and not three dots. A
// comparison against text typed with "..." would fail.
inline constexpr std::string_view kFilter = "Filtrele…";
inline constexpr std::string_view kUseFolder = "Bu klasörü kullan";
// Shows the shape of an absolute macOS path. It is no path itself, so it must never be used as a
// default value.
inline constexpr std::string_view kFolderPlaceholder = "/Users/…";
inline constexpr std::string_view kModel = "Model";
inline constexpr std::string_view kEffort = "Düşünme seviyesi";
// Stands on its own, so it names what the default applies to. The short kDefaultEffort reads
// correctly only beside a label such as kEffort.
inline constexpr std::string_view kDefaultEffortPicker = "Varsayılan düşünme";
inline constexpr std::string_view kDefaultEffort = "Varsayılan";
inline constexpr std::string_view kAccess = "Erişim";
inline constexpr std::string_view kFirstTask = "İlk görev";
inline constexpr std::string_view kFirstTaskPlaceholder = "Ajan ne yapsın?";
inline constexpr std::string_view kStartAgent = "Ajanı başlat";
inline constexpr std::string_view kStarting = "Başlatılıyor…";

// Conversation (/chat/:id).
inline constexpr std::string_view kLoading = "Yükleniyor…";
inline constexpr std::string_view kChatNotFound = "Sohbet bulunamadı.";
inline constexpr std::string_view kNoMessages = "Henüz mesaj yok.";
inline constexpr std::string_view kBack = "Geri";
inline constexpr std::string_view kMore = "Diğer";
inline constexpr std::string_view kArchiveAction = "Arşivle";
inline constexpr std::string_view kUnarchiveAction = "Arşivden çıkar";
inline constexpr std::string_view kDelete = "Sil";
// Tells the user that the history goes too. If deletion ever keeps part of it, this sentence has
// to change with it.
inline constexpr std::string_view kConfirmDelete = "Bu sohbet ve tüm geçmişi silinsin mi?";
inline constexpr std::string_view kModelUpdated = "Model güncellendi";
inline constexpr std::string_view kArchived = "Sohbet arşivlendi";
inline constexpr std::string_view kUnarchived = "Sohbet arşivden çıkarıldı";
inline constexpr std::string_view kOlder = "Daha eski mesajları göster";
inline constexpr std::string_view kWorking = "Çalışıyor…";
inline constexpr std::string_view kToBottom = "En alta git";

// Timeline items.
inline constexpr std::string_view kImage = "görsel";
// Present tense for thinking still under way; kThought is the past form for the finished item.
inline constexpr std::string_view kThinking = "Düşünüyor";
inline constexpr std::string_view kThought = "Düşündü";
inline constexpr std::string_view kToolGroup = "Yaptıkları";
inline constexpr std::string_view kInput = "Girdi";
inline constexpr std::string_view kOutput = "Çıktı";
inline constexpr std::string_view kExitCode = "Çıkış kodu";
inline constexpr std::string_view kTodos = "Yapılacaklar";
inline constexpr std::string_view kFromRoutine = "Rutinden";
// The trailing space is deliberate, so a title can be appended directly. kPairedAs ends at its
// colon and needs the space from whoever joins it.
inline constexpr std::string_view kSubTask = "Alt görev: ";

// Cards.
inline constexpr std::string_view kPermissionCard = "İzin istiyor";
inline constexpr std::string_view kAllow = "İzin ver";
// The wording limits the permission to this command and this session, so the grant behind it must
// not reach further than that.
inline constexpr std::string_view kAlwaysAllow = "Bu oturum boyunca bu komuta her zaman izin ver";
inline constexpr std::string_view kDeny = "Reddet";
inline constexpr std::string_view kAllowed = "İzin verildi";
inline constexpr std::string_view kDenied = "Reddedildi";
inline constexpr std::string_view kAnswered = "Yanıtlandı";
inline constexpr std::string_view kExpired = "Süresi doldu";
// A full sentence about a request that no longer applies, whereas kExpired is a short state label
// for one whose time ran out.
inline constexpr std::string_view kStale = "Bu istek artık geçerli değil.";
inline constexpr std::string_view kPlanCard = "Plan onayı";
inline constexpr std::string_view kApprovePlan = "Onayla ve başla";
inline constexpr std::string_view kRevisePlan = "Düzelt";
// Tells the user that the note is optional, so an empty field has to stay acceptable for as long
// as this text is shown. The same holds for kOtherAnswer.
inline constexpr std::string_view kRevisePlaceholder = "Değiştirmesini istediğin bir şey varsa yaz (isteğe bağlı)";
inline constexpr std::string_view kQuestionCard = "Soru";
inline constexpr std::string_view kOtherAnswer = "Başka bir cevap yaz (isteğe bağlı)";
inline constexpr std::string_view kSendAnswer = "Yanıtı gönder";

// Composer.
inline constexpr std::string_view kWriteMessage = "Mesaj yaz…";
inline constexpr std::string_view kQueueMessage = "Sıraya mesaj ekle…";
// Says that the request is above, which ties the text to a layout with the request card over the
// composer.
inline constexpr std::string_view kAnswerFirst = "Önce yukarıdaki isteği yanıtla";
inline constexpr std::string_view kRestartByMessage = "Mesaj yazarak ajanı yeniden başlat";
// Spells out the key bindings, so it must change together with the key handling. kHintRunning is
// the variant where Enter queues the message instead of sending it.
inline constexpr std::string_view kHint = "Enter gönderir · Shift+Enter yeni satır · görsel yapıştırabilirsin";
inline constexpr std::string_view kHintRunning = "Enter sıraya ekler";
inline constexpr std::string_view kSend = "Gönder";
inline constexpr std::string_view kQueue = "Sıraya ekle";
inline constexpr std::string_view kStop = "Durdur";
inline constexpr std::string_view kRemove = "Kaldır";
inline constexpr std::string_view kStopAndSend = "Durdur ve şimdi gönder";

// Devices and pairing (/pair).
inline constexpr std::string_view kPairTitle = "Telefonu eşleştir";
inline constexpr std::string_view kPairStepOpen = "iPhone’da Tarnwell’u aç.";
// The typographic quotes need no escaping inside the literal, unlike the plain ones. They enclose
// the phone's own button text, which should match word for word.
inline constexpr std::string_view kPairStepScan = "“QR kodu okut”a dokun ve kodu tara.";
inline constexpr std::string_view kPairQr = "Eşleştirme QR kodu";
inline constexpr std::string_view kPairCode = "Eşleştirme kodu";
inline constexpr std::string_view kCopy = "Kopyala";
inline constexpr std::string_view kCodeCopied = "Kod kopyalandı";
inline constexpr std::string_view kCopyLink = "Bağlantıyı kopyala";
inline constexpr std::string_view kLinkCopied = "Eşleştirme bağlantısı kopyalandı";
inline constexpr std::string_view kCopyFailed = "Kopyalanamadı";
inline constexpr std::string_view kPairingClosed = "Eşleştirme kapalı";
inline constexpr std::string_view kOpenPairing = "Eşleştirmeyi aç";
inline constexpr std::string_view kCodeUsed = "Kod kullanıldı";
inline constexpr std::string_view kNewCode = "Yeni kod";
inline constexpr std::string_view kPhoneWaiting = "Bu telefon eşleşmek istiyor.";
inline constexpr std::string_view kCompareDigits = "Telefondaki dört rakamı karşılaştır.";
// The alternative to kCompareDigits for a phone that cannot show the four digits: the user then
// has only the device name to check.
inline constexpr std::string_view kNoDigits = "Telefon bu kodu gösteremiyor. Cihazın adını doğrula.";
inline constexpr std::string_view kConfirmPhone = "Telefonu onayla";
inline constexpr std::string_view kRefusePhone = "Reddet";
inline constexpr std::string_view kPairedAs = "Eşleştirildi:";
inline constexpr std::string_view kPairedDevices = "Bağlı cihazlar";
// Follows a number, and Turkish keeps the noun singular there: "1 cihaz" and "3 cihaz" both use
// this one form.
inline constexpr std::string_view kDeviceCount = "cihaz";
inline constexpr std::string_view kNoDevices = "Henüz bağlı telefon yok.";
inline constexpr std::string_view kAdded = "eklendi";
inline constexpr std::string_view kDeviceRole = "Cihaz rolü";
// This label and the next two belong to the role words "full", "approve" and "view" described in
// screens.hpp, in that order.
inline constexpr std::string_view kRoleFull = "Tam erişim";
inline constexpr std::string_view kRoleApprove = "Onay verebilir";
inline constexpr std::string_view kRoleView = "Görüntüleyebilir";
// The three key labels cover the three states of an optional flag: absent, false for a key in
// secure hardware, and true for a software key.
inline constexpr std::string_view kNoApprovalKey = "Onay anahtarı yok";
inline constexpr std::string_view kBiometricKey = "Biyometrik onay";
inline constexpr std::string_view kSoftwareKey = "Yazılım anahtarı";
inline constexpr std::string_view kOnlineNow = "Şu an bağlı";
// Has no trailing space, so code that adds "5 dk önce" must put one in between.
inline constexpr std::string_view kLastSeen = "Son görülme";
// The 90 is fixed in the text while the daemon judges the silence, so a new limit there needs a
// new text here.
inline constexpr std::string_view kLongSilent = "90 gündür bağlanmadı";
inline constexpr std::string_view kSignOutDevice = "Oturumu kapat";
// The compiler joins the adjacent literals into one string. The space before the first closing
// quote keeps "okutması" and "gerekir" apart.
inline constexpr std::string_view kConfirmSignOut =
    "Bu telefonun oturumu kapatılsın mı? Bağlantısı hemen kesilir; tekrar bağlanmak için QR kodu yeniden okutması "
    "gerekir.";

// Scheduled jobs (/jobs).
inline constexpr std::string_view kJobs = "İşler";
inline constexpr std::string_view kNewJob = "Yeni iş";
inline constexpr std::string_view kEditJob = "İşi düzenle";
inline constexpr std::string_view kAllJobs = "Tüm işler";
inline constexpr std::string_view kRecentRuns = "Son çalıştırmalar";
inline constexpr std::string_view kNoJobs = "Henüz iş yok.";
inline constexpr std::string_view kNoRuns = "Henüz çalıştırma yok.";
inline constexpr std::string_view kEnabled = "Etkin";
inline constexpr std::string_view kPause = "Duraklat";
inline constexpr std::string_view kResume = "Devam ettir";
inline constexpr std::string_view kRunNow = "Şimdi çalıştır";
inline constexpr std::string_view kJobStarted = "İş başlatıldı";
inline constexpr std::string_view kEdit = "Düzenle";
inline constexpr std::string_view kConfirmDeleteJob = "Bu iş ve çalıştırma geçmişi silinsin mi?";
inline constexpr std::string_view kCancelRun = "İptal et";
inline constexpr std::string_view kLeave = "Vazgeç";
inline constexpr std::string_view kJobName = "İşin adı";
inline constexpr std::string_view kJobNamePlaceholder = "Örn. Sabah raporu";
inline constexpr std::string_view kAgentTask = "Ajan görevi";
inline constexpr std::string_view kCommand = "Komut";
inline constexpr std::string_view kProvider = "Sağlayıcı";
inline constexpr std::string_view kWhatToDo = "Ne yapsın?";
inline constexpr std::string_view kWhatToDoPlaceholder = "Örn. Gelen e-postaları özetle ve önemli olanları listele.";
// A sample shell line: with "&&" the cleanup runs only if the upgrade succeeded.
inline constexpr std::string_view kCommandPlaceholder = "brew upgrade && brew cleanup";
inline constexpr std::string_view kWhen = "Ne zaman?";
inline constexpr std::string_view kRecurring = "Tekrarlı";
// The colon leads into a chosen time; kOnce is the same phrase for places where no time follows.
inline constexpr std::string_view kOnceAt = "Bir kez:";
inline constexpr std::string_view kOnce = "Bir kez";
inline constexpr std::string_view kManualOnly = "Sadece elle";
inline constexpr std::string_view kCronField = "Zamanlama ifadesi (cron)";
inline constexpr std::string_view kTimeZone = "Saat dilimi";
inline constexpr std::string_view kRunTime = "Çalışma zamanı";
inline constexpr std::string_view kNextRuns = "Sonraki çalışmalar:";
inline constexpr std::string_view kPickValidTime = "Geçerli bir zaman seç.";
inline constexpr std::string_view kNotification = "Bildirim";
// The unit is stated only here, so the number typed beside it is in minutes and must be converted
// wherever another unit is used.
inline constexpr std::string_view kTimeLimit = "Zaman aşımı (dakika)";
inline constexpr std::string_view kCatchUp = "Kaçırılırsa açılışta bir kez çalıştır";
inline constexpr std::string_view kCatchUpNote = "Bilgisayar kapalıyken kaçırılan zamanlar için";
inline constexpr std::string_view kSave = "Kaydet";
inline constexpr std::string_view kJobSaved = "İş kaydedildi";
inline constexpr std::string_view kNext = "Sonraki";
inline constexpr std::string_view kScheduled = "Planlandı";
inline constexpr std::string_view kNeverRan = "Hiç çalışmadı";
inline constexpr std::string_view kPaused = "Duraklatıldı";

}  // namespace web::core::txt
