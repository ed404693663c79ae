#pragma once
// Facts about this machine that the daemon reports.
#include <string>

namespace tw::platform {

// The system host name as read.
std::string host_name();
// The host name with every trailing ".local" removed (the name shown to phones and peers).
std::string computer_name();

}  // namespace tw::platform
