// Request frames, error mapping, server frames and events.
#include <gtest/gtest.h>

#include <limits>

#include <string>

#include "tw-protocol/src/notify.hpp"
#include "tw-protocol/src/rpc/frames.hpp"
#include "tw-protocol/src/rpc/jobs.hpp"
#include "tw-protocol/src/share_params.hpp"
#include "tw-protocol/src/trust.hpp"

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

namespace {

// "ok id=<id> method=<method> params=<params> auth=<nonce|->" or the error frame text.
std::string read(std::string_view text) {
  // Turns the outcome of a read into one line of text, so that accepted and refused requests fit
  // the same table.
  auto in = rpc::read_incoming(text);
  // A refused request is answered with id 0, since no frame came back to take an id from.
  if (!in.frame) return rpc::error_frame(0, in.error);
  const auto& f = *in.frame;
  // The params text is empty when the request had none and is then shown as null. Otherwise it is
  // parsed and written again, which gives compact text with the last value of a repeated key.
  return "ok id=" + std::to_string(f.id) + " method=" + f.method + " params=" + json::dump(json::parse(f.params.text.empty() ? "null" : f.params.text)) +
         " auth=" + (f.auth ? f.auth->nonce + "/" + f.auth->sig : "-");
}

// Builds the whole error frame around the reader's message. The message is pasted in unchanged, so
// a case whose message holds quotes has to pass them already escaped, as the "hello" case does.
std::string malformed(std::string_view reader_error) {
  return R"({"kind":"error","id":0,"error":{"code":"bad_request","message":"malformed request: )" +
         std::string(reader_error) + "\"}}";
}

// A request may be an object or an array in the order id, method, params, auth, where the last two
// may be left off. A repeated key is refused in the frame itself but allowed inside params.
// Columns count from 1: in {"id":1,"id":2 the closing quote of the second key is character 12, and
// that is where the duplicate is reported.
TEST(RpcFrames, ReadRequestTable) {
  struct Case {
    std::string_view text;
    std::string want;
  } cases[] = {
      {R"({"id":7,"method":"server.info"})", "ok id=7 method=server.info params=null auth=-"},
      {R"({"id":7,"method":"server.info","params":{},"extra":[1,2]})", "ok id=7 method=server.info params={} auth=-"},
      {R"( {"method":"m","id":18446744073709551615,"params":[]} )",
       "ok id=18446744073709551615 method=m params=[] auth=-"},
      {R"({"id":1,"method":"agents.delete","params":{"agent_id":"a","agent_id":"b"}})",
       R"(ok id=1 method=agents.delete params={"agent_id":"b"} auth=-)"},
      {R"({"id":1,"method":"m","params":{},"auth":{"nonce":"n","sig":"s"}})", "ok id=1 method=m params={} auth=n/s"},
      {R"({"id":1,"method":"m","params":{},"auth":null})", "ok id=1 method=m params={} auth=-"},
      {R"([7,"server.info",{}])", "ok id=7 method=server.info params={} auth=-"},
      {R"([7,"server.info"])", "ok id=7 method=server.info params=null auth=-"},
      {R"([7,"m",{},{"nonce":"n","sig":"s"}])", "ok id=7 method=m params={} auth=n/s"},
      {R"([7])", malformed("invalid length 1, expected struct RequestFrame with 4 elements at line 1 column 3")},
      {R"({"id":1,"id":2,"method":"m","params":{}})", malformed("duplicate field `id` at line 1 column 12")},
      {R"({"method":"m"})", malformed("missing field `id` at line 1 column 14")},
      {R"({"id":3})", malformed("missing field `method` at line 1 column 8")},
      {R"({"id":3,"method":7})", malformed("invalid type: integer `7`, expected a string at line 1 column 18")},
      {R"({"id":-1,"method":"m"})", malformed("invalid value: integer `-1`, expected u64 at line 1 column 8")},
      {R"({"id":1,"method":"m","auth":{"nonce":"n"}})", malformed("missing field `sig` at line 1 column 41")},
      {R"({"id":1,"method":"m"} x)", malformed("trailing characters at line 1 column 23")},
      {R"("hello")", malformed(R"(invalid type: string \"hello\", expected struct RequestFrame at line 1 column 7)")},
      {"null", malformed("invalid type: null, expected struct RequestFrame at line 1 column 4")},
  };
  for (const auto& c : cases) {
    // Names the request text when a row fails.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.want);
  }
}

