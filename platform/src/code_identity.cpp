#include "platform/src/code_identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <string>

#ifndef TW_BUILD_IDENTITY
#define TW_BUILD_IDENTITY "ai.kelvane.tarnwell/1"
#endif

// The marker other builds look for in our executable: a fixed prefix, the
// identity and a terminating NUL (part of the array).
extern "C" __attribute__((used, visibility("default"))) const char tw_build_identity_marker[] =
    "\x7fTW-BUILD-IDENTITY:" TW_BUILD_IDENTITY;

namespace tw::platform {
namespace {

constexpr std::string_view marker_prefix_len_probe = "\x7fTW-BUILD-IDENTITY:";

std::string_view full_marker() {
  // Including the final NUL so that a longer identity with our identity as its prefix does not match.
  return {tw_build_identity_marker, sizeof tw_build_identity_marker};
}

struct Scan {
  bool ok = false;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  bool has_marker = false;
  struct stat st {};
};

// One pass over an open executable: its digest and whether it carries our marker.
Scan scan_fd(int fd) {
  Scan out;
  if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode)) return out;
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  const std::string_view needle = full_marker();
  std::string window;  // tail of the previous chunk + current chunk
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    crypto_hash_sha256_update(&h, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(n));
    if (!out.has_marker) {
      window.append(buf.data(), static_cast<size_t>(n));
      if (window.find(needle) != std::string::npos) out.has_marker = true;
      if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
    }
  }
  crypto_hash_sha256_final(&h, out.digest.data());
  out.ok = true;
  return out;
}

// Scans kept by file identity: device, inode, size and modification and
// change times. A rewrite changes the change time, which no caller can set,
// so a kept scan always describes the bytes the file holds. Every local
// connection compares two executables: without the cache each one reads
// both in full.
struct ScanKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  long mtime_s, mtime_ns, ctime_s, ctime_ns;
  auto operator<=>(const ScanKey&) const = default;
};

class ScanCache {
 public:
  Scan get(int fd, const struct stat& st) {
    ScanKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec};
    {
      std::lock_guard lk(mu_);
      if (auto it = kept_.find(key); it != kept_.end()) return it->second;
    }
    Scan s = scan_fd(fd);
    scans_.fetch_add(1, std::memory_order_relaxed);
    if (!s.ok) return s;
    std::lock_guard lk(mu_);
    // A bound on what many different peers can make us keep.
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_.emplace(key, s);
    return s;
  }
  size_t scans() const { return scans_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kMaxKept = 32;
  std::mutex mu_;
  std::map<ScanKey, Scan> kept_;
  std::atomic<size_t> scans_{0};
};

ScanCache& scan_cache() {
  static ScanCache cache;
  return cache;
}

bool same_code_fds(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  Scan x = scan_cache().get(a, sa), y = scan_cache().get(b, sb);
  if (!x.ok || !y.ok) return false;
  if (x.st.st_size == y.st.st_size && x.digest == y.digest) return true;
  return x.has_marker && y.has_marker;
}

int open_exe(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

std::optional<PeerCredentials> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  if (cred.pid <= 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

size_t code_file_scans() { return scan_cache().scans(); }

std::string_view build_identity() {
  std::string_view m(tw_build_identity_marker);
  return m.substr(marker_prefix_len_probe.size());
}

bool same_code_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  int fa = open_exe(a);
  if (fa < 0) return false;
  int fb = open_exe(b);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  bool same = same_code_fds(fa, fb);
  ::close(fa);
  ::close(fb);
  return same;
}

bool same_code(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return false;
  // The /proc links open the very files the processes run, even if the paths
  // were replaced since.
  return same_code_files("/proc/self/exe", "/proc/" + std::to_string(cred->pid) + "/exe");
}

}  // namespace tw::platform
