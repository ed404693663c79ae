// The release build trusts the system's certificate authorities only (see build_values.hpp).
#include "tw-daemon/src/update/build_values.hpp"

namespace tarnwell::update {

std::optional<std::string> extra_trust_anchor() { return std::nullopt; }

}  // namespace tarnwell::update