TEST(RpcFrames, UnreadableIdsAreMalformedWithIdZero) {
  // The ids fail in different ways: 1.0 is not an integer, 18446744073709551616 is one above the
  // largest u64, "7" is a string and -1 is negative. The remaining texts are broken JSON, and the
  // last of them is cut off after a readable id of 1, which still isn't used in the answer.
  for (std::string_view text : {R"({"id":1.0,"method":"m","params":{}})", R"({"id":18446744073709551616,"method":"m"})",
                                R"({"id":"7","method":"m"})", R"({"id":-1,"method":"m"})", "not json", "", "{",
                                R"({"id":1,"method":"m")"}) {
    SCOPED_TRACE(text);
    auto in = rpc::read_incoming(text);
    EXPECT_FALSE(in.frame);
    EXPECT_EQ(in.error.code, rpc::ErrorCode::BadRequest);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(in.error.message.rfind("malformed request: ", 0), 0u) << in.error.message;
    // The position is part of the message even for the empty text.
    EXPECT_NE(in.error.message.find(" at line 1 column "), std::string::npos) << in.error.message;
    EXPECT_EQ(rpc::error_frame(0, in.error).rfind(R"({"kind":"error","id":0,)", 0), 0u);
  }
}

TEST(RpcFrames, NestingLimitInRequestText) {
  // The frame object is the first level: params nested k arrays deep make k + 1 levels.
  auto frame = [](int k) {
    // For k = 2 the params are [[]], so the text is balanced and only its depth can be at fault.
    return R"({"id":1,"method":"m","params":)" + std::string(k, '[') + std::string(k, ']') + "}";
  };
  // 126 arrays plus the frame object make 127 levels, the deepest that is read; one more array
  // makes 128 and is refused.
  EXPECT_TRUE(rpc::read_incoming(frame(126)).frame);
  auto deep = rpc::read_incoming(frame(127));
  ASSERT_FALSE(deep.frame);
  EXPECT_EQ(deep.error.message.rfind("malformed request: recursion limit exceeded at line 1 column ", 0), 0u)
      << deep.error.message;
  // Deep junk under a key the frame does not know is refused the same way, without overflowing.
  auto junk = R"({"id":1,"method":"m","x":)" + std::string(100000, '[') + "}";
  // The brackets are never closed, so the text is refused in any case. What counts is that the
  // call returns at all with 100,000 of them.
  EXPECT_FALSE(rpc::read_incoming(junk).frame);
}

