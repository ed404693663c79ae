/*
 * Creates owner-only folders, replaces files in one step, reads them whole and manages scratch
 * folders, all on POSIX calls. Failures leave as tw::Error built from errno, mostly wrapped with
 * the path concerned. A replacement runs in a fixed order: write a temporary file, flush it,
 * rename it, flush the folder.
 */
#include "tw-protocol/src/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tw {
namespace {
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error(errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("cannot create {}", dir.string()));
  // Sets the mode explicitly because the folder may already exist or have been created with wider
  // bits; parents keep theirs.
  if (::chmod(dir.c_str(), 0700) != 0) throw sys_error(errno).context(fmt::format("cannot create {}", dir.string()));
}

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode, std::string_view tmp_name) {
  // A bare name such as "a.txt" has no parent, so the current folder is used. The temporary file
  // shares the target's folder because rename cannot cross file systems.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path tmp = dir / (tmp_name.empty() ? fmt::format(".{}.{}.tmp", path.filename().string(), uuid_v4())
                                         : std::string(tmp_name));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // Nothing is unlinked here: with O_EXCL, a file already under that name belongs to someone else.
  if (fd < 0) throw sys_error(errno).context(fmt::format("cannot write {}", path.string()));
  try {
    // The umask may have narrowed the mode given to open; fchmod sets it exactly.
    if (::fchmod(fd, mode) != 0) throw sys_error(errno);
    write_all(fd, data);
    // Flushed before the rename, so that a crash cannot leave the new name pointing at unwritten
    // data.
    if (::fsync(fd) != 0) throw sys_error(errno);
    if (::close(fd) != 0) {
      // Linux frees the descriptor even when close fails, so the handler below must not close it
      // again.
      fd = -1;
      throw sys_error(errno);
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw sys_error(errno);
  } catch (const Error& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw e.context(fmt::format("cannot write {}", path.string()));
  }
  // The new file is already in place, so failing to open or flush the folder is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw sys_error(errno).context(fmt::format("cannot read {}", path.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw sys_error(err).context(fmt::format("cannot read {}", path.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void owner_only_if_exists(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) throw sys_error(errno);
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw sys_error(errno, path.string());
  return st.st_mode & 07777;
}

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in this string, which then becomes
  // the path.
  std::string tmpl = fmt::format("{}/{}-XXXXXX", base && *base ? base : "/tmp", prefix);
  if (::mkdtemp(tmpl.data()) == nullptr) throw sys_error(errno, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so folders a test narrowed can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded to keep chmod from changing a folder
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

}  // namespace tw
