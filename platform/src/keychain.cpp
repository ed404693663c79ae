/*
 * Keeps each secret as one file at root/service/account, with both names encoded so that neither
 * can lead out of its folder. find, store and remove take the same path: a forced status wins,
 * locate turns the names into paths, and the folders are checked from the root down before the
 * item is touched. Owner and mode bits are judged again on every call, so opening a folder to
 * others makes its items unavailable here. The mutex covers just the two test overrides; file
 * operations run without it.
 */
#include "platform/src/keychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "tw-protocol/src/base/files.hpp"

namespace tw::platform::keychain {
namespace fs = std::filesystem;
namespace {

std::mutex g_mutex;
std::optional<fs::path> g_root_override;
std::optional<int> g_forced;

// Limits both directions: store refuses larger data with status_param, and find reports a larger
// file as status_decode.
constexpr size_t max_item_bytes = 64 * 1024;

// A name as one safe file name: letters, digits, '_', '-' and (not first) '.'
// stay; every other byte becomes %XX. "." and ".." cannot come out.
std::optional<std::string> encode_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return std::nullopt;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because a negative char for bytes from 0x80 up would make the shift below index
    // outside the digits.
    auto c = static_cast<unsigned char>(name[i]);
    // '%' is not kept, so different names cannot encode alike: "a/b" becomes "a%2Fb", while a
    // literal "a%2Fb" becomes "a%252Fb".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                (c == '.' && i > 0);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::optional<int> forced() {
  std::lock_guard lock(g_mutex);
  return g_forced;
}

fs::path current_root() {
  {
    std::lock_guard lock(g_mutex);
    if (g_root_override) return *g_root_override;
  }
  return root_folder();
}

// A folder that exists must be a real folder of ours with no access for others.
int check_private_dir(const fs::path& dir, bool& exists) {
  // lstat looks at a symbolic link itself, so a link to a folder fails the directory test below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    exists = false;
    // A missing folder is no error at this level: the status is ok with `exists` false, and the
    // caller decides whether to create it or report a missing item.
    return errno == ENOENT ? status_ok : status_io;
  }
  exists = true;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return status_auth_failed;
  return status_ok;
}

// Creates a missing private folder; refuses an existing one that is not private.
int make_private_dir(const fs::path& dir) {
  bool exists = false;
  int s = check_private_dir(dir, exists);
  if (s != status_ok) return s;
  if (exists) return status_ok;
  // EEXIST means someone else created the entry since the check; the second check then judges it
  // like one that was there before.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno == EACCES ? status_auth_failed : status_io;
  s = check_private_dir(dir, exists);
  return s == status_ok && exists ? status_ok : (s == status_ok ? status_io : s);
}

struct Location {
  int status = status_ok;
  fs::path root, dir, file;
};

Location locate(std::string_view service, std::string_view account) {
  Location loc;
  auto s = encode_name(service);
  auto a = encode_name(account);
  if (!s || !a) {
    loc.status = status_param;
    return loc;
  }
  loc.root = current_root();
  // Empty when root_folder() finds no usable home; a relative root would change its meaning with
  // the working directory.
  if (loc.root.empty() || !loc.root.is_absolute()) {
    loc.status = status_not_available;
    return loc;
  }
  loc.dir = loc.root / *s;
  loc.file = loc.dir / *a;
  return loc;
}

}  // namespace

fs::path root_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is used instead.
  if (xdg && *xdg == '/') return fs::path(xdg) / "tarnwell-keychain";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return {};
  return fs::path(home) / ".local" / "share" / "tarnwell-keychain";
}

Found find(std::string_view service, std::string_view account) {
  Found out;
  if (auto f = forced()) {
    out.status = *f;
    return out;
  }
  Location loc = locate(service, account);
  if (loc.status != status_ok) {
    out.status = loc.status;
    return out;
  }
  for (const fs::path* dir : {&loc.root, &loc.dir}) {
    bool exists = false;
    int s = check_private_dir(*dir, exists);
    if (s != status_ok || !exists) {
      out.status = s != status_ok ? s : status_item_not_found;
      return out;
    }
  }
  // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK keeps a FIFO from hanging the open. The
  // type, owner and mode are then read from the descriptor, so they describe the very file whose
  // bytes are returned.
  int fd = ::open(loc.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.status = errno == ENOENT ? status_item_not_found : (errno == ELOOP || errno == EACCES) ? status_auth_failed : status_io;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.status = status_io;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    out.status = status_auth_failed;
  } else if (static_cast<size_t>(st.st_size) > max_item_bytes) {
    out.status = status_decode;
  } else {
    out.status = status_ok;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.status = status_io;
        break;
      }
      if (n == 0) break;
      out.data.append(buf, static_cast<size_t>(n));
      // The file may grow after fstat, so the limit is checked again on what was really read.
      if (out.data.size() > max_item_bytes) {
        out.status = status_decode;
        break;
      }
    }
  }
  ::close(fd);
  // Drops bytes gathered before a failure, so data is never partial.
  if (out.status != status_ok) out.data.clear();
  return out;
}

int store(std::string_view service, std::string_view account, std::string_view data) {
  if (auto f = forced()) return *f;
  Location loc = locate(service, account);
  if (loc.status != status_ok) return loc.status;
  if (data.size() > max_item_bytes) return status_param;
  std::error_code ec;
  // Folders above the root are shared ones such as ~/.local/share and get ordinary permissions;
  // the root and service folders are made private below.
  if (loc.root.has_parent_path()) fs::create_directories(loc.root.parent_path(), ec);
  if (ec) return status_io;
  for (const fs::path* dir : {&loc.root, &loc.dir})
    if (int s = make_private_dir(*dir); s != status_ok) return s;
  // An existing entry must be one of our private files; anything else is left alone.
  struct stat st {};
  if (::lstat(loc.file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return status_auth_failed;
  } else if (errno != ENOENT) {
    return status_io;
  }
  try {
    // The mode must give group and others nothing, or find would refuse the item afterwards.
    write_file_atomic(loc.file, data, 0600);
  } catch (...) {
    return status_io;
  }
  return status_ok;
}

int remove(std::string_view service, std::string_view account) {
  if (auto f = forced()) return *f;
  Location loc = locate(service, account);
  if (loc.status != status_ok) return loc.status;
  for (const fs::path* dir : {&loc.root, &loc.dir}) {
    bool exists = false;
    int s = check_private_dir(*dir, exists);
    if (s != status_ok) return s;
    if (!exists) return status_item_not_found;
  }
  // Removes a link itself rather than its target; the item's own mode is not examined, just that
  // of its folders.
  if (::unlink(loc.file.c_str()) != 0) return errno == ENOENT ? status_item_not_found : status_io;
  return status_ok;
}

void set_root_for_testing(std::optional<fs::path> root) {
  std::lock_guard lock(g_mutex);
  g_root_override = std::move(root);
}

void force_status_for_testing(std::optional<int> status) {
  std::lock_guard lock(g_mutex);
  g_forced = status;
}

}  // namespace tw::platform::keychain
