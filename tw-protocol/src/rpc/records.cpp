/*
 * Turns the throwing params decoder into a check that returns an error or none, with one template
 * body for both parsed values and raw text.
 */
#include "tw-protocol/src/rpc/records.hpp"

namespace tw_protocol::rpc {

namespace {

template <class Params>
std::optional<RpcError> check_with(Method m, const Params& params) {
  try {
    with_params_type(m, [&]<class P>(std::type_identity<P>) { (void)decode_params<P>(params); });
  } catch (const RpcFailure& f) {
    // Only RpcFailure becomes a returned error; other exceptions reach the caller.
    return f.error();
  }
  return std::nullopt;
}

}  // namespace

std::optional<RpcError> check_params(Method m, const json::Value& params) { return check_with(m, params); }

std::optional<RpcError> check_params(Method m, const json::RawText& params) { return check_with(m, params); }

}  // namespace tw_protocol::rpc
