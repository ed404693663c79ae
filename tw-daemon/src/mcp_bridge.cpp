/*
 * Bridges line-delimited JSON-RPC between two file descriptors and a message handler. A detached
 * reader thread splits input into lines and queues them, or a read failure, in a shared `Channel`;
 * the loop in `run` takes them in order, parses each, asks `allows` about requests and writes the
 * handler's answer. The loop also drops the slot's facade after an idle spell. `command` builds
 * the real parts: the control connection, configuration, consent client and engines.
 */
#include "tw-daemon/src/mcp_bridge.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "tw-daemon/src/computer/mcp.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/control.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::mcp_bridge {
namespace {

using json = nlohmann::json;

// A read error travels through the queue like a line, so lines that arrived before it are answered
// first.
struct ReadFailure {
  std::string message;
};
using Item = std::variant<std::string, ReadFailure>;

// Unbounded queue from the reader thread to the main loop.
struct Channel {
  // Guards the queue and both flags, which the two threads share.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  bool closed = false;         // the reader ended
  bool receiver_gone = false;  // the main loop ended

  // Gives false once the main loop has left, which tells the reader to stop.
  bool send(Item item) {
    std::lock_guard l(mu);
    if (receiver_gone) return false;
    items.push_back(std::move(item));
    cv.notify_one();
    return true;
  }
  void close() {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_one();
  }
};

// Holds its own share of the channel, so the channel outlives `run` when this thread is still
// blocked in `read`.
void reader(std::shared_ptr<Channel> ch, int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ch->send(ReadFailure{tw::sys_error(errno).message()});
      break;
    }
    if (n == 0) {
      // Input may end without a line feed: the remaining bytes still count as a last line.
      if (!tw::is_utf8(pending))
        ch->send(ReadFailure{"stream did not contain valid UTF-8"});
      else if (!pending.empty())
        ch->send(std::move(pending));
      break;
    }
    // `pending` keeps the bytes after the last line feed between reads. With "ab\r\ncd" the line
    // "ab" is sent and "cd" waits for more. UTF-8 is checked on whole lines, so a character split
    // between two reads does no harm.
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!tw::is_utf8(line)) {
        ch->send(ReadFailure{"stream did not contain valid UTF-8"});
        break;
      }
      if (!ch->send(std::move(line))) return;
    }
    pending.erase(0, start);
  }
  ch->close();
}

void write_line(int fd, const json& answer) {
  std::string line = tw_protocol::json::dump(answer);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    // A pipe may take only part of the line, so the loop goes on with the rest; a count of zero is
    // an error, as retrying it could spin forever.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw tw::sys_error(errno).context("cannot write to standard output");
    if (n == 0) throw tw::Error("cannot write to standard output");
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

json parse_error_answer(std::string_view parser_message) {
  json a = json::object();
  // -32700 is JSON-RPC's parse error code; the id is null because none could be read from the
  // broken line.
  a["error"] = {{"code", -32700}, {"message", "parse error: " + std::string(parser_message)}};
  a["id"] = nullptr;
  a["jsonrpc"] = "2.0";
  return a;
}

json refused_answer(const json& id) {
  json a = json::object();
  // -32601 is the code for an unknown method, so a refusal looks to the agent like a tool the
  // server does not have.
  a["error"] = {{"code", -32601}, {"message", "method not found"}};
  a["id"] = id;
  a["jsonrpc"] = "2.0";
  return a;
}

void run(int in_fd, int out_fd, const Allows& allows, const Handler& handler, const Options& options) {
  auto ch = std::make_shared<Channel>();
  std::thread(reader, ch, in_fd).detach();
  // Runs on every way out of `run`, exceptions included, so the reader's next `send` fails instead
  // of filling a queue nobody empties.
  struct Leave {
    std::shared_ptr<Channel> ch;
    ~Leave() {
      std::lock_guard l(ch->mu);
      ch->receiver_gone = true;
      ch->items.clear();
    }
  } leave{ch};

  Slot slot;
  for (;;) {
    Item item;
    {
      std::unique_lock l(ch->mu);
      // Set anew for each wait, so time spent handling a message does not count as idle. After a
      // release the wait starts over, and another full idle period calls the hook again.
      auto deadline = tw::SteadyClock::now() + options.idle;
      bool idle = false;
      while (ch->items.empty() && !ch->closed) {
        auto now = tw::SteadyClock::now();
        if (now >= deadline) {
          idle = true;
          break;
        }
        // Under a virtual clock time moves by steps: look again every millisecond.
        auto wait = tw::VirtualClock::active() ? std::chrono::nanoseconds(std::chrono::milliseconds(1)) : deadline - now;
        ch->cv.wait_for(l, wait);
      }
      if (idle) {
        // Unlocked first so the reader can queue lines while the facade is being destroyed.
        l.unlock();
        slot.facade.reset();
        if (options.on_idle_release) options.on_idle_release();
        continue;
      }
      // Checked after the wait, so lines queued before the reader closed the channel are still
      // served.
      if (ch->items.empty()) return;  // end of input
      item = std::move(ch->items.front());
      ch->items.pop_front();
    }
    if (auto* failure = std::get_if<ReadFailure>(&item))
      throw tw::Error(failure->message).context("cannot read standard input");
    const std::string& line = std::get<std::string>(item);
    if (tw::is_blank(line)) continue;

    json message;
    try {
      message = tw_protocol::json::parse(line);
    } catch (const tw::Error& e) {
      write_line(out_fd, parse_error_answer(e.message()));
      continue;
    }
    // In JSON-RPC a message without an id is a notification and gets no reply, so only objects
    // with an id are put to `allows`. A missing or non-string method is asked about as the empty
    // string.
    if (message.is_object() && message.contains("id")) {
      auto m = message.find("method");
      std::string method = m != message.end() && m->is_string() ? m->get<std::string>() : std::string();
      if (!allows(method)) {
        write_line(out_fd, refused_answer(message["id"]));
        continue;
      }
    }
    if (auto answer = handler(slot, message)) write_line(out_fd, *answer);
  }
}

void command(bool read_only, const std::optional<std::string>& approval_handle,
             const std::optional<std::filesystem::path>& socket) {
  // A reader that went away shows as a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path path;
  if (socket) {
    path = *socket;
  } else {
    path = Paths::resolve().control_socket();
  }
  control::Mcp mcp = control::Mcp::connect(path);
  // The configuration beside the socket (the defaults when there is none);
  // its error closes the connection and ends the bridge.
  const config::Config config = config::Config::load(path.parent_path() / "config.toml");
  // The handle comes from the environment the agent program passes on; the
  // option is still read for older entries.
  std::optional<std::string> handle = approval_handle;
  // The option wins over the variable, and an empty variable counts as unset.
  if (!handle)
    if (const char* v = std::getenv("TARNWELL_APPROVAL_HANDLE"); v && *v) handle = v;
  std::shared_ptr<computer::consent::Client> consent;
  if (handle) consent = computer::consent::connect(config.listen, *handle);
  computer::mcp::Env env{read_only, computer::mcp::desktop_engines(config, consent)};
  // The lambdas hold `mcp` and `env` by reference, which works because `run` calls them on this
  // thread and returns before either is destroyed.
  run(
      STDIN_FILENO, STDOUT_FILENO, [&](std::string_view method) { return mcp.allows(method); },
      [&](Slot& slot, const json& message) { return computer::mcp::handle(message, slot, env); });
}

}  // namespace tarnwell::mcp_bridge
