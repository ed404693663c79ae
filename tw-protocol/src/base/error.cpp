/*
 * Builds, prints and converts tw::Error values. Wrapping makes a new error and leaves the old one
 * unchanged, so causes run from the most recent context down to the root.
 */
#include "tw-protocol/src/base/error.hpp"

#include <cstring>
#include <system_error>

namespace tw {

Error Error::context(std::string ctx) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  // Wrapping "b" (cause "c") in "a" gives message "a" with causes "b", "c"; chain prints "a: b:
  // c".
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(ctx), std::move(causes));
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    out += "    " + causes_[0] + "\n";
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes_[i]);
  return out;
}

Error to_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    // Caught before std::exception, its base class, or the causes would be lost.
    return err;
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("unknown error");
  }
}

Error sys_error(int err, std::string_view what) {
  // For ENOENT this reads "No such file or directory (os error 2)".
  std::string text = fmt::format("{} (os error {})", std::strerror(err), err);
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  return Error(std::move(text));
}

}  // namespace tw
