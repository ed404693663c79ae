// The panel packer against a small fixture: hashed names, the start page in
// its fixed order, the integrity values (checked with openssl), the sorted
// table and the refusals of bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "web/pack/pack.hpp"

namespace {

// Hands back what the command writes to standard output. A pipe that cannot be opened gives an
// empty string, and the exit status is dropped, so a failing command shows only through its output
// in the caller's comparison.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Good input for every test here; the other tests change single fields of a fresh copy.
tw_web::Inputs fixture() {
  tw_web::Inputs in;
  in.js = "export default async function init(path) {}\n";
  // The length is given because the header starts with a NUL byte: without it the string would be
  // built from a C string and come out empty.
  in.wasm = std::string("\0asm\1\0\0\0", 8);
  in.style = "body{color:#EEF0EF}\n";
  in.fonts = {{"Geist", "100 900", "wOF2-fake"}};
  // The favicon is listed before the icon, so sorted output cannot come from keeping the input
  // order. Only the favicon has a time, so both forms of that optional field go through the
  // packer.
  in.statics = {{"assets/favicon.png", "png-bytes", 1700000000}, {"assets/app-icon.png", "icon", {}}};
  return in;
}

}  // namespace

TEST(PanelPack, NamesByContentHashAndSortedTable) {
  const auto files = tw_web::pack(fixture());
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // Two statics, four hashed files, index.html and assets/.keep make eight. The check is an ASSERT
  // because paths[0] is read below.
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // The dot sorts before any letter, which puts .keep ahead of assets/app-icon.png.
  EXPECT_EQ(paths[0], "assets/.keep");
  EXPECT_EQ(files[0].content, "");
  // The hashed names are the two style sheets, the loader module and the wasm file, each with 16
  // lowercase hex digits. regex_match must cover the whole path, so a longer hash does not pass.
  const std::regex hashed("(fonts|style)-[0-9a-f]{16}\\.css|web-[0-9a-f]{16}(\\.js|_bg\\.wasm)");
  int n = 0;
  for (const auto& p : paths) n += std::regex_match(p, hashed);
  EXPECT_EQ(n, 4);
  // The hash is the start of the content's SHA-256 (checked against sha256sum).
  const std::string js_name = "web-" + tw_web::content_hash(fixture().js) + ".js";
  EXPECT_NE(std::find(paths.begin(), paths.end(), js_name), paths.end());
  // printf adds the line end that the fixture's js also has, and cut ends its 16 characters with
  // another, hence the "\n" on the expected side.
  EXPECT_EQ(run("printf '%s\\n' 'export default async function init(path) {}' | sha256sum | cut -c1-16"),
            tw_web::content_hash(fixture().js) + "\n");
  // A change of content changes the name.
  auto other = fixture();
  // One added space is enough: the style sheet gets another hash, the start page links it by that
  // name, and so the two index.html contents must differ.
  other.style += " ";
  const auto files2 = tw_web::pack(other);
  EXPECT_NE(files[std::find(paths.begin(), paths.end(), "index.html") - paths.begin()].content,
            std::find_if(files2.begin(), files2.end(), [](auto& f) { return f.path == "index.html"; })->content);
}

