// libFuzzer target for the share link's message reader: any frame body must
// give a message or a read error, never a crash; a message read back from
// its own text is the same message and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tw-protocol/src/share.hpp"

namespace share = tw_protocol::share;
namespace json = tw_protocol::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  share::Wire m;
  try {
    m = share::read_wire(text);
  } catch (const json::ReadError&) {
    return 0;
  }
  std::string once = share::write_wire(m);
  share::Wire again = share::read_wire(once);
  if (!(again == m) || share::write_wire(again) != once) std::abort();
  return 0;
}