// The code is chosen from the start of the message: "no agent", "no job" and "no trust rule" give
// NotFound, other texts BadRequest. It is a plain prefix, so "no jobber here" counts as well, and
// it is case-sensitive, so "No agent x" does not. Rewording such an error elsewhere therefore
// changes the code a client receives.
TEST(RpcFrames, FailureMapping) {
  struct Case {
    tw::Error err;
    rpc::ErrorCode code;
    std::string_view message;
  } cases[] = {
      {tw::Error("no agent abc"), rpc::ErrorCode::NotFound, "no agent abc"},
      {tw::Error("no job j1"), rpc::ErrorCode::NotFound, "no job j1"},
      {tw::Error("no jobber here"), rpc::ErrorCode::NotFound, "no jobber here"},
      {tw::Error("no trust rule r"), rpc::ErrorCode::NotFound, "no trust rule r"},
      {tw::Error("cannot open /x"), rpc::ErrorCode::BadRequest, "cannot open /x"},
      {tw::Error("No agent x"), rpc::ErrorCode::BadRequest, "No agent x"},
      {tw::Error("storage unavailable", {"disk full", "os error 28"}), rpc::ErrorCode::BadRequest,
       "storage unavailable: disk full: os error 28"},
      {tw::Error("no agent x").context("store failed"), rpc::ErrorCode::BadRequest, "store failed: no agent x"},
      {tw::Error("no agent x", {"gone"}), rpc::ErrorCode::NotFound, "no agent x: gone"},
  };
  for (const auto& c : cases) {
    // The causes are joined to the message with ": ". Context added later goes in front, so "store
    // failed: no agent x" no longer starts with a known prefix and becomes BadRequest, while "no
    // agent x: gone" stays NotFound.
    auto e = rpc::from_failure(c.err);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  // An RpcFailure keeps the code it was thrown with; its text would otherwise have made it
  // BadRequest.
  auto kept = rpc::from_failure(std::make_exception_ptr(
      rpc::RpcFailure({rpc::ErrorCode::Unauthorized, "device approval required"})));
  EXPECT_EQ(kept.code, rpc::ErrorCode::Unauthorized);
  // Another standard exception is judged by its text under the same prefix rule.
  auto foreign = rpc::from_failure(std::make_exception_ptr(std::runtime_error("no job x")));
  EXPECT_EQ(foreign.code, rpc::ErrorCode::NotFound);
  // The name is repeated exactly as asked for. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(rpc::unknown_method("Agents.list"), (rpc::RpcError{rpc::ErrorCode::UnknownMethod, "unknown method Agents.list"}));
}

TEST(RpcFrames, ServerFramesGolden) {
  json::Value result = json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})");
  // Keys are sorted at every depth, also in objects inside arrays, while the order of array
  // elements is kept.
  EXPECT_EQ(rpc::response_frame(7, result), R"({"kind":"response","id":7,"result":{"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1}})");
  EXPECT_EQ(rpc::empty_response_frame(8), R"({"kind":"response","id":8,"result":{}})");
  // A null result stays null; only the empty response frame writes {}.
  EXPECT_EQ(rpc::response_frame(9, json::Value()), R"({"kind":"response","id":9,"result":null})");
  // Large integers keep all their digits and don't turn into exponents.
  EXPECT_EQ(rpc::response_frame(10, json::parse("[1714000000000,1714000060000]")),
            R"({"kind":"response","id":10,"result":[1714000000000,1714000060000]})");
  EXPECT_EQ(rpc::error_frame(7, {rpc::ErrorCode::NotFound, "no agent \"x\"\n"}),
            R"({"kind":"error","id":7,"error":{"code":"not_found","message":"no agent \"x\"\n"}})");
  // Listed in the order of the enum's values, since the loop casts the index to ErrorCode. Moving
  // an enumerator breaks the match.
  const char* codes[] = {"bad_request", "not_found", "conflict", "unauthorized", "unknown_method", "internal", "unavailable"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rpc::error_code_name(static_cast<rpc::ErrorCode>(i)), codes[i]);
  // A result record goes out as a value tree: keys in ascending byte order.
  EXPECT_EQ(rpc::response_frame_of(3, tw_protocol::notify::TestNotificationResult{false, "r"}),
            R"({"kind":"response","id":3,"result":{"reason":"r","sent":false}})");
}

// A result moved in makes the frame in its own buffer when it has room for
// the head, and the same text either way.
TEST(RpcFrames, ResponseFrameFromAMovedResultIsTheSameText) {
  // Long enough to live on the heap, where moving a string hands over its buffer and the address
  // can be compared.
  const std::string big(300'000, 'x');
  for (const std::string& body : {std::string("{}"), std::string("[1,2]"), "\"" + big + "\""}) {
    // No spare room, ten bytes, which is less than the head needs, and the room the constant sets
    // aside for it.
    for (const size_t room : {size_t{0}, size_t{10}, rpc::kResponseHeadRoom}) {
      // The id is part of the head, so its length varies from one digit to twenty.
      for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
        std::string result;
        result.reserve(body.size() + room);
        // Assigned after the reserve so that the copy goes into the larger buffer; the address is
        // taken only afterwards.
        result = body;
        const char* buffer = result.data();
        // The frame needs the head in front and one closing brace behind, hence the + 1. The real
        // capacity is used because reserve may give more than was asked for.
        const bool fits = result.capacity() >= result.size() + rpc::response_frame_head(id).size() + 1;
        const std::string frame = rpc::response_frame_from_text(id, std::move(result));
        // The result has been moved from, so the comparison uses body, through the overload that
        // takes a view.
        EXPECT_EQ(frame, rpc::response_frame_from_text(id, std::string_view(body))) << room << " " << id;
        // Short bodies are left out: a small string can be stored inside the string object itself,
        // and its address then changes when it is moved.
        if (fits && body.size() > 64) EXPECT_EQ(frame.data(), buffer) << "made in the result's buffer";
      }
    }
  }
}

