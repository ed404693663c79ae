#pragma once
// The control socket: `control.sock` in the data folder, through which
// processes of the same user and the same code ask the running daemon to open
// the panel ("O"), its setup page ("S"), or start a credential exchange for
// the computer-tools bridge ("M"). Holding the data-folder lock is what keeps
// a second daemon off the same folder.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace tarnwell {
struct App;
}

namespace tarnwell::control {

namespace fs = std::filesystem;

// An exclusive lock on the data folder, held while the object lives.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(int fd) : fd_(fd) {}
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Locks the data folder (exclusive, without waiting); "control directory is
// busy" when another daemon holds it.
FolderLock lock_data_folder(const fs::path& data_dir);

// Remembers the application state and the HTTP port for `open_panel`, then
// binds `control.sock` in `data_dir` and serves it on `ex` for the life of the
// runtime. The accept loop keeps `lock`.
void start(const std::shared_ptr<App>& app, uint16_t port, const fs::path& data_dir, FolderLock lock,
           boost::asio::any_io_executor ex);

// The bound socket's absolute path, once the daemon serves it.
std::optional<fs::path> socket_path();

// Opens the panel (or its setup page) in the default browser with a fresh
// one-time ticket. Blocking.
void open_panel(bool setup);

// The status-bar menu's "Paneli aç": opens the panel on a thread of its own
// and logs a failure as a warning; never blocks the caller.
void open_panel_in_background();

// Client side of "O"/"S": asks the daemon of `data_dir` to open the panel.
void request_open(const fs::path& data_dir, bool setup);

// A connected, verified client socket to the daemon that has sent `op`.
// "cannot reach Tarnwell", "missing peer credentials", "untrusted control peer".
int connect(const fs::path& socket, char op);

// The bridge's side of a credential exchange.
class Mcp {
 public:
  static Mcp connect(const fs::path& socket);
  Mcp(Mcp&& o) noexcept : fd_(o.fd_), token_(std::move(o.token_)) { o.fd_ = -1; }
  Mcp(const Mcp&) = delete;
  Mcp& operator=(const Mcp&) = delete;
  ~Mcp();
  // Whether the daemon lets this bridge call `method`; I/O errors throw.
  bool allows(std::string_view method);

 private:
  Mcp(int fd, std::string token) : fd_(fd), token_(std::move(token)) {}
  int fd_;
  std::string token_;
};

// A fresh 43-character credential (32 random bytes, unpadded URL-safe base64).
std::string random_token();

// Test hooks: the program that opens addresses (default xdg-open, found through PATH),
// the user id both ends require of their peer (default: ours), and forgetting
// the once-set state so another daemon can start in the same process.
void set_opener_for_testing(std::optional<fs::path> opener);
void set_peer_uid_for_testing(std::optional<uid_t> uid);
void reset_for_testing();
// How many connections have started their operation deadline so far.
int armed_connections_for_testing();

}  // namespace tarnwell::control
