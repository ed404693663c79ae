// The panel packer's pure steps (see pack.hpp).
#include "web/pack/pack.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw_web {
namespace {

// Turns build output into named files and into the source that links them. The digests feed both
// the file names and the integrity values: pack hashes the assets first and builds the start page
// from the results, so a changed asset also changes the page. table_source only refers to files by
// path, so write_files must have put the same list in the same directory before the generated
// source is compiled.
std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the digits.
  // Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// `name` with the hash before its extension: "web" + ".js" -> "web-0123456789abcdef.js".
std::string hashed(std::string_view stem, std::string_view suffix, std::string_view content) {
  return std::string(stem) + "-" + content_hash(content) + std::string(suffix);
}

}  // namespace

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }
std::string sha384(std::string_view bytes) { return digest(EVP_sha384(), bytes); }

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not in the count it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Sixteen digits are the first 8 bytes of the digest.
std::string content_hash(std::string_view bytes) { return hex(sha256(bytes)).substr(0, 16); }
std::string integrity(std::string_view bytes) { return "sha384-" + base64(sha384(bytes)); }

// Even a whitespace change here alters the script's hash, so a policy must be computed from this
// function's result for the same names.
std::string inline_script(const Names& n) {
  return "import init, * as bindings from '/" + n.js + "';\n"
         "const wasm = await init('/" + n.wasm + "');\n"
         "window.tarnwell = bindings;\n"
         "dispatchEvent(new CustomEvent('tarnwell-started', {detail: {wasm}}));\n";
}

std::string index_html(const Names& n) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"tr\">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n";
  out += "<meta name=\"theme-color\" content=\"#0A0B0B\">\n";
  out += "<meta name=\"color-scheme\" content=\"dark\">\n";
  out += "<title>Tarnwell</title>\n";
  out += "<link rel=\"icon\" type=\"image/png\" href=\"/assets/favicon.png\">\n";
  out += "<link rel=\"apple-touch-icon\" href=\"/assets/app-icon.png\">\n";
  out += "<link rel=\"stylesheet\" href=\"/" + n.fonts + "\" integrity=\"" + n.fonts_sri + "\">\n";
  out += "<link rel=\"stylesheet\" href=\"/" + n.style + "\" integrity=\"" + n.style_sri + "\">\n";
  out += "<script type=\"module\">" + inline_script(n) + "</script>\n";
  out += "<link rel=\"modulepreload\" href=\"/" + n.js + "\" crossorigin=\"anonymous\" integrity=\"" + n.js_sri + "\">\n";
  // The crossorigin attribute gives the preload the same request mode as the later fetch of the
  // module; without it the browser would not reuse the answer and would load the file twice.
  out += "<link rel=\"preload\" href=\"/" + n.wasm + "\" as=\"fetch\" type=\"application/wasm\" crossorigin=\"anonymous\" integrity=\"" +
         n.wasm_sri + "\">\n";
  out += "</head>\n<body></body>\n</html>\n";
  return out;
}

std::string fonts_css(const std::vector<Font>& fonts) {
  std::string out = "/* Geist and Geist Mono: SIL Open Font License 1.1 (web/fonts/LICENSE-Geist.txt). */\n";
  for (const Font& f : fonts) {
    // The font bytes are part of the sheet, so replacing a font changes the sheet's hash and its
    // name.
    out += "@font-face{font-family:\"" + f.family + "\";font-style:normal;font-weight:" + f.weight +
           ";font-display:swap;src:url(data:font/woff2;base64," + base64(f.woff2) + ") format(\"woff2\")}\n";
  }
  return out;
}

