#pragma once
// A loopback stand-in of an agent program's model service: an HTTP/1.1
// server that records each request (its request line, a space, its body)
// and answers it with what the test's `answer` gives.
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
#include <string>
#include <vector>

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

}  // namespace tw_agent_test
