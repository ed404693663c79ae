#pragma once
// The error model: every failure is a tw::Error carrying a short lower-case
// English message ("cannot open {}") and the chain of causes below it, most
// recent context first. Errors travel as C++ exceptions; code that adds
// context catches, wraps with `context`, and rethrows.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tw {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // A new error whose message is `ctx` and whose causes are this error's
  // message followed by its own causes.
  Error context(std::string ctx) const;

  // The command-line report: "Error: <message>", then for errors with causes a
  // blank line, "Caused by:" and one line per cause (indented by four spaces
  // for one cause, numbered from 0 in five columns for several).
  std::string report() const;
  // The message and its causes on one line, joined by ": " (for logs and
  // for errors handed on as plain text).
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Turns any exception into a tw::Error (std::exception keeps its what()).
Error to_error(std::exception_ptr e);

// Runs f(); an exception leaving it is rethrown as a tw::Error with `ctx` as
// its message and the original error as the first cause.
template <class F>
decltype(auto) with_context(const std::string& ctx, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw to_error(std::current_exception()).context(ctx);
  }
}

// The system error for errno value `err`, in the form "<what>: <strerror> (os error N)".
Error sys_error(int err, std::string_view what = {});

}  // namespace tw
