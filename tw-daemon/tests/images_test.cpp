// Image access: which files an agent may be asked for, the size limits, the
// types sent as they are and those converted (by the real ImageMagick), and
// the private temporary folder that is gone afterwards.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "platform/src/image_convert.hpp"
#include "tw-daemon/src/images/images.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace ag = tw_protocol::agent;
namespace tl = tw_protocol::timeline;
namespace im = tarnwell::images;
using tarnwell::store::Store;

const char* kConvert = "/usr/bin/convert";

// Runs a shell command line; its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

uint32_t crc32(const std::string& type, uint64_t zeros, const std::string& data = {}) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  auto feed = [&](unsigned char b) { c = table[(c ^ b) & 0xFF] ^ (c >> 8); };
  for (unsigned char b : type) feed(b);
  for (unsigned char b : data) feed(b);
  for (uint64_t i = 0; i < zeros; ++i) feed(0);
  return c ^ 0xFFFFFFFFu;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A real PNG grown to exactly `size` bytes by an ancillary chunk of zeros
// put before its end chunk (written sparse).
void padded_png(const fs::path& src, const fs::path& dest, uint64_t size) {
  const std::string png = tw::read_file(src);
  ASSERT_GE(size, png.size() + 12);
  const uint64_t pad = size - png.size() - 12;
  const std::string head = png.substr(0, png.size() - 12), end = png.substr(png.size() - 12);
  std::ofstream out(dest, std::ios::binary);
  out << head << be32(static_cast<uint32_t>(pad)) << "zzPd";
  out.seekp(static_cast<std::streamoff>(head.size() + 8 + pad));
  out << be32(crc32("zzPd", pad)) << end;
  out.close();
  ASSERT_EQ(fs::file_size(dest), size);
}

std::string unbase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "(bad base64)";
  out.resize(len);
  return out;
}

class Images : public ::testing::Test {
 protected:
  tw::TempDir dir{"tw-images"};
  fs::path tmp = dir / "tmp";
  Store store = Store::open(":memory:");
  int64_t seq = 0;

