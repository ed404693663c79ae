#pragma once
// Reading URL text that comes from outside: an invitation's relay, the push
// gateway's address, relay URLs of the configuration. Every such parse goes
// through `parse_absolute_url`, never straight to Boost.URL.
//
// Boost.URL 1.81 miscounts the path of a text made of a scheme, ":" and one
// character that can start no path ("a: ", "https:|", "x:?"): it keeps an
// empty path counted as one segment, which a build with assertions stops
// the process on, and which later path walks of a build without them would
// read past. Such texts are refused before Boost sees them.
#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>

namespace tw {

// `boost::urls::parse_absolute_uri(text)`, except that a scheme followed by
// ":" and exactly one character other than "/" and the path characters
// (letters, digits, "-._~!$&'()*+,;=:@") fails with Boost's "leftover"
// error. No address this system dials has that form; "x:?", which the URL
// grammar reads as an empty query, is refused with the rest. Pure; the
// view refers to `text`.
boost::system::result<boost::urls::url_view> parse_absolute_url(std::string_view text);

}  // namespace tw
