#pragma once
// A loopback stand-in of an agent program's model service: an HTTP/1.1
// server that records each request (its request line, a space, its body)
// and answers it with what the test's `answer` gives; and the streamed
// answers of the Messages API that Claude Code reads (`messages`).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-protocol/src/base/runtime.hpp"

namespace tw_agent_test {

struct ModelService {
  std::mutex mu;
  std::vector<std::string> requests;  // request line and body, in order
  // The whole HTTP response to one request.
  std::function<std::string(const std::string& request_line, const std::string& body)> answer;
};

inline tw::Task<void> serve_model_connection(boost::asio::ip::tcp::socket sock, ModelService* service) {
  namespace asio = boost::asio;
  std::string buf;
  try {
    while (true) {
      size_t head = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
      std::string headers = buf.substr(0, head);
      buf.erase(0, head);
      std::string lower = headers;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t length = 0;
      if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
      if (buf.size() < length) {
        size_t have = buf.size();
        buf.resize(length);
        co_await asio::async_read(sock, asio::buffer(buf.data() + have, length - have), asio::use_awaitable);
      }
      std::string body = buf.substr(0, length);
      buf.erase(0, length);
      std::string request_line = headers.substr(0, headers.find("\r\n"));
      {
        std::lock_guard lk(service->mu);
        service->requests.push_back(request_line + " " + body);
      }
      std::string reply = service->answer(request_line, body);
      co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

// Accepts connections until the acceptor is closed.
inline tw::Task<void> serve_model(boost::asio::ip::tcp::acceptor* acceptor, ModelService* service) {
  namespace asio = boost::asio;
  while (true) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    tw::spawn(acceptor->get_executor(), serve_model_connection(std::move(sock), service), "model service");
  }
}

// Codex's config.toml pointing it at the stand-in on `port` through the
// Responses API, with the key read from TW_STANDIN_KEY.
inline std::string codex_config(int port) {
  return "model = \"stand-in-model\"\n"
         "model_provider = \"standin\"\n"
         "[model_providers.standin]\n"
         "name = \"standin\"\n"
         "base_url = \"http://127.0.0.1:" + std::to_string(port) + "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"TW_STANDIN_KEY\"\n";
}

// Whole HTTP responses of the Messages API in its streaming form.
namespace messages {

// The events (each a JSON text with its "type") as server-sent events.
inline std::string sse(const std::vector<std::string>& events) {
  std::string body;
  for (const auto& e : events)
    body += "event: " + nlohmann::json::parse(e)["type"].get<std::string>() + "\ndata: " + e + "\n\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string start_of(const std::string& id) {
  return R"({"type":"message_start","message":{"id":")" + id +
         R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})";
}

// The events of a text block at `index`, streamed in `pieces` (JSON-escaped already).
inline std::vector<std::string> text_block(int index, const std::vector<std::string>& pieces) {
  const std::string at = std::to_string(index);
  std::vector<std::string> out{R"({"type":"content_block_start","index":)" + at +
                               R"(,"content_block":{"type":"text","text":""}})"};
  for (const auto& p : pieces)
    out.push_back(R"({"type":"content_block_delta","index":)" + at + R"(,"delta":{"type":"text_delta","text":")" + p +
                  R"("}})");
  out.push_back(R"({"type":"content_block_stop","index":)" + at + "}");
  return out;
}

inline std::string end_of(const char* reason) {
  return std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + reason +
         R"(","stop_sequence":null},"usage":{"output_tokens":5}})";
}

// A text answer streamed in pieces.
inline std::string text(const std::string& id, const std::vector<std::string>& pieces) {
  std::vector<std::string> events{start_of(id)};
  for (auto& e : text_block(0, pieces)) events.push_back(std::move(e));
  events.push_back(end_of("end_turn"));
  events.push_back(R"({"type":"message_stop"})");
  return sse(events);
}

// A Bash call running `command`, after a text streamed in `lead` when there is one.
inline std::string bash(const std::string& command, const std::vector<std::string>& lead = {}) {
  std::vector<std::string> events{start_of("msg_tool")};
  int index = 0;
  if (!lead.empty())
    for (auto& e : text_block(index++, lead)) events.push_back(std::move(e));
  const std::string at = std::to_string(index);
  events.push_back(R"({"type":"content_block_start","index":)" + at +
                   R"(,"content_block":{"type":"tool_use","id":"toolu_01","name":"Bash","input":{}}})");
  events.push_back(R"({"type":"content_block_delta","index":)" + at +
                   R"(,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\")" + command +
                   R"(\",\"description\":\"Make a file\"}"}})");
  events.push_back(R"({"type":"content_block_stop","index":)" + at + "}");
  events.push_back(end_of("tool_use"));
  events.push_back(R"({"type":"message_stop"})");
  return sse(events);
}

// One conversation: the request that asks to "make the file" gets `lead` and
// a Bash call of `command`, the request carrying the call's result gets
// `closing`; every other message request gets "ok", a token count its
// count, and anything else 404.
inline std::string make_the_file(const std::string& request_line, const std::string& body, const std::string& command,
                                 const std::vector<std::string>& lead, const std::vector<std::string>& closing) {
  if (request_line.find("count_tokens") != std::string::npos) {
    const std::string json = R"({"input_tokens":12})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n\r\n" + json;
  }
  if (request_line.rfind("POST ", 0) != 0 || request_line.find("/v1/messages") == std::string::npos)
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  const bool conversation = body.find("\"name\":\"Bash\"") != std::string::npos &&
                            body.find("make the file") != std::string::npos;
  if (!conversation) return text("msg_aux", {"ok"});
  if (body.find("tool_result") != std::string::npos) return text("msg_done", closing);
  return bash(command, lead);
}

}  // namespace messages

}  // namespace tw_agent_test
