/*
 * Reads request frames, turns failures into RPC errors and builds the text of the frames sent
 * back. An incoming message goes through read_incoming, which yields either a frame or a ready
 * error; a failure during a method's work goes through from_failure, which picks the code from the
 * exception type or the text's first words. Answers are built either from a value tree or by
 * wrapping result text that is already written.
 */
#include "tw-protocol/src/rpc/frames.hpp"

#include <array>

namespace tw_protocol::approval {

namespace {
const json::Record<ApprovalProof> kApprovalProof{"ApprovalProof", {
    json::required<&ApprovalProof::nonce>("nonce"),
    json::required<&ApprovalProof::sig>("sig"),
}};
}  // namespace

TW_JSON_RECORD(ApprovalProof, kApprovalProof)

}  // namespace tw_protocol::approval

namespace tw_protocol::rpc {

namespace {

// Names stand in enumerator order: ErrorCode::NotFound, value 1, is "not_found".
const json::Enum<ErrorCode> kErrorCode{"ErrorCode", {
    "bad_request", "not_found", "conflict", "unauthorized", "unknown_method", "internal", "unavailable"}};

const json::Record<RpcError> kRpcError{"RpcError", {
    json::required<&RpcError::code>("code"),
    json::required<&RpcError::message>("message"),
}};

// The order also gives the positions of the array form, where [7,"agents.list",{}] fills id,
// method and params; moving a field would change what such a request means.
const json::Record<RequestFrame> kRequestFrame{"RequestFrame", {
    json::required<&RequestFrame::id>("id"),
    json::required<&RequestFrame::method>("method"),
    json::defaulted<&RequestFrame::params>("params"),
    json::defaulted_optional<&RequestFrame::auth>("auth"),
}};

// Compares prefixes, so "no agent x" matches on its first 8 characters. substr shortens itself for
// a text smaller than the prefix, which then simply does not match.
bool starts_with_any(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNotFound{"no agent", "no job", "no trust"};
  for (auto p : kNotFound)
    if (text.substr(0, p.size()) == p) return true;
  return false;
}

}  // namespace

TW_JSON_ENUM(ErrorCode, kErrorCode)
TW_JSON_RECORD(RpcError, kRpcError)
TW_JSON_RECORD(RequestFrame, kRequestFrame)

std::string_view error_code_name(ErrorCode c) { return kErrorCode.name(c); }

RequestFrame read_request(std::string_view text) {
  // The frame's own keys may not repeat; params is kept as its text (checked
  // as JSON within the nesting limit) for the method's record to read.
  return json::read_text<RequestFrame>(text, json::Options{json::Duplicates::Refuse});
}

// Callers must test `frame`, not `error`: after a good read `error` still holds its default
// BadRequest code with an empty message. Exceptions other than json::ReadError pass through.
Incoming read_incoming(std::string_view text) {
  Incoming in;
  try {
    in.frame = read_request(text);
  } catch (const json::ReadError& e) {
    in.error = malformed_request(e.message());
  }
  return in;
}

RpcError malformed_request(std::string_view reader_error) {
  return {ErrorCode::BadRequest, "malformed request: " + std::string(reader_error)};
}

RpcError invalid_params(std::string_view reader_error) {
  return {ErrorCode::BadRequest, "invalid params: " + std::string(reader_error)};
}

RpcError unknown_method(std::string_view method) {
  return {ErrorCode::UnknownMethod, "unknown method " + std::string(method)};
}

RpcError from_failure_text(std::string text) {
  ErrorCode code = starts_with_any(text) ? ErrorCode::NotFound : ErrorCode::BadRequest;
  return {code, std::move(text)};
}

// The code is chosen after the causes are joined, from the start of the whole text: "no agent x"
// with cause "gone" becomes "no agent x: gone", not_found, while "send failed" with cause "no
// agent x" is bad_request.
RpcError from_failure(const tw::Error& e) {
  if (auto* rf = dynamic_cast<const RpcFailure*>(&e)) return rf->error();
  std::string text = e.message();
  for (const auto& c : e.causes()) {
    text += ": ";
    text += c;
  }
  return from_failure_text(std::move(text));
}

// The pointer must hold an exception, since rethrowing a null one is undefined. RpcFailure is
// caught before its base tw::Error; other types are first converted by tw::to_error.
RpcError from_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const RpcFailure& f) {
    return f.error();
  } catch (const tw::Error& err) {
    return from_failure(err);
  } catch (...) {
    return from_failure(tw::to_error(std::current_exception()));
  }
}

std::string response_frame(std::uint64_t id, const json::Value& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.plain_key("kind");
  w.string("response");
  w.plain_key("id");
  w.number(id);
  w.plain_key("result");
  w.value(result);
  w.end_object();
  return out;
}

// Leaves the object open: the caller appends one JSON value and the closing brace.
std::string response_frame_head(std::uint64_t id) {
  std::string out = R"({"kind":"response","id":)";
  out += std::to_string(id);
  out += R"(,"result":)";
  return out;
}

std::string response_frame_from_text(std::uint64_t id, std::string_view result_text) {
  std::string out = response_frame_head(id);
  // One allocation: a large result (a timeline page) is not copied again
  // for its closing brace.
  out.reserve(out.size() + result_text.size() + 1);
  out += result_text;
  out.push_back('}');
  return out;
}

std::string response_frame_from_text(std::uint64_t id, std::string&& result_text) {
  const std::string head = response_frame_head(id);
  // The spare room must hold the head and the brace. For id 7 the head is 35 bytes, so 36 spare
  // bytes are enough; with fewer, the copying overload builds the frame.
  if (result_text.capacity() < result_text.size() + head.size() + 1)
    return response_frame_from_text(id, std::string_view(result_text));
  std::string out = std::move(result_text);
  out.insert(0, head);
  out.push_back('}');
  return out;
}

std::string empty_response_frame(std::uint64_t id) { return response_frame(id, json::Value::object()); }

std::string error_frame(std::uint64_t id, const RpcError& error) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.plain_key("kind");
  w.string("error");
  w.plain_key("id");
  w.number(id);
  w.plain_key("error");
  write_json(w, error);
  w.end_object();
  return out;
}

// The event text is inserted as it stands, so it must be one complete JSON object.
std::string event_frame_from_text(std::string_view event_text) {
  std::string out;
  out.reserve(event_text.size() + 24);
  out.append(R"({"kind":"event","event":)");
  out.append(event_text);
  out.push_back('}');
  return out;
}

}  // namespace tw_protocol::rpc
