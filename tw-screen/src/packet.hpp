#pragma once
// The screen stream's packets: what a capture puts on its owner's queue, and
// their byte form on the phone link. Plain values; `encode` throws tw::Error
// only for a parameter set longer than its 16-bit length field.
#include <cstdint>
#include <variant>
#include <vector>

namespace tw_screen {

struct Packet {
  // The H.264 parameter sets (raw, without start codes) and the frame size;
  // queued before every keyframe.
  struct Config {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Config&) const = default;
  };
  // One encoded picture: NAL units each behind a 4-byte big-endian length.
  struct Frame {
    bool keyframe = false;
    std::vector<uint8_t> data;
    bool operator==(const Frame&) const = default;
  };
  std::variant<Config, Frame> body;
  bool operator==(const Packet&) const = default;
};

// Config: 0x01, width and height (u16, their low 16 bits), the SPS length
// (u16) and bytes, the PPS length (u16) and bytes: 9 + n + m bytes.
// Frame: 0x02, 1 for a keyframe or 0, then the data. Integers big-endian.
std::vector<uint8_t> encode(const Packet& packet);

}  // namespace tw_screen
