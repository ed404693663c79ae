// libFuzzer target for share invitations as a guest pastes or scans them:
// any text must give an offer or a tw::Error, never a crash, and an offer
// read once writes an invitation that reads back to the same offer and the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tw-p2p/src/share.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace share = tw_p2p::share;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)share::relay_may_travel(text);
  share::ShareOffer offer;
  try {
    offer = share::ShareOffer::parse(text);
  } catch (const tw::Error&) {
    return 0;
  }
  const std::string uri = offer.to_uri();
  const share::ShareOffer again = share::ShareOffer::parse(uri);
  if (again.code != offer.code || again.name != offer.name || again.addr.id != offer.addr.id ||
      again.to_uri() != uri)
    std::abort();
  return 0;
}
