#pragma once
// Access classes: the one table that says which kind of peer may call each
// RPC method and which phone roles may. The dispatcher asks `check` before
// anything else happens to a request; device authorisation asks
// `allows_role`; the control socket asks `check` with `Peer::Internal` to
// vet the computer-use method names it relays.
//
// Nothing here fails: a refusal is a value (an RpcError for `check`, false
// for `allows_role`). Names are compared byte for byte; a name missing
// from the table has class 255 and nobody may call it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tw-daemon/src/session/peer.hpp"
#include "tw-protocol/src/rpc/frames.hpp"
#include "tw-protocol/src/system.hpp"

namespace tarnwell::access {

// 0 internal-only, 1 read, 2 client-state, 3 steer, 4 respond, 5 manage,
// 6 devices-admin, 7 phone-only, 8 device-auth, 9 local-only, 255 unknown.
using Class = std::uint8_t;
inline constexpr Class kUnknown = 255;

// The class of a method name (the word `class` itself is taken).
Class class_of(std::string_view method);

// Whether this kind of peer may call the method: none when it may;
// unknown_method "unknown method {name}" for a name without a class;
// bad_request with the refusal text of the method otherwise.
std::optional<tw_protocol::rpc::RpcError> check(const session::Peer& peer, std::string_view method);

// Whether a phone with this role may call the method (the role matrix).
bool allows_role(tw_protocol::system::DeviceRole role, std::string_view method);

}  // namespace tarnwell::access
