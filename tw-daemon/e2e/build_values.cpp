// The link-time values of the self-update end-to-end daemons
// (tarnwell-e2e-VERSION): their version, the tool stand-ins of
// tests/standins, and the test release server's certificate as an extra
// trust anchor. Linked in place of the release build's objects.
#include "platform/src/mac_tools.hpp"
#include "release_trust.hpp"
#include "tw-daemon/src/update/build_values.hpp"
#include "tw-daemon/tests/update_standins.hpp"

namespace tarnwell::update {

std::string_view running_version() { return TW_E2E_VERSION; }

std::optional<std::string> extra_trust_anchor() { return std::string(kReleaseTrustPem); }

}  // namespace tarnwell::update

namespace tw::platform {

const MacTools& mac_tools() {
  static const MacTools tools = tarnwell::testing::standin_tools();
  return tools;
}

}  // namespace tw::platform