std::vector<File> pack(const Inputs& in) {
  if (in.js.empty()) throw std::runtime_error("the loader module is empty");
  // A module starts with 4 magic and 4 version bytes, so fewer than 8 cannot be one. The explicit
  // length 4 keeps the leading NUL, at which a plain C string would end.
  if (in.wasm.size() < 8 || in.wasm.compare(0, 4, std::string("\0asm", 4)) != 0)
    throw std::runtime_error("the WebAssembly module is not a WebAssembly binary");
  const std::string fonts = fonts_css(in.fonts);
  Names n;
  n.fonts = hashed("fonts", ".css", fonts);
  n.fonts_sri = integrity(fonts);
  n.style = hashed("style", ".css", in.style);
  n.style_sri = integrity(in.style);
  n.js = hashed("web", ".js", in.js);
  n.js_sri = integrity(in.js);
  // The hash goes between stem and suffix, giving a name of the form web-0123456789abcdef_bg.wasm.
  n.wasm = hashed("web", "_bg.wasm", in.wasm);
  n.wasm_sri = integrity(in.wasm);
  // index.html keeps a fixed name, as it is what leads to the hashed ones. It can be built only
  // now that all the names and integrity values are set.
  std::vector<File> files = {
      {n.fonts, fonts, {}}, {n.style, in.style, {}}, {n.js, in.js, {}}, {n.wasm, in.wasm, {}},
      {"index.html", index_html(n), {}}, {"assets/.keep", "", {}},
  };
  for (const File& f : in.statics) {
    // The path is later joined to the output directory, where a leading slash would replace that
    // directory and ".." could climb out of it. The test is for the substring, so "a..b" is
    // refused too.
    if (f.path.empty() || f.path.front() == '/' || f.path.find('\\') != std::string::npos || f.path.find("..") != std::string::npos)
      throw std::runtime_error("bad static path: " + f.path);
    files.push_back(f);
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  // After sorting, equal paths are neighbours, so one pass finds every duplicate, such as a static
  // file named index.html.
  for (size_t i = 1; i < files.size(); ++i)
    if (files[i].path == files[i - 1].path) throw std::runtime_error("two files named " + files[i].path);
  return files;
}

// The index i ties together a file's assembler label, its extern declaration and its table row, so
// all three loops must walk the same list in the same order.
std::string table_source(const std::vector<File>& files, const std::filesystem::path& dir) {
  std::ostringstream out;
  out << "// Generated by the panel packer: the front end's files, linked into the daemon.\n"
         "#include \"tw-daemon/src/http/http.hpp\"\n\n"
         "asm(\".section .rodata\\n\"\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = (dir / files[i].path).string();
    // The path sits in an assembler string inside a C++ string, and any of these characters would
    // end or alter one of them.
    if (path.find_first_of("\"\\\n") != std::string::npos) throw std::runtime_error("unusable build path: " + path);
    // The zero byte after the contents is not counted in the table's size, and it gives even an
    // empty file a byte of its own.
    out << "    \".balign 16\\n.globl tw_panel_file_" << i << "\\ntw_panel_file_" << i << ":\\n.incbin \\\"" << path
        << "\\\"\\n.byte 0\\n\"\n";
  }
  // Returns the assembler to the section it was in before, so code that follows does not land in
  // .rodata.
  out << "    \".previous\\n\");\n\n";
  for (size_t i = 0; i < files.size(); ++i) out << "extern \"C\" const char tw_panel_file_" << i << "[];\n";
  out << "\nnamespace {\nconstexpr tarnwell::http::Asset kTable[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const std::string digits = hex(sha256(f.content));
    std::string digest_lit;
    // A \x escape takes as many hex digits as follow it. Here each pair is followed by a backslash
    // or the closing quote, so it stops at two. The row gives the length 32 explicitly because a
    // digest may contain zero bytes.
    for (size_t d = 0; d < digits.size(); d += 2) digest_lit += "\\x" + digits.substr(d, 2);
    out << "    {\"" << f.path << "\", std::nullopt, "
        << (f.modified ? "uint64_t{" + std::to_string(*f.modified) + "}" : std::string("std::nullopt")) << ", {\"" << digest_lit
        << "\", 32}, {tw_panel_file_" << i << ", " << f.content.size() << "}},\n";
  }
  // A const at namespace scope has internal linkage by default; the extern declaration first makes
  // the table visible to other sources.
  out << "};\n}  // namespace\n\nnamespace tarnwell::http {\nextern const std::span<const Asset> panel_table;\n"
         "const std::span<const Asset> panel_table(kTable);\n}  // namespace tarnwell::http\n";
  return out.str();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // For an empty file this sets the fail bit on s, which is not checked, so the result is an empty
  // string and not an error.
  s << in.rdbuf();
  return s.str();
}

void write_files(const std::vector<File>& files, const std::filesystem::path& dir) {
  // Clears hashed names left from earlier builds. Everything under dir goes, so it must hold
  // nothing but packer output.
  std::filesystem::remove_all(dir);
  for (const File& f : files) {
    auto path = dir / f.path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace tw_web
