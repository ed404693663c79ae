#include "tw-daemon/src/release_notes.hpp"

namespace tarnwell::release_notes {

std::vector<tw_protocol::system::ReleaseNote> since(const std::optional<std::string>&) { return {}; }

}  // namespace tarnwell::release_notes
