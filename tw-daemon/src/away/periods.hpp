#pragma once
// Away mode's queries of the stored away periods: a phone's current mode and
// whether any phone is away now. The periods themselves are the store's
// (`Store::away`); starting and ending them is the notifier's.
//
// `mode` never fails (an unreadable store counts as "not away"); `active`
// throws the store's tw::Error.
#include <optional>
#include <string_view>

#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/away.hpp"

namespace tarnwell::away {

using tw_protocol::away::AwayMode;

// The mode of the device's running away period; none when it has none,
// when its period ended, or when the store cannot be read. A period past
// its `until` still counts until the away clock ends it.
std::optional<AwayMode> mode(const store::Store& store, std::string_view device_id) noexcept;

// True at the first paired (unrevoked) device with a running period.
bool active(const store::Store& store);

}  // namespace tarnwell::away
