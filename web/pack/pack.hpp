#pragma once
// The panel packer: turns the WebAssembly build and the static files into
// the files the daemon serves (names by content hash, the start page with
// its integrity attributes, the fonts sheet) and into the C++ source that
// links them into the executable as the sorted asset table.
//
// Everything here is pure (bytes in, bytes out) except `read_file`, so the
// tests drive it with small fixtures. Errors are `std::runtime_error` with
// the path or the reason; the packer's main turns them into exit status 1.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_web {

// One served file: its path under the build root and its bytes.
struct File {
  std::string path;
  std::string content;
  std::optional<uint64_t> modified;  // seconds since the Unix epoch
};

// A font face of the fonts sheet (WOFF2 bytes, embedded as a data URL).
struct Font {
  std::string family;
  std::string weight;  // "400" or a range "100 900"
  std::string woff2;
};

// SHA-256 / SHA-384 of `bytes` (raw digest).
std::string sha256(std::string_view bytes);
std::string sha384(std::string_view bytes);
std::string base64(std::string_view bytes);
// The 16-digit lowercase hexadecimal content hash used in file names.
std::string content_hash(std::string_view bytes);
// "sha384-" and the base64 digest: a Subresource Integrity value.
std::string integrity(std::string_view bytes);

// The names the start page links to.
struct Names {
  std::string fonts, fonts_sri, style, style_sri, js, js_sri, wasm, wasm_sri;
};
// The start page; its one inline script is the one the content security policy hashes.
std::string index_html(const Names& names);
// The inline script's exact bytes.
std::string inline_script(const Names& names);
// The fonts sheet: one @font-face per font.
std::string fonts_css(const std::vector<Font>& fonts);

struct Inputs {
  std::string js;     // the loader module
  std::string wasm;   // the WebAssembly module
  std::string style;  // the panel's style sheet
  std::vector<Font> fonts;
  std::vector<File> statics;  // icons and other files kept under their own names
};
// The served files sorted by path in byte order: the hashed ones, index.html,
// the statics and the empty dot-file.
std::vector<File> pack(const Inputs& inputs);

// A C++ source defining the table: each file's bytes are pulled in with
// `.incbin` from `dir` (where `write_files` put them), never spelled out.
std::string table_source(const std::vector<File>& files, const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& path);
// Writes `files` under `dir`, replacing what was there.
void write_files(const std::vector<File>& files, const std::filesystem::path& dir);

}  // namespace tw_web
