// The front end's embedded files, the GET fallback that serves them and the
// content security policy computed from index.html.
#include <sodium.h>

#include <algorithm>
#include <array>

#include "tw-daemon/src/http/http.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::http {

// The table the panel packer generates; only `tarnwell` links it (builds
// with -DTW_WEB=OFF and the test programs see no table).
extern const std::span<const Asset> panel_table __attribute__((weak));

// The weak symbol has a null address when no table is linked, so the address is tested before it
// is read; an empty table then leads asset() to its 404.
Assets Assets::embedded() {
  const std::span<const Asset>* table = &panel_table;
  return Assets(table ? *table : std::span<const Asset>{});
}

const Asset* Assets::get(std::string_view path) const {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  // The search yields the first path not below the key, which may be a different, later one, hence
  // the equality check. It relies on the table's byte order.
  auto it = std::lower_bound(table_.begin(), table_.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < k; });
  if (it == table_.end() || it->path != key) return nullptr;
  return &*it;
}

std::string_view content_type(std::string_view name) {
  // Keep the rows sorted by extension: the lookup below is a binary search and would miss entries
  // out of order.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {"css", "text/css"},
      {"gif", "image/gif"},
      {"html", "text/html"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"mjs", "application/javascript"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml"},
  }};
  // Only the last path segment counts, so the dot in "a.b/c" is not taken for an extension.
  std::string_view file = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = file.rfind('.');
  // A name such as ".css" has its only dot at 0 and counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = file.substr(dot + 1);
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext, [](const auto& p, std::string_view e) { return p.first < e; });
  if (it == kTypes.end() || it->first != ext) return "application/octet-stream";
  return it->second;
}

Response asset(const Assets& assets, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string_view name = path;
  const Asset* found = path.empty() ? nullptr : assets.get(path);
  if (!found) {
    // The name changes along with the file, so an unknown path such as "/settings" is sent as
    // text/html with no-cache, not under the type or year-long caching of the path asked for.
    name = "index.html";
    found = assets.get(name);
  }
  Response res;
  if (!found) {
    res.status = 404;
    res.set("content-type", "text/plain; charset=utf-8");
    res.body = "panel not built";
    return res;
  }
  res.set("content-type", content_type(name));
  res.set("cache-control", name == "index.html" ? "no-cache" : "public, max-age=31536000, immutable");
  res.body = std::string(found->content);
  return res;
}

std::string content_security_policy(const Assets& assets) {
  // script-src is left without its semicolon so that the hashes found below can be appended to it.
  std::string out = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'";
  if (const Asset* index = assets.get("index.html")) {
    const std::string text = tw::lossy_utf8(index->content);
    size_t at = 0;
    while (true) {
      size_t open = text.find("<script", at);
      if (open == std::string::npos) break;
      size_t close = text.find('>', open);
      if (close == std::string::npos) break;
      size_t end = text.find("</script>", close + 1);
      if (end == std::string::npos) break;
      std::string_view tag(text.data() + open, close - open);
      // Scripts with a src need no hash, since 'self' covers those from this origin.
      if (tag.find(" src=") == std::string_view::npos) {
        std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
        // Hashes exactly what lies between the tags, whitespace included. For
        // "<script>a</script>", close is 7 and end is 9, so one byte is hashed and the search
        // resumes at 18.
        crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data() + close + 1), end - close - 1);
        // The size includes the terminating NUL, which lets the buffer be appended as a C string.
        std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> b64{};
        sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
        out += " 'sha256-";
        out += b64.data();
        out += "'";
      }
      at = end + 9;
    }
  }
  // The leading semicolon closes script-src, whether or not any hash was added.
  out += "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  return out;
}

std::string content_security_policy() { return content_security_policy(Assets::embedded()); }

}  // namespace tarnwell::http
