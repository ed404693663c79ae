/*
 * Builds the default table once, on first use, and shares it by reference.
 */
#include "platform/src/mac_tools.hpp"

namespace tw::platform {

const MacTools& mac_tools() {
  static const MacTools tools;
  return tools;
}

}  // namespace tw::platform
