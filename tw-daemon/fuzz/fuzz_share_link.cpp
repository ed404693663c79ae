// libFuzzer target for the share link as the other computer writes it: the
// input's first byte sets how many bytes each read of the stream gets (0:
// all that is left), the rest is the stream: the first frame under the
// hello's limit, then frames under the open session's. Any stream must end
// in messages or a tw::Error, never a crash; each message read is written
// as a frame that reads back to the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tw-daemon/src/share/link.hpp"
#include "tw-p2p/tests/script_stream.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace {

namespace slink = tarnwell::share::link;
using tw_protocol::share::Wire;

tw::Task<void> share_link_fuzz_echo(const Wire& message) {
  tw_p2p_test::RecordSend tx;
  co_await slink::write_wire(tx, message);
  tw_p2p_test::ScriptRecv back({tx.all()});
  const std::optional<Wire> again = co_await slink::read_wire(back, slink::kOpenLimit);
  if (!again || !(*again == message)) std::abort();
}

tw::Task<void> share_link_fuzz_read(tw_p2p::RecvStream& rx) {
  const Wire hello = co_await slink::read_hello(rx);
  co_await share_link_fuzz_echo(hello);
  for (int i = 0; i < 64; ++i) {
    const std::optional<Wire> message = co_await slink::read_wire(rx, slink::kOpenLimit);
    if (!message) co_return;
    co_await share_link_fuzz_echo(*message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? size : data[0];
  std::vector<std::string> chunks;
  for (std::size_t at = 1; at < size; at += step)
    chunks.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(step, size - at));
  tw_p2p_test::ScriptRecv rx(std::move(chunks));
  try {
    tw_p2p_test::run(share_link_fuzz_read(rx));
  } catch (const tw::Error&) {
  }
  return 0;
}
