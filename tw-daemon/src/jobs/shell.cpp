// The shell job body: the command in the owner's login shell, its output's
// bounded tails, and the race of the work against the time limit and the
// cancel signal, all on the run task (see jobs.hpp and shell.hpp).
#include "tw-daemon/src/jobs/shell.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <signal.h>

#include <cstdlib>
#include <vector>

#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"

namespace tarnwell::jobs {
namespace {

namespace rj = tw_protocol::rpc::jobs;
namespace asio = boost::asio;
using stream_descriptor = asio::posix::stream_descriptor;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }


struct Collected {
  std::string out, err;
  std::optional<tw_agent::PipedChild::Exit> exit;
  std::optional<std::string> wait_error;
};

tw::Task<void> tail_into(stream_descriptor& stream, std::string& into) {
  auto op = shell::read_tail(stream, shell::kStreamKept);
  into = co_await std::move(op);
}

tw::Task<void> exit_into(tw_agent::PipedChild& child, Collected& c) {
  try {
    auto op = child.wait();
    c.exit = co_await std::move(op);
  } catch (const tw::Error& e) {
    c.wait_error = e.chain();
  }
}

// Both streams to their ends and the exit status, together.
tw::Task<void> work(tw_agent::PipedChild& child, Collected& c) {
  using namespace asio::experimental::awaitable_operators;
  auto op = tail_into(child.out(), c.out) && tail_into(child.err(), c.err) && exit_into(child, c);
  co_await std::move(op);
}

// The work against the cancel signal: 0 when the work won, 1 for the cancel.
tw::Task<void> work_or_cancel(tw_agent::PipedChild& child, Collected& c, CancelRx& cancel, int& winner) {
  auto op = tw::first_of(work(child, c), cancelled(cancel));
  winner = co_await std::move(op);
}

}  // namespace

tw::Task<void> cancelled(CancelRx& cancel) {
  auto op = cancel.recv();
  auto got = co_await std::move(op);
  (void)got;
}

namespace shell {

tw::Task<std::string> read_tail(stream_descriptor& stream, std::size_t limit, TailStats* stats) {
  // A vector, whose reserve allocates exactly what it is asked for.
  std::vector<char> buf;
  buf.reserve(std::min<std::size_t>(limit, 65'536));
  std::vector<char> area(kReadSize, '\0');
  const std::size_t ceiling = 2 * limit + kReadSize;
  const auto note = [&] {
    if (stats) stats->peak_capacity = std::max(stats->peak_capacity, buf.capacity());
  };
  note();
  const auto keep_last = [&](std::size_t n) { buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(n)); };
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(area), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (n == 0 || ec) break;  // the end, or a read error counted as one
    if (stats) stats->total += n;
    // Grow by doubling, but never past the bound.
    if (buf.size() + n > buf.capacity())
      buf.reserve(std::min(std::max(buf.capacity() * 2, buf.size() + n), ceiling));
    buf.insert(buf.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
    note();
    if (buf.size() > 2 * limit) keep_last(limit);
  }
  if (buf.size() > limit) keep_last(limit);
  co_return std::string(buf.begin(), buf.end());
}

std::string combine_output(std::string_view out, std::string_view err) {
  std::string text = tw_agent::lossy_utf8(out);
  if (!err.empty()) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += tw_agent::lossy_utf8(err);
  }
  if (text.size() <= kJoinedKept) return text;
  std::size_t start = text.size() - kJoinedKept;
  while (start < text.size() && continuation(text[start])) ++start;
  std::string cut(kCutMarker);
  cut.append(text, start, std::string::npos);
  return cut;
}

}  // namespace shell

tw::Task<RunOutcome> Jobs::run_shell(std::string command, std::optional<std::string> cwd,
                                     std::chrono::nanoseconds limit, CancelRx& cancel) {
  tw_agent::EnvMap env;
  if (ctx_->providers) env = ctx_->providers->shell_env();
  std::string folder = "/";
  if (cwd) {
    folder = *cwd;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = tw_agent::lossy_utf8(home);
  }
  std::string program(shell::kDefaultShell);
  if (auto it = env.find("SHELL"); it != env.end()) program = it->second;

  auto ex = co_await asio::this_coro::executor;
  std::optional<tw_agent::PipedChild> child;
  std::optional<std::string> start_error;
  try {
    child.emplace(ex, program, std::vector<std::string>{"-l", "-c", command}, folder, env);
  } catch (const tw::Error& e) {
    start_error = e.causes().empty() ? std::string(e.what()) : e.causes().front();
  }
  if (start_error)
    co_return RunOutcome{rj::RunStatus::failed, std::nullopt, std::nullopt,
                         "cannot start " + program + ": " + *start_error};

  // The limit counts from the start of the process.
  Collected c;
  int winner = -1;
  auto raced = tw::within(limit, work_or_cancel(*child, c, cancel, winner));
  const bool finished = co_await std::move(raced);
  if (!finished || winner != 0) {
    // What was read is dropped; the dropped child is killed once more and
    // reaped in the background.
    ::killpg(static_cast<pid_t>(child->pid()), SIGKILL);
    if (!finished) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      co_return RunOutcome{rj::RunStatus::failed, std::nullopt, std::nullopt,
                           "timed out after " + std::to_string(secs) + "s"};
    }
    co_return RunOutcome{rj::RunStatus::canceled, std::nullopt, std::nullopt, "cancelled"};
  }

  RunOutcome outcome;
  outcome.output = shell::combine_output(c.out, c.err);
  outcome.status = rj::RunStatus::failed;
  if (c.wait_error) {
    outcome.error = *c.wait_error;
  } else if (c.exit && c.exit->code) {
    outcome.exit_code = *c.exit->code;
    if (*c.exit->code == 0)
      outcome.status = rj::RunStatus::succeeded;
    else
      outcome.error = "exited with code " + std::to_string(*c.exit->code);
  } else {
    outcome.error = "exited with a signal";
  }
  co_return outcome;
}

}  // namespace tarnwell::jobs
