#include "tw-protocol/src/rpc.hpp"

namespace tw_protocol::rpc {

std::optional<RpcError> check_params(Method m, const json::Value& params) {
  try {
    with_params_type(m, [&]<class P>(std::type_identity<P>) { (void)decode_params<P>(params); });
  } catch (const RpcFailure& f) {
    return f.error();
  }
  return std::nullopt;
}

}  // namespace tw_protocol::rpc
