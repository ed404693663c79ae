// The image converter: sips on macOS, ImageMagick elsewhere.
#include "platform/src/image_convert.hpp"

#include "platform/src/run_tool.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tw::platform {

const ImageTools& image_tools() {
  static const ImageTools tools;
  return tools;
}

bool convert_to_jpeg(const std::string& in, const std::string& out, const ImageTools& tools) {
#ifdef __APPLE__
  const std::string& program = tools.sips;
  const std::vector<std::string> args = {"-s", "format", "jpeg", "-s", "formatOptions", "85", "-Z", "2400", in, "--out", out};
#else
  const std::string& program = tools.convert;
  // "[0]": the first page or frame only; ">": only ever shrink; "jpeg:": the
  // output format whatever the name says.
  const std::vector<std::string> args = {in + "[0]", "-resize", "2400x2400>", "-quality", "85", "jpeg:" + out};
#endif
  ToolOptions opts;
  opts.quiet = true;
  try {
    return run_tool(program, args, opts).ok();
  } catch (const tw::Error& e) {
    throw tw::Error("cannot run sips", e.causes().empty() ? std::vector<std::string>{e.message()} : e.causes());
  }
}

}  // namespace tw::platform