// The keys are read in either order but written with code first.
TEST(RpcFrames, RpcErrorReadsBack) {
  auto e = json::read_text<rpc::RpcError>(R"({"message":"m","code":"unknown_method"})");
  EXPECT_EQ(e, (rpc::RpcError{rpc::ErrorCode::UnknownMethod, "m"}));
  EXPECT_EQ(json::write_text(e), R"({"code":"unknown_method","message":"m"})");
}

// Reads params as record P and writes the record back, so defaults that were filled in and unknown
// keys that were dropped show in the text. A refusal gives its message only, without the code.
template <class P>
std::string decode(std::string_view text) {
  try {
    return "ok " + json::write_text(rpc::decode_params<P>(json::parse(text)));
  } catch (const rpc::RpcFailure& f) {
    return "err " + f.error().message;
  }
}

TEST(RpcParams, ParamsRecordsOfJobsTrustNotifyShare) {
  namespace jobs = tw_protocol::rpc::jobs;
  namespace trust = tw_protocol::trust;
  namespace notify = tw_protocol::notify;
  namespace share = tw_protocol::share;
  // Null is refused even for a record that needs no fields; an empty object is the least a caller
  // must send.
  EXPECT_EQ(decode<jobs::ListJobs>("null"), "err invalid params: invalid type: null, expected struct ListJobs");
  EXPECT_EQ(decode<jobs::ListJobs>(R"({"x":1})"), "ok {}");
  EXPECT_EQ(decode<jobs::CancelJobRun>(R"({"id":"r"})"), "err invalid params: missing field `run_id`");
  // The array stops after job_id and limit is filled in as absent. SaveJob can't do this below,
  // because its second element is required.
  EXPECT_EQ(decode<jobs::ListJobRuns>("[null]"), R"(ok {"job_id":null,"limit":null})");
  EXPECT_EQ(decode<jobs::SaveJob>(R"(["j"])"), "err invalid params: invalid length 1, expected struct SaveJob with 2 elements");
  EXPECT_EQ(decode<trust::AddTrust>("{}"), "err invalid params: missing field `command`");
  // cwd may be left out when adding a trust rule and then reads as null, but dismissing one
  // requires the key.
  EXPECT_EQ(decode<trust::AddTrust>(R"({"command":"ls"})"), R"(ok {"cwd":null,"command":"ls"})");
  EXPECT_EQ(decode<trust::DismissTrust>(R"({"command":"ls"})"), "err invalid params: missing field `cwd`");
  EXPECT_EQ(decode<notify::SetNotifyPrefs>("{}"), R"(ok {"quiet":null,"timezone":"","categories":{}})");
  // timezone has a default for a missing key, but an explicit null is an error; quiet is optional
  // and takes both.
  EXPECT_EQ(decode<notify::SetNotifyPrefs>(R"({"timezone":null})"), "err invalid params: invalid type: null, expected a string");
  EXPECT_EQ(decode<notify::SetNotifyPrefs>(R"({"categories":{"turn_done":true}})"),
            R"(ok {"quiet":null,"timezone":"","categories":{"turn_done":true}})");
  EXPECT_EQ(decode<notify::SendTestNotification>("[1]"), "err invalid params: invalid length 1, expected fewer elements in array");
  EXPECT_EQ(decode<share::ShareVerify>(R"({"matches":true})"), R"(ok {"matches":true,"nickname":null,"remember":false})");
  EXPECT_EQ(decode<share::ShareExtend>("{}"), R"(ok {"minutes":0,"accept":null,"id":null})");
  EXPECT_EQ(decode<share::UpdateSharePeer>(R"({"key":"k","forget":null})"),
            "err invalid params: invalid type: null, expected a boolean");
  // The grants are complete, so the negative version is the only thing left to refuse.
  EXPECT_EQ(decode<share::ShareAccept>(R"({"rules_version":-1,"grants":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"}})"),
            "err invalid params: invalid value: integer `-1`, expected u32");
  tw_protocol::notify::NotifyPrefs empty;
  // With nothing set, categories 3, 5 and 8 are off and the other twelve are on. The int
  // conversion makes a failure print a number and not a character.
  for (uint8_t i = 0; i < 15; ++i) EXPECT_EQ(empty.is_on(i), i != 3 && i != 5 && i != 8) << int(i);
}

}  // namespace
