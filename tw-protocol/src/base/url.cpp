/*
 * Parses absolute URLs with Boost, after turning away one short form by its length.
 */
#include "tw-protocol/src/base/url.hpp"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace tw {
namespace {

bool url_path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

}  // namespace

boost::system::result<boost::urls::url_view> parse_absolute_url(std::string_view text) {
  const std::size_t colon = text.find(':');
  // For "https:|" the colon is at 5 and the size is 7, so it is refused; "x:a" goes on to Boost.
  if (colon != std::string_view::npos && text.size() == colon + 2 && !url_path_char(text[colon + 1]))
    return boost::system::error_code(boost::urls::grammar::error::leftover);
  return boost::urls::parse_absolute_uri(text);
}

}  // namespace tw
