#pragma once
// RPC frames and errors. A client sends request frames; the daemon answers
// each frame it can read with exactly one response or error frame carrying
// the request's id, and sends event frames on its own.
//
//   {"id":7,"method":"agents.list","params":{}}            request (or [7,"agents.list",{}])
//   {"kind":"response","id":7,"result":[...]}              answer
//   {"kind":"error","id":7,"error":{"code":"not_found","message":"no agent x"}}
//   {"kind":"event","event":{"type":"hello",...}}
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/json/raw_text.hpp"

namespace tw_protocol::approval {

// A signed device approval carried in a request frame's "auth"; the session
// layer checks it.
struct ApprovalProof {
  std::string nonce;
  std::string sig;
  bool operator==(const ApprovalProof&) const = default;
};
void read_json(json::Reader& r, ApprovalProof& v);
void write_json(json::Writer& w, const ApprovalProof& v);

}  // namespace tw_protocol::approval

namespace tw_protocol::rpc {

enum class ErrorCode : std::uint8_t {
  BadRequest,
  NotFound,
  Conflict,       // declared; never sent
  Unauthorized,
  UnknownMethod,
  Internal,       // declared; never sent (failures of our own work are bad_request)
  Unavailable,    // declared; never sent
};
void read_json(json::Reader& r, ErrorCode& v);
void write_json(json::Writer& w, ErrorCode v);
std::string_view error_code_name(ErrorCode c);

struct RpcError {
  ErrorCode code = ErrorCode::BadRequest;
  std::string message;
  bool operator==(const RpcError&) const = default;
};
void read_json(json::Reader& r, RpcError& v);
void write_json(json::Writer& w, const RpcError& v);

struct RequestFrame {
  std::uint64_t id = 0;
  std::string method;
  // The params as the frame's own text (empty when the frame has none):
  // read once, by the method's record, with decode_params.
  json::RawText params;
  std::optional<approval::ApprovalProof> auth;
};
void read_json(json::Reader& r, RequestFrame& v);
void write_json(json::Writer& w, const RequestFrame& v);

// Reads one transport message. Fails with a json::ReadError whose message
// carries the position (" at line L column C").
RequestFrame read_request(std::string_view text);

// The outcome of reading a transport message: the frame, or the error frame
// to send at once (id 0, "malformed request: {reader error}").
struct Incoming {
  std::optional<RequestFrame> frame;
  RpcError error;
};
Incoming read_incoming(std::string_view text);

// ---- error mapping ----

// An exception that carries its own RPC error (code and message); the
// session layer throws it for refusals with a fixed code.
class RpcFailure : public tw::Error {
 public:
  explicit RpcFailure(RpcError e) : tw::Error(e.message), error_(std::move(e)) {}
  const RpcError& error() const noexcept { return error_; }

 private:
  RpcError error_;
};

RpcError malformed_request(std::string_view reader_error);
RpcError invalid_params(std::string_view reader_error_without_position);
RpcError unknown_method(std::string_view method);
// A failure of a method's work: its text with every cause joined by ": ";
// not_found when that text begins with "no agent", "no job" or "no trust",
// else bad_request. An RpcFailure keeps its own error.
RpcError from_failure(const tw::Error& e);
RpcError from_failure(std::exception_ptr e);
RpcError from_failure_text(std::string text);

// Decodes a frame's params into `P` straight from their text: a repeated
// key is read as its last value (replacing the earlier one whole), the
// nesting limit holds, and no tree of the params is built, so wrong params
// cost about their own size. Absent params read as null. Throws an
// RpcFailure "invalid params: {reader error}" (bad_request, no position)
// when they do not fit.
template <class P>
P decode_params(const json::RawText& params) {
  try {
    return json::read_text<P>(params.text.empty() ? std::string_view("null") : std::string_view(params.text),
                              json::Options{json::Duplicates::LastWins});
  } catch (const json::ReadError& e) {
    throw RpcFailure(invalid_params(e.bare()));
  }
}
// The same rules for a params value already parsed (the value is consumed).
template <class P>
P decode_params(json::Value&& params) {
  try {
    return json::read_value<P>(std::move(params));
  } catch (const json::ReadError& e) {
    throw RpcFailure(invalid_params(e.bare()));
  }
}
template <class P>
P decode_params(const json::Value& params) {
  json::Value copy = params;
  return decode_params<P>(std::move(copy));
}

// ---- server frames (compact text, keys in the documented order) ----

// {"kind":"response","id":N,"result":R}; `result` is a value tree (keys in
// ascending byte order at every depth).
std::string response_frame(std::uint64_t id, const json::Value& result);
// {"kind":"response","id":N,"result": (the frame up to its result).
std::string response_frame_head(std::uint64_t id);
// A result record written with its keys in ascending byte order, in one
// pass: the same text as `response_frame(id, json::to_value(result))`.
template <class R>
std::string response_frame_of(std::uint64_t id, const R& result) {
  std::string out = response_frame_head(id);
  json::append_sorted_text(out, result);
  out.push_back('}');
  return out;
}
// {"kind":"response","id":N,"result":R} from the result's compact text.
std::string response_frame_from_text(std::uint64_t id, std::string_view result_text);
// The same text, made in the result's own buffer when it has room for the
// head (kResponseHeadRoom bytes more than the result): a large result (a
// timeline page) is then neither allocated nor copied again.
std::string response_frame_from_text(std::uint64_t id, std::string&& result_text);
// The most a response frame adds to its result: the head with the largest
// id, and the closing brace.
inline constexpr std::size_t kResponseHeadRoom = 64;
// The empty object {} of the methods with nothing to return.
std::string empty_response_frame(std::uint64_t id);
std::string error_frame(std::uint64_t id, const RpcError& error);
// {"kind":"event","event":E} from the event's compact text.
std::string event_frame_from_text(std::string_view event_text);

}  // namespace tw_protocol::rpc
