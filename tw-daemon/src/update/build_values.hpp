#pragma once
// Values fixed when the daemon is linked, each defined in a small object of
// its own (running_version.cpp, trust_anchor.cpp here; the tool table in
// platform/src/mac_tools.cpp). The release build links these and has no
// run-time knob for them; a test build links objects of its own in their
// place into the same libraries (another version, stand-in tools, its own
// certificate authority).
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::update {

// The version this daemon reports and compares releases with.
std::string_view running_version();

// One more trust anchor (PEM) for the release server besides the system's; none.
std::optional<std::string> extra_trust_anchor();

}  // namespace tarnwell::update
