/*
 * Reads the system host name and derives the shorter display name from it.
 */
#include "platform/src/host.hpp"

#include <unistd.h>

namespace tw::platform {

std::string host_name() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so even a truncated name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string computer_name() {
  std::string name = host_name();
  constexpr std::string_view suffix = ".local";
  while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

}  // namespace tw::platform
