// tw-markdown: the panel's Markdown renderer on standard input.
//   tw-markdown [--any] [--batch]
// Writes the HTML to standard output. --any keeps every link (the
// conformance runner's setting). --batch reads documents separated by NUL
// bytes and writes, per document, "h" (it held raw HTML) or "-", the HTML
// and a NUL byte.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "web/src/markdown/markdown.hpp"

int main(int argc, char** argv) {
  using web::markdown::Links;
  Links links = Links::Safe;
  bool batch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--any") {
      links = Links::Any;
    } else if (a == "--batch") {
      batch = true;
    } else {
      std::cerr << "usage: tw-markdown [--any] [--batch]\n";
      return 2;
    }
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!batch) {
    std::cout << web::markdown::render_html(input, links);
    return 0;
  }
  size_t from = 0;
  while (from < input.size()) {
    size_t end = input.find('\0', from);
    if (end == std::string::npos) end = input.size();
    const auto doc = web::markdown::parse(std::string_view(input).substr(from, end - from), links);
    std::cout << (doc.raw_html ? 'h' : '-') << web::markdown::to_html(doc) << '\0';
    from = end + 1;
  }
  return 0;
}
