// libFuzzer target for the request frame reader: any transport message must
// give a frame or a malformed-request error frame, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tw-protocol/src/rpc/records.hpp"
#include "tw-protocol/src/rpc/catalogue.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace rpc = tw_protocol::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = rpc::read_incoming(text);
  if (!in.frame) {
    (void)rpc::error_frame(0, in.error);
    return 0;
  }
  auto& frame = *in.frame;
  if (!rpc::find_method(frame.method)) (void)rpc::error_frame(frame.id, rpc::unknown_method(frame.method));
  else if (auto err = rpc::check_params(*rpc::find_method(frame.method), frame.params)) (void)rpc::error_frame(frame.id, *err);
  return 0;
}
