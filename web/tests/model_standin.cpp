// The loopback model service for the panel's conversation tests, as a
// program the browser tests start: it prints its port on the first line of
// standard output and serves until standard input closes.
//
// A request whose conversation asks to "make the file" gets a text streamed
// in several pieces (with two- and four-byte characters) and a Bash call of
// `touch made.txt && echo made-it`, then a closing text once the call's result comes back.
// A request whose conversation says "hold on" (and not "make the file") is
// held until a line "release" arrives on standard input, so the turn keeps
// running meanwhile; after that such requests get a text at once.
// Every other message request gets "ok".
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tw-agent/tests/model_service.hpp"

namespace {

std::mutex held_mu;
std::condition_variable held_cv;
bool released = false;

std::string answer(const std::string& request_line, const std::string& body) {
  namespace m = tw_agent_test::messages;
  const bool hold = body.find("hold on") != std::string::npos && body.find("make the file") == std::string::npos;
  if (hold && request_line.find("count_tokens") == std::string::npos) {
    std::unique_lock lk(held_mu);
    held_cv.wait(lk, [] { return released; });
    return m::text("msg_held", {"held ", "answer"});
  }
  return m::make_the_file(request_line, body, "touch made.txt && echo made-it",
                          {"Dosyayı ", "şimdi oluşturuyorum ", "\xF0\x9F\x99\x82 ", "hemen."},
                          {"Oluşturdum, ", "hepsi ", "tamam."});
}

}  // namespace

int main() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tw_agent_test::ModelService service;
  service.answer = answer;
  tw::spawn(io.get_executor(), tw_agent_test::serve_model(&acceptor, &service), "model service");
  std::cout << acceptor.local_endpoint().port() << std::endl;
  // A held answer blocks its thread; the others go on serving.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "release") {
      std::lock_guard lk(held_mu);
      released = true;
      held_cv.notify_all();
    }
  }
  {
    std::lock_guard lk(held_mu);
    released = true;
    held_cv.notify_all();
  }
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
