// libFuzzer target for the phone link as a phone drives it: the input's
// first byte sets how many bytes each read of the stream gets (0: all that
// is left), the rest is the stream. The daemon's side reads the hello
// frame, the phone's proof frame when the hello asked for one, then frames
// of at most 1 KiB, each also read as a hello and walked as length-prefixed
// texts. Any stream must end in frames or a tw::Error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tw-p2p/src/frame.hpp"
#include "tw-p2p/src/hello.hpp"
#include "tw-p2p/tests/script_stream.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace {

tw::Task<void> phone_link_fuzz_read(tw_p2p::RecvStream& rx) {
  auto hello = co_await tw_p2p::read_client_hello_bytes(rx);
  if (!hello) co_return;
  if (hello->first.wants_proof()) {
    tw_p2p::proof::HelloProof proof{hello->second, R"({"type":"accepted"})", tw_p2p::Challenge{1, 2, 3}};
    const tw_p2p::proof::SecretKey daemon{9};
    const tw_p2p::PublicKey phone = tw_p2p::proof::public_key(tw_p2p::proof::SecretKey{4});
    (void)co_await proof.server(rx, daemon, phone);
  }
  for (int i = 0; i < 64; ++i) {
    auto frame = co_await tw_p2p::read_limited_frame(rx, 1024);
    if (!frame) co_return;
    try {
      (void)tw_p2p::parse_client_hello(*frame);
    } catch (const tw::Error&) {
    }
    tw_p2p::Reader texts(*frame);
    try {
      while (texts.remaining() > 0) (void)texts.string();
    } catch (const tw::Error&) {
    }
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
    tw_p2p_test::run(phone_link_fuzz_read(rx));
  } catch (const tw::Error&) {
  }
  return 0;
}
