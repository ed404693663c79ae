#pragma once
// The macOS tool stand-ins of tests/standins for the self-update tests, and
// app bundles and disk images made for them. A bundle is "signed" by the
// file Contents/_CodeSignature/signer naming its team and identifier; a disk
// image is a tar archive of app bundles. Every stand-in records its calls in
// $TW_STANDIN_LOG and fails when its name is in $TW_STANDIN_FAIL.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/src/mac_tools.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw_test_paths.hpp"

namespace tarnwell::testing {

inline std::filesystem::path standins_dir() { return std::filesystem::path(TW_SOURCE_DIR) / "tests/standins"; }

inline tw::platform::MacTools standin_tools() {
  const auto d = standins_dir();
  tw::platform::MacTools t;
  t.launchctl = (d / "launchctl").string();
  t.launchctl_abs = (d / "launchctl").string();
  t.codesign_abs = (d / "codesign").string();
  t.plutil = (d / "plutil").string();
  t.ditto = (d / "ditto").string();
  t.xattr = (d / "xattr").string();
  t.hdiutil = (d / "hdiutil").string();
  t.spctl = (d / "spctl").string();
  return t;
}

// An app bundle at `app` signed by `team`, with `exe_text` as its executable
// (a copy of `exe_from` when given) and `version` in Contents/version.
struct BundleSpec {
  std::string team = "TEAM1";
  std::string id = "ai.kelvane.tarnwell.mac";
  std::string version = "1.0.0";
  std::string exe_text = "#!/bin/sh\n";
  std::filesystem::path exe_from;
  bool signed_ = true;
};

inline void make_bundle(const std::filesystem::path& app, const BundleSpec& spec = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/_CodeSignature");
  if (!spec.exe_from.empty())
    fs::copy_file(spec.exe_from, app / "Contents/MacOS/tarnwell", fs::copy_options::overwrite_existing);
  else
    tw::write_file_atomic(app / "Contents/MacOS/tarnwell", spec.exe_text, 0755);
  tw::write_file_atomic(app / "Contents/version", spec.version);
  tw::write_file_atomic(app / "Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleIdentifier</key><string>" + spec.id + "</string></dict></plist>\n");
  if (spec.signed_)
    tw::write_file_atomic(app / "Contents/_CodeSignature/signer",
                          "Identifier=" + spec.id + "\nTeamIdentifier=" + spec.team + "\n");
}

// A disk image at `image` holding the bundles laid out in `content` (a folder).
inline void make_image(const std::filesystem::path& content, const std::filesystem::path& image) {
  // The entries by name (not "."), so unpacking leaves the mount point's own mode alone.
  std::string cmd = "tar -cf '" + image.string() + "' -C '" + content.string() + "'";
  for (const auto& e : std::filesystem::directory_iterator(content)) cmd += " '" + e.path().filename().string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed: " + cmd);
}

// The calls the stand-ins recorded in `log`: one vector (name, arguments...) each.
inline std::vector<std::vector<std::string>> standin_calls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> call;
    std::stringstream s(line);
    std::string part;
    while (std::getline(s, part, '\t')) call.push_back(part);
    out.push_back(std::move(call));
  }
  return out;
}

}  // namespace tarnwell::testing
