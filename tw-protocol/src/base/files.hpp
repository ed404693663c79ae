#pragma once
// Owner-only files: folders 0700, files 0600, atomic replacement.
#include <filesystem>
#include <string>
#include <string_view>

namespace tw {

namespace fs = std::filesystem;

// Creates `dir` and its missing parents; sets 0700 on `dir` itself.
void ensure_private_dir(const fs::path& dir);
// Writes `data` to a fresh temporary file beside `path` (mode `mode`, created
// exclusively, never through a link), flushes it to disk, renames it over
// `path` and flushes the folder. Leaves nothing behind on failure. The
// temporary file is named `tmp_name` when given (in `path`'s folder; it must
// be unique, e.g. hold a random UUID), else ".{file name}.{uuid}.tmp".
void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode = 0600,
                       std::string_view tmp_name = {});
// Reads a whole file; throws tw::Error "cannot read {path}" with the system cause.
std::string read_file(const fs::path& path);
// Sets mode 0600; a missing file is no error.
void owner_only_if_exists(const fs::path& path);
// Mode bits (permission part) of a path, without following a final link.
unsigned file_mode(const fs::path& path);

// A temporary folder removed with everything in it on destruction (tests and scratch work).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tw");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

}  // namespace tw