  void SetUp() override {
    if (!fs::exists(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ag::AgentSummary a;
    a.id = "a1";
    a.provider = ag::Provider::claude();
    a.title = "a1";
    a.cwd = dir.path().string();
    a.model = "m";
    a.mode = ag::AccessMode::Auto;
    a.status = ag::AgentStatus::Idle;
    a.created_at = a.updated_at = 1000;
    store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
  }
  void TearDown() override {
    // Nothing of any request is left in the temporary folder.
    EXPECT_TRUE(fs::is_empty(tmp));
    ::unsetenv("TMPDIR");
  }

  void item(tl::ItemKind kind, std::optional<std::string> id = std::nullopt) {
    tl::TimelineItem it;
    ++seq;
    it.id = id ? *id : "i" + std::to_string(1000 + seq);
    it.agent_id = "a1";
    it.seq = it.pos = static_cast<uint64_t>(seq);
    it.created_at = it.updated_at = 1000 + seq;
    it.kind = std::move(kind);
    store.upsert_item(it);
  }
  void opened(const std::string& path, std::string how = "read", std::optional<std::string> id = std::nullopt) {
    tl::ToolCall c;
    c.call_id = "c" + std::to_string(seq);
    c.name = how;
    if (how == "read") c.detail = tl::ToolDetail::Read{path};
    else if (how == "write") c.detail = tl::ToolDetail::Write{path, {}};
    else c.detail = tl::ToolDetail::Edit{path, {}};
    item(c, std::move(id));
  }
  // An image made by ImageMagick from a generated picture.
  fs::path make(const std::string& name, const std::string& spec = "-size 64x48 gradient:red-blue") {
    const fs::path p = dir / name;
    const std::string cmd = std::string(kConvert) + " " + spec + " '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }
  ag::ImageAttachment get(const std::string& path) { return im::agent_image(store, "a1", path); }
  std::string error_of(const std::string& path, const im::Converter& convert = im::system_converter()) {
    try {
      im::agent_image(store, "a1", path, convert);
    } catch (const tw::Error& e) {
      return e.chain();
    }
    return "(no error)";
  }
  // The converted image's width, height and format as ImageMagick reads them, one line per frame.
  std::string decoded(const ag::ImageAttachment& a) {
    const fs::path out = dir / "decoded.bin";
    std::ofstream(out, std::ios::binary) << unbase64(a.data_base64);
    return sh("identify -format '%w %h %m\\n' '" + out.string() + "' 2>&1");
  }
};

TEST_F(Images, SmallDisplayableFilesGoAsTheyAre) {
  struct Case {
    std::string name;
    std::string media_type;
  };
  const std::vector<Case> cases = {
      {"a.png", "image/png"}, {"b.jpg", "image/jpeg"}, {"c.jpeg", "image/jpeg"}, {"d.gif", "image/gif"},
      {"E.PNG", "image/png"},
  };
  for (const auto& c : cases) {
    const fs::path p = make(c.name);
    opened(p.string());
    const auto a = get(p.string());
    EXPECT_EQ(a.media_type, c.media_type) << c.name;
    EXPECT_EQ(a.data_base64, tw_protocol::push::crypto::encode_b64(tw::read_file(p))) << c.name;
  }
  // The type follows the name: a PNG named .jpg goes unchanged as JPEG.
  const fs::path png = make("x.png");
  fs::rename(png, dir / "x.jpg");
  opened((dir / "x.jpg").string(), "write");
  const auto a = get((dir / "x.jpg").string());
  EXPECT_EQ(a.media_type, "image/jpeg");
  EXPECT_EQ(unbase64(a.data_base64).substr(1, 3), "PNG");
}

TEST_F(Images, OtherTypesAreConverted) {
  const std::vector<std::string> names = {"a.tif", "b.tiff", "c.bmp", "d.webp", "e.heic", "f.HEIF"};
  for (const auto& name : names) {
    const fs::path p = make(name == "f.HEIF" ? "f.heic" : name);
    if (name == "f.HEIF") fs::rename(p, dir / name);
    opened((dir / name).string(), "edit");
    const auto a = get((dir / name).string());
    EXPECT_EQ(a.media_type, "image/jpeg") << name;
    EXPECT_EQ(decoded(a), "64 48 JPEG\n") << name;
  }
  // A multi-page TIFF gives one JPEG, of its first page.
  const fs::path multi = make("pages.tif", "-size 64x48 gradient: -size 32x16 gradient:red-blue");
  opened(multi.string());
  EXPECT_EQ(decoded(get(multi.string())), "64 48 JPEG\n");
}

TEST_F(Images, SizeLimits) {
  const fs::path big = make("src.png", "-size 3000x1200 gradient:red-blue");
  // 3 MiB exactly goes as it is; one byte more is converted, its longer side cut to 2400.
  padded_png(big, dir / "three.png", im::kDirectLimit);
  padded_png(big, dir / "three1.png", im::kDirectLimit + 1);
  opened((dir / "three.png").string());
  opened((dir / "three1.png").string());
  const auto direct = get((dir / "three.png").string());
  EXPECT_EQ(direct.media_type, "image/png");
  EXPECT_EQ(unbase64(direct.data_base64).size(), im::kDirectLimit);
  const auto converted = get((dir / "three1.png").string());
  EXPECT_EQ(converted.media_type, "image/jpeg");
  EXPECT_EQ(decoded(converted), "2400 960 JPEG\n");
  // 64 MiB exactly is accepted and converted; one byte more is refused.
  const fs::path small = make("small.png");
  padded_png(small, dir / "huge.png", im::kMaxImageBytes);
  opened((dir / "huge.png").string());
  EXPECT_EQ(decoded(get((dir / "huge.png").string())), "64 48 JPEG\n");
  {
    std::ofstream(dir / "huge1.png").close();
    fs::resize_file(dir / "huge1.png", im::kMaxImageBytes + 1);
  }
  opened((dir / "huge1.png").string());
  EXPECT_EQ(error_of((dir / "huge1.png").string()), "the image is larger than 64 MB");
}

TEST_F(Images, Refusals) {
  const fs::path p = make("shot.png");
  item(tl::KindUserMessage{"look at " + p.string(), 0, std::nullopt});
  tl::ToolCall shell;
  shell.call_id = "s";
  shell.name = "Bash";
  shell.detail = tl::ToolDetail::Shell{"ls " + (dir / "seen.png").string(), {}, {}, {}, {}};
  item(shell);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not an image file"},
      {"/", "not an image file"},
      {"/w/..", "not an image file"},
      {"/w/.png", "not an image file"},
      {"/w/archive.png.zip", "not an image file"},
      {"/w/notes.txt", "not an image file"},
      {"/w/shot", "not an image file"},
      {"/w/shot.", "not an image file"},
      {p.string(), "the agent did not open this file"},                      // only mentioned
      {(dir / "seen.png").string(), "the agent did not open this file"},     // only listed by a command
      {(dir / "." / "shot.png").string(), "the agent did not open this file"},  // not normalised
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.path), c.error) << c.path;
  // An unknown agent has an empty timeline.
  opened(p.string());
  EXPECT_THROW(im::agent_image(store, "nobody", p.string()), tw::Error);
}

TEST_F(Images, FileGoneAndConverterFailures) {
  const fs::path p = make("gone.png");
  opened(p.string());
  fs::remove(p);
  EXPECT_EQ(error_of(p.string()).rfind("the file is gone: No such file or directory", 0), 0u) << error_of(p.string());

  std::ofstream(dir / "broken.bmp") << "not a bitmap";
  opened((dir / "broken.bmp").string());
  EXPECT_EQ(error_of((dir / "broken.bmp").string()), "the image could not be converted");

  const fs::path bmp = make("fine.bmp");
  opened(bmp.string());
  tw::platform::ImageTools missing;
  missing.convert = (dir / "no-such-convert").string();
  missing.sips = missing.convert;
  auto absent = [&](const std::string& in, const std::string& out) {
    return tw::platform::convert_to_jpeg(in, out, missing);
  };
  EXPECT_EQ(error_of(bmp.string(), absent).rfind("cannot run sips: ", 0), 0u) << error_of(bmp.string(), absent);
}

TEST_F(Images, OnlyTheFiftyItemsTheStoreReturns) {
  const fs::path p = make("many.png");
  // Messages whose whole text is the path match the search as well.
  for (int i = 0; i < 50; ++i) item(tl::KindUserMessage{p.string(), 0, std::nullopt});
  // Written last, and last by id too: whatever order the store reads in, it is the 51st.
  opened(p.string(), "read", "zz-read");
  EXPECT_EQ(error_of(p.string()), "the agent did not open this file");
}

TEST_F(Images, RelativePathsAndEscapes) {
  // A relative path is the agent's working folder's file, even one that starts with "-".
  make("-dash.bmp");
  opened("-dash.bmp");
  EXPECT_EQ(decoded(get("-dash.bmp")), "64 48 JPEG\n");
  fs::create_directories(dir / "pics");
  make("pics/rel.png");
  opened("pics/rel.png");
  EXPECT_EQ(get("pics/rel.png").media_type, "image/png");
  // A name with a quote and a backslash is found as the stored JSON writes it.
  const fs::path odd = make("we\"ird\\name.png");
  opened(odd.string());
  EXPECT_EQ(get(odd.string()).media_type, "image/png");
}

}  // namespace

}  // namespace TW_UNIT_ID
