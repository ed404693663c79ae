#include "tw-daemon/src/away/safe.hpp"

#include <filesystem>
#include <system_error>

namespace tarnwell::away::safe {

namespace fs = std::filesystem;

bool deletes(const tw_protocol::timeline::PermissionItem&) { return false; }

bool command(const std::string&, const std::string&, const std::optional<std::string>&) { return false; }

bool inside(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty() || folder.find('\0') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return false;
  const fs::path root(folder);
  if (!root.is_absolute()) return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(root / fs::path(path), ec);
  if (ec) return false;
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty()) continue;  // the empty last element of a folder written with a trailing "/"
    if (t == target.end() || *t != *b) return false;
  }
  return true;
}

}  // namespace tarnwell::away::safe
