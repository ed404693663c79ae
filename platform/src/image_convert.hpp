#pragma once
// Turning an image file into a JPEG of bounded size: quality 85, the longer
// side at most 2400 pixels, only the first page or frame. On macOS the
// system's `sips` does it; on Linux ImageMagick's `convert`. Both are run by
// absolute path from the table below, never found through PATH; tests hand
// in a table of their own. Runs on the calling thread (blocking).
#include <string>

namespace tw::platform {

struct ImageTools {
  std::string sips = "/usr/bin/sips";
  std::string convert = "/usr/bin/convert";
};
// The table of the running build.
const ImageTools& image_tools();

// Writes the JPEG of `in` to `out` (both absolute paths). True when the
// converter exited successfully. Throws tw::Error "cannot run sips" with the
// system error as cause when the converter cannot be started.
bool convert_to_jpeg(const std::string& in, const std::string& out, const ImageTools& tools = image_tools());

}  // namespace tw::platform
