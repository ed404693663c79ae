#pragma once
// Who is at the other end of a local socket, and whether it runs our code.
//
// Linux has no code signing. A peer process counts as the same code when its
// executable (read through /proc/<pid>/exe) is the same file as ours, has the
// same content digest, or carries the same build identity embedded at build
// time (so a newer client can talk to an older daemon of the same product).
// This is weaker than signed-code identity: any program of the same user can
// embed the identity text, and a process of the same user can already read
// the owner's files or trace the daemon. It keeps out other users and
// unrelated programs that talk to the socket by accident, not a hostile
// program running as the owner.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tw::platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials of the peer of a connected Unix-domain socket (SO_PEERCRED);
// none when they cannot be read.
std::optional<PeerCredentials> peer_credentials(int fd);

// The build identity embedded in this executable.
std::string_view build_identity();

// Whether the two executables are the same code: the same file, the same
// content, or both carrying this executable's build identity. Any failure to
// read gives false. What a file's scan found is kept (for a bounded number of
// files) while its device, inode, size, modification and change times stay
// the same, so repeated checks do not read the executables again. Thread-safe.
bool same_code_files(const std::filesystem::path& a, const std::filesystem::path& b);

// How many times an executable was read in full so far (for tests).
size_t code_file_scans();

// Whether the peer of the connected Unix-domain socket `fd` runs the same code
// as this process. Gives false when anything cannot be established.
bool same_code(int fd);

}  // namespace tw::platform
