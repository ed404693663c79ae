// libFuzzer target for the shared session's log as the other computer feeds
// it: each input line is a received line in wire form (JSON). A line whose
// "sig" is "sign" is signed here with the guest's key over its own fields,
// as a guest that means harm but holds its key would send it; every other
// line goes in as it came. Lines of this computer are appended between
// them. A line must be stored or refused with a tw::Error, never crash, and
// whatever was stored through the log's own operations walks intact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tw-daemon/src/share/keys.hpp"
#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/sas.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace {

namespace slog = tarnwell::share::log;
namespace keys = tarnwell::share::keys;
namespace sas = tarnwell::share::sas;
namespace json = tw_protocol::json;
using tw_protocol::share::LogEvent;
using tw_protocol::share::LogFilter;
using tw_protocol::share::ShareLogEntry;
using tw_protocol::share::ShareSide;
using tw_protocol::share::Where;

constexpr std::int64_t kShareLogFuzzNow = 1'700'000'000'000;
const std::string kShareLogFuzzSid = "s-fuzz";

sas::Bytes32 share_log_fuzz_seed(std::uint8_t b) {
  sas::Bytes32 s{};
  s.fill(b);
  return s;
}

struct ShareLogFuzzRig {
  tarnwell::store::Store store = tarnwell::store::Store::open(":memory:");
  keys::SessionKey host = keys::SessionKey::from_seed(share_log_fuzz_seed(1));
  keys::SessionKey guest = keys::SessionKey::from_seed(share_log_fuzz_seed(2));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ShareLogFuzzRig rig;
  rig.store.with([](tarnwell::store::sql::Connection& c) { c.exec("DELETE FROM share_log"); });
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  int n = 0;
  while (!rest.empty() && n < 64) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++n;
    try {
      if (line == "local") {
        (void)slog::append_local(rig.store, kShareLogFuzzSid, ShareSide::Host, rig.host, LogEvent::Joined,
                                 ShareSide::Host, "here", kShareLogFuzzNow);
        continue;
      }
      ShareLogEntry e = json::read_text<ShareLogEntry>(line);
      if (e.sig == "sign") {
        const ShareSide concerned = e.on == Where::Here ? ShareSide::Guest : ShareSide::Host;
        const auto digest = slog::origin_digest(e.session_id, ShareSide::Guest, e.seq, e.at, concerned, e.event, e.detail);
        e.hash = sas::hex(digest);
        e.sig = rig.guest.sign(digest);
      }
      (void)slog::append_remote(rig.store, kShareLogFuzzSid, ShareSide::Host, rig.guest.public_key(), e,
                                kShareLogFuzzNow);
    } catch (const tw::Error&) {
    }
  }
  if (slog::first_fault(rig.store, kShareLogFuzzSid, rig.host.public_key(), rig.guest.public_key())) std::abort();
  for (LogFilter f : {LogFilter::All, LogFilter::There, LogFilter::Blocked})
    (void)slog::page(rig.store, kShareLogFuzzSid, ShareSide::Host, f, std::nullopt, 3, true);
  (void)slog::written_by(rig.store, kShareLogFuzzSid, ShareSide::Guest, 0);
  return 0;
}
