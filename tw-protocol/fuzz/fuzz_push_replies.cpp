// libFuzzer target for the push gateway's replies as the daemon reads them:
// the input's first byte picks the reply (push result, registration,
// heartbeat acknowledgement, health, error body), the rest is its body.
// Any body must give the record or a json::ReadError, never a crash; a
// record read once writes a text that reads back and writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_gateway.hpp"

namespace json = tw_protocol::json;
namespace push = tw_protocol::push;

namespace {

template <class T>
void push_reply_fuzz_round_trip(std::string_view body) {
  T first;
  try {
    first = json::read_text<T>(body);
  } catch (const json::ReadError&) {
    return;
  }
  const std::string once = json::write_text(first);
  if (json::write_text(json::read_text<T>(once)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: push_reply_fuzz_round_trip<push::GatewayPushResult>(body); break;
    case 1: push_reply_fuzz_round_trip<push::GatewayRegistered>(body); break;
    case 2: push_reply_fuzz_round_trip<push::HeartbeatAck>(body); break;
    case 3: push_reply_fuzz_round_trip<push::Health>(body); break;
    default:
      // An error reply: its "error" text is what the daemon reports.
      try {
        const json::Value v = json::parse(body);
        if (v.is_object())
          if (auto it = v.find("error"); it != v.end() && it->is_string()) (void)it->get<std::string>();
      } catch (const tw::Error&) {
      }
  }
  return 0;
}
