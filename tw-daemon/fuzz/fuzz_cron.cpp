// libFuzzer target for the cron parser and the fire-time search: the input
// is an expression, a line feed, a zone name, a line feed and the instant to
// search after (decimal milliseconds). Any input must give fire times or a
// tw::Error, never a crash; each fire time lies strictly after the instant
// it was searched from.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tw-daemon/src/jobs/schedule.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace jobs = tw_protocol::rpc::jobs;

namespace {

std::string_view cron_fuzz_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view expr = cron_fuzz_line(rest);
  std::string_view zone = cron_fuzz_line(rest);
  if (zone.empty()) zone = "UTC";
  int64_t after = 1'760'000'000'000;
  const std::string_view at = cron_fuzz_line(rest);
  std::from_chars(at.data(), at.data() + at.size(), after);

  try {
    (void)tarnwell::jobs::parse_cron(expr);
  } catch (const tw::Error&) {
  }
  const jobs::Schedule schedule = jobs::ScheduleCron{std::string(expr), std::string(zone)};
  try {
    int64_t from = after;
    for (int i = 0; i < 3; ++i) {
      const std::optional<int64_t> next = tarnwell::jobs::next_fire(schedule, from);
      if (!next) break;
      if (*next <= from) std::abort();
      from = *next;
    }
  } catch (const tw::Error&) {
  }
  return 0;
}
