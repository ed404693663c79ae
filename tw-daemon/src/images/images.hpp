#pragma once
// Image files an agent opened, handed to a client that shows its timeline
// (`agents.image`). Only a file that one of the agent's own read, edit or
// write tool calls named, by the very text the client sends, is handed
// out. Small PNG, JPEG and GIF files go as they are; larger ones and every
// other accepted type are converted to a JPEG (quality 85, at most 2400
// pixels on the longer side) in a private temporary folder that is removed
// before the call returns.
//
// Everything here blocks (store, file and converter): run it on the
// blocking pool. Failures throw tw::Error with the texts the client sees:
// "not an image file", the store's error, "the agent did not open this
// file", "the file is gone" (cause: the system error), "the image is larger
// than 64 MB", a read error, "cannot run sips" (cause: the system error),
// "the image could not be converted".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::images {

inline constexpr std::uint64_t kDirectLimit = 3'145'728;   // 3 MiB: sent unchanged up to this
inline constexpr std::uint64_t kMaxImageBytes = 67'108'864;  // 64 MiB: refused above this

// True when one of `items` is a read, edit or write tool call whose path is
// `path`, byte for byte.
bool in_timeline(const std::vector<tw_protocol::timeline::TimelineItem>& items, std::string_view path);

// Writes the JPEG of the image `in` to `out`; true when the converter
// succeeded. Throws "cannot run sips" when it cannot be started.
using Converter = std::function<bool(const std::string& in, const std::string& out)>;
Converter system_converter();

// The image `path` (as the client sent it) of agent `agent_id`. A relative
// path is read against the agent's working folder.
tw_protocol::agent::ImageAttachment agent_image(const store::Store& store, std::string_view agent_id,
                                                std::string_view path, const Converter& convert = system_converter());

}  // namespace tarnwell::images
