// tw-web-pack: packs the panel for embedding (see pack.hpp).
//   tw-web-pack OUT_DIR TABLE_CPP --js FILE --wasm FILE --style FILE
//               [--static ROOT RELATIVE]... [--font FAMILY WEIGHT FILE]...
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <fstream>

#include "web/pack/pack.hpp"

// Loads the inputs named by the options into memory, packs them, writes the served files and then
// generates the C++ table that pulls those files in from the output directory. A repeated --js,
// --wasm or --style replaces the earlier bytes, while --static and --font add up. Packing comes
// before writing, so input that pack refuses leaves the old output directory in place.
int main(int argc, char** argv) {
  try {
    if (argc < 3) throw std::runtime_error("usage: tw-web-pack OUT_DIR TABLE_CPP --js FILE --wasm FILE --style FILE ...");
    const std::filesystem::path out_dir = argv[1], table = argv[2];
    tw_web::Inputs in;
    // argv[i + n] must exist: with argc 5, need(4, 1) throws because 4 + 1 >= 5.
    auto need = [&](int i, int n) {
      if (i + n >= argc) throw std::runtime_error(std::string("missing value after ") + argv[i]);
    };
    for (int i = 3; i < argc; ++i) {
      std::string opt = argv[i];
      if (opt == "--js" || opt == "--wasm" || opt == "--style") {
        need(i, 1);
        std::string bytes = tw_web::read_file(argv[++i]);
        (opt == "--js" ? in.js : opt == "--wasm" ? in.wasm : in.style) = std::move(bytes);
      } else if (opt == "--static") {
        need(i, 2);
        std::filesystem::path root = argv[++i];
        std::string rel = argv[++i];
        struct stat st {};
        tw_web::File f{rel, tw_web::read_file(root / rel), {}};
        // If stat fails the file is still packed, just without a modification time.
        if (::stat((root / rel).c_str(), &st) == 0) f.modified = static_cast<uint64_t>(st.st_mtime);
        in.statics.push_back(std::move(f));
      } else if (opt == "--font") {
        need(i, 3);
        tw_web::Font f{argv[i + 1], argv[i + 2], tw_web::read_file(argv[i + 3])};
        i += 3;
        in.fonts.push_back(std::move(f));
      } else {
        throw std::runtime_error("unknown option " + opt);
      }
    }
    auto files = tw_web::pack(in);
    tw_web::write_files(files, out_dir);
    // The path is made absolute because the table may be assembled from another working directory.
    std::string source = tw_web::table_source(files, std::filesystem::absolute(out_dir));
    // Rewrite the table only when it changed, so an unchanged panel relinks nothing.
    std::string old;
    try {
      old = tw_web::read_file(table);
    } catch (const std::exception&) {
    }
    if (old != source) {
      // The temporary file sits beside the table, so the rename stays in one directory and a
      // failed write leaves the old table whole. Closing before the check lets a flush error show.
      const auto tmp = std::filesystem::path(table.string() + ".tmp");
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << source;
      out.close();
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
      std::filesystem::rename(tmp, table);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tw-web-pack: %s\n", e.what());
    return 1;
  }
}
