// The running version of the release build (see build_values.hpp).
#include "tw-daemon/src/update/build_values.hpp"
#include "tw-protocol/src/update.hpp"

namespace tarnwell::update {

std::string_view running_version() { return tw_protocol::update::kCurrentVersion; }

}  // namespace tarnwell::update