TEST(PanelPack, StartPageOrderAndIntegrity) {
  const auto in = fixture();
  const auto files = tw_web::pack(in);
  const std::string index = std::find_if(files.begin(), files.end(), [](auto& f) { return f.path == "index.html"; })->content;
  const char* order[] = {"<html lang=\"tr\">", "<meta charset=\"utf-8\">",
                         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">",
                         "<meta name=\"theme-color\" content=\"#0A0B0B\">", "<meta name=\"color-scheme\" content=\"dark\">",
                         "<title>Tarnwell</title>", "<link rel=\"icon\" type=\"image/png\" href=\"/assets/favicon.png\">",
                         "<link rel=\"apple-touch-icon\" href=\"/assets/app-icon.png\">", "href=\"/fonts-", "href=\"/style-",
                         "<script type=\"module\">import init, * as bindings from '/web-", "await init('/web-",
                         "<link rel=\"modulepreload\" href=\"/web-", "<link rel=\"preload\" href=\"/web-", "<body></body>"};
  // Each search starts where the previous piece was found, so a piece that is present but stands
  // too early fails like a missing one.
  size_t at = 0;
  for (const char* piece : order) {
    size_t found = index.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << index;
    at = found;
  }
  // The search runs from the first closing tag on, so it finds a second script element anywhere
  // after it.
  EXPECT_EQ(index.find("<script", index.find("</script>")), std::string::npos) << "one script only";
  // The integrity value of the style sheet, recomputed by openssl.
  const std::string sri = run("printf '%s\\n' 'body{color:#EEF0EF}' | openssl dgst -sha384 -binary | openssl base64 -A");
  EXPECT_NE(index.find("integrity=\"sha384-" + sri + "\""), std::string::npos) << index;
  // Both preloads are anonymous-CORS with integrity; the wasm as a fetch.
  EXPECT_NE(index.find("as=\"fetch\" type=\"application/wasm\" crossorigin=\"anonymous\" integrity=\"sha384-"), std::string::npos);
  // integrity() already includes the algorithm prefix, so nothing is added between the quotes.
  EXPECT_NE(index.find("\" crossorigin=\"anonymous\" integrity=\"" + tw_web::integrity(in.js) + "\""), std::string::npos);
}

TEST(PanelPack, FontsSheetEmbedsFacesAsDataUrls) {
  const std::string css = tw_web::fonts_css({{"Geist Mono", "100 900", "abc"}});
  EXPECT_NE(css.find("font-family:\"Geist Mono\""), std::string::npos);
  // The three bytes "abc" become the four base64 characters YWJj, with no padding.
  EXPECT_NE(css.find("url(data:font/woff2;base64,YWJj)"), std::string::npos);
  EXPECT_NE(css.find("SIL Open Font License"), std::string::npos);
}

TEST(PanelPack, RefusesBadInput) {
  // One spoiled input, with the words that the exception's message must contain.
  struct Case {
    const char* what;
    tw_web::Inputs in;
  };
  std::vector<Case> cases;
  auto c = fixture();
  c.js.clear();
  cases.push_back({"the loader module is empty", c});
  // Starting again from the fixture keeps the earlier fault out of this case, so each refusal has
  // a single cause.
  c = fixture();
  c.wasm = "<html>not wasm</html>";
  cases.push_back({"not a WebAssembly binary", c});
  c = fixture();
  c.statics.push_back({"../etc/passwd", "x", {}});
  cases.push_back({"bad static path: ../etc/passwd", c});
  c = fixture();
  c.statics.push_back({"/abs", "x", {}});
  cases.push_back({"bad static path: /abs", c});
  c = fixture();
  // The fixture already has this path; the content differs, so it is the name alone that clashes.
  c.statics.push_back({"assets/favicon.png", "again", {}});
  cases.push_back({"two files named assets/favicon.png", c});
  for (const Case& k : cases) {
    try {
      tw_web::pack(k.in);
      // ADD_FAILURE does not leave the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << k.what;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(k.what), std::string::npos) << e.what();
    }
  }
}

TEST(PanelPack, TableSourceLinksFilesByIncbin) {
  const auto files = tw_web::pack(fixture());
  const std::string src = tw_web::table_source(files, "/tmp/dist");
  // The directive stands inside a string literal of the generated source, so its quotes appear
  // there with backslashes.
  EXPECT_NE(src.find(".incbin \\\"/tmp/dist/index.html\\\""), std::string::npos);
  EXPECT_NE(src.find("{\"assets/favicon.png\", std::nullopt, uint64_t{1700000000}"), std::string::npos);
  EXPECT_EQ(src.find("0x"), std::string::npos) << "no byte arrays";
  // The empty dot-file's digest is the SHA-256 of nothing.
  EXPECT_NE(src.find("{\"assets/.keep\", std::nullopt, std::nullopt, {\"\\xe3\\xb0\\xc4\\x42\\x98\\xfc"), std::string::npos) << src;
  // A quote in the directory would end the quoted path early, so table_source throws.
  EXPECT_THROW(tw_web::table_source(files, "/tmp/we\"ird"), std::runtime_error);
}
