/*
 * Writes one packet as a flat byte string: a tag byte, then either the Config's sizes and
 * length-prefixed parameter sets or the Frame's key flag and data.
 */
#include "tw-screen/src/packet.hpp"

#include "tw-protocol/src/base/error.hpp"

namespace tw_screen {
namespace {

// Keeps the low 16 bits only: 0x10500 is written as 05 00.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

}  // namespace

std::vector<uint8_t> encode(const Packet& packet) {
  std::vector<uint8_t> out;
  if (const auto* c = std::get_if<Packet::Config>(&packet.body)) {
    // Checked before anything is written, because `put16` would cut a length of 70000 to 4464.
    if (c->sps.size() > 0xffff || c->pps.size() > 0xffff) throw tw::Error("an H.264 parameter set is too long");
    out.reserve(9 + c->sps.size() + c->pps.size());
    out.push_back(0x01);
    put16(out, c->width);
    put16(out, c->height);
    put16(out, static_cast<uint32_t>(c->sps.size()));
    out.insert(out.end(), c->sps.begin(), c->sps.end());
    put16(out, static_cast<uint32_t>(c->pps.size()));
    out.insert(out.end(), c->pps.begin(), c->pps.end());
    return out;
  }
  const auto& f = std::get<Packet::Frame>(packet.body);
  out.reserve(2 + f.data.size());
  out.push_back(0x02);
  out.push_back(f.keyframe ? 1 : 0);
  out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

}  // namespace tw_screen
