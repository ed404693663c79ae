// The `agents.image` operation.
#include "tw-daemon/src/images/images.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "platform/src/image_convert.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::images {
namespace {

namespace fs = std::filesystem;
namespace tl = tw_protocol::timeline;

struct Type {
  std::string_view ext;
  std::string_view media_type;  // when sent unchanged
  bool direct;                  // may be sent unchanged when small enough
};
constexpr std::array<Type, 10> kTypes{{
    {"png", "image/png", true},
    {"jpg", "image/jpeg", true},
    {"jpeg", "image/jpeg", true},
    {"gif", "image/gif", true},
    {"tif", "image/jpeg", false},
    {"tiff", "image/jpeg", false},
    {"bmp", "image/jpeg", false},
    {"webp", "image/jpeg", false},
    {"heic", "image/jpeg", false},
    {"heif", "image/jpeg", false},
}};

[[noreturn]] void not_an_image() { throw tw::Error("not an image file"); }

// The accepted type of the path's file name, by its extension.
const Type& type_of(std::string_view path) {
  // The last component: trailing "/" and "/." pieces do not count.
  std::string_view p = path;
  for (;;) {
    if (p.ends_with("/")) p.remove_suffix(1);
    else if (p.ends_with("/.")) p.remove_suffix(2);
    else break;
  }
  if (p == ".") not_an_image();
  const auto slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") not_an_image();
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) not_an_image();
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !tw::is_utf8(ext)) not_an_image();
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Type& t : kTypes)
    if (lower == t.ext) return t;
  not_an_image();
}

// The file the agent meant: a relative path lies in the agent's working folder.
fs::path file_of(const store::Store& store, std::string_view agent_id, std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_absolute()) return p;
  auto agent = store.agent(agent_id);
  if (!agent) throw tw::Error("the agent did not open this file");
  return fs::path(agent->first.cwd) / p;
}

}  // namespace

bool in_timeline(const std::vector<tl::TimelineItem>& items, std::string_view path) {
  for (const auto& item : items) {
    const auto* call = item.kind.get_if<tl::ToolCall>();
    if (!call) continue;
    const auto& d = call->detail;
    if (const auto* r = d.get_if<tl::ToolDetail::Read>(); r && r->path == path) return true;
    if (const auto* e = d.get_if<tl::ToolDetail::Edit>(); e && e->path == path) return true;
    if (const auto* w = d.get_if<tl::ToolDetail::Write>(); w && w->path == path) return true;
  }
  return false;
}

Converter system_converter() {
  return [](const std::string& in, const std::string& out) { return tw::platform::convert_to_jpeg(in, out); };
}

tw_protocol::agent::ImageAttachment agent_image(const store::Store& store, std::string_view agent_id,
                                                std::string_view path, const Converter& convert) {
  // 1. The type, by the extension.
  const Type& type = type_of(path);
  // 2. Only what the agent itself opened, matched on the text as stored.
  std::string needle;
  tw_protocol::json::append_escaped(needle, path);
  const auto items = store.items_containing(agent_id, needle);
  if (!in_timeline(items, path)) throw tw::Error("the agent did not open this file");
  // 3. The file as it is now.
  const fs::path file = file_of(store, agent_id, path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw tw::sys_error(errno).context("the file is gone");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxImageBytes) throw tw::Error("the image is larger than 64 MB");

  tw_protocol::agent::ImageAttachment out;
  // 4. Small enough to go as it is.
  if (type.direct && size <= kDirectLimit) {
    out.media_type = std::string(type.media_type);
    out.data_base64 = tw_protocol::push::crypto::encode_b64(tw::read_file(file));
    return out;
  }
  // 5. Converted, in a folder only this user can enter, removed on return.
  tw::TempDir folder("tw-image");
  const fs::path jpeg = folder / ("tw-image-" + tw::uuid_v4() + ".jpg");
  const bool converted = convert(file.string(), jpeg.string());
  std::optional<std::string> bytes;
  std::optional<tw::Error> read_error;
  try {
    bytes = tw::read_file(jpeg);
  } catch (const tw::Error& e) {
    read_error = e;
  }
  std::error_code ec;
  fs::remove(jpeg, ec);
  if (!converted) throw tw::Error("the image could not be converted");
  if (read_error) throw *read_error;
  out.media_type = "image/jpeg";
  out.data_base64 = tw_protocol::push::crypto::encode_b64(*bytes);
  return out;
}

}  // namespace tarnwell::images
