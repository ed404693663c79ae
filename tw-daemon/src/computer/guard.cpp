// The sensitive-screen guard. Addresses follow the WHATWG URL rules for the
// parts that decide: scheme, the special-scheme authority (any slashes or
// backslashes, credentials, port), percent-decoding and IDNA mapping of the
// host, the IPv4 number forms and bracketed IPv6 (through Boost.URL).
#include "tw-daemon/src/computer/guard.hpp"

#include <unicode/uidna.h>

#include <array>
#include <optional>
#include <vector>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv6_address.hpp>

#include "tw-daemon/src/computer/records.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::computer::guard {

namespace {

// Decides from normalised names and parsed addresses what the computer tools must keep away from.
// Names are compared with fixed lower-case lists, as whole identifiers for refused applications
// and as word fragments for browsers. An address goes through Guard::address, which cuts out
// scheme, authority and port and hands the host to local_host; that reads bracketed IPv6, or
// percent-decodes, maps to ASCII and then chooses between the IPv4 parser and the name localhost.
// An address that fails to parse counts as no match. Nothing is kept between calls except the IDNA
// handle.
constexpr std::array<std::string_view, 79> kRefused = {
    // the program itself
    "tarnwell", "ai.kelvane.tarnwell.mac",
    // keychain
    "keychain access", "keychainaccess", "com.apple.keychainaccess",
    // passwords
    "passwords", "apple passwords", "icloud passwords", "com.apple.passwords",
    // 1Password
    "1password", "1password 7", "com.1password.1password", "com.agilebits.onepassword7",
    // Bitwarden
    "bitwarden", "com.bitwarden.desktop",
    // LastPass
    "lastpass", "com.lastpass.lastpass",
    // Dashlane
    "dashlane", "com.dashlane.dashlane", "com.dashlane.dashlanephonefinal",
    // KeePassXC
    "keepassxc", "org.keepassxc.keepassxc",
    // authentication prompts
    "securityagent", "com.apple.securityagent", "com.apple.localauthentication.uiagent", "coreautha",
    "credentialuibroker", "windows security",
    // GNOME keyring
    "seahorse", "org.gnome.seahorse.application",
    // system settings
    "system settings", "systemsettings", "system preferences", "com.apple.systempreferences",
    // terminals
    "terminal", "com.apple.terminal", "iterm", "iterm2", "com.googlecode.iterm2", "ghostty",
    "com.mitchellh.ghostty", "wezterm", "wezterm-gui", "com.github.wez.wezterm", "warp", "dev.warp.warp",
    "dev.warp.warp-stable", "alacritty", "org.alacritty", "io.alacritty", "kitty", "net.kovidgoyal.kitty",
    "windowsterminal", "windows terminal", "gnome-terminal", "org.gnome.terminal", "konsole",
    "org.kde.konsole",
    // terminals, settings and authentication agents of Linux desktops
    "xterm", "uxterm", "xfce4-terminal", "tilix", "terminator", "mate-terminal", "lxterminal", "foot",
    "urxvt", "kgx", "org.gnome.console", "gnome-control-center", "org.gnome.settings",
    "xfce4-settings-manager", "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1",
    "kwalletmanager5", "gcr-prompter"};

constexpr std::array<std::string_view, 14> kBrowserWords = {
    "browser", "chrome", "chromium", "safari", "firefox", "brave", "vivaldi",
    "edgemac", "msedge", "opera", "duckduckgo", "thebrowser", "orion", "epiphany"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right: %6c gives l, while %256c gives %6c and is not decoded again. An
// incomplete or non-hex escape is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// WHATWG domain to ASCII (UTS #46, non-transitional, CheckHyphens off);
// nothing on failure.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii && domain.find("xn--") == std::string::npos) return lower(domain);
  if (!tw::is_utf8(domain)) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  // Opened on the first call and shared from then on, never closed. Later calls leave err
  // untouched here, so the pointer, not err, tells whether opening worked.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &err);
  if (!idna) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Punycode can be longer than its input. Should even this size not hold the result, ICU reports
  // an overflow in err and the host counts as unparsable.
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                               UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports faults in the name through info.errors, apart from err. Length, empty-label and
  // hyphen faults are let through; any other bit, such as a disallowed character, rejects the
  // host.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The WHATWG IPv4 number parser; nothing on failure.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the base: 0x7f and 0177 both give 127. 0x alone leaves no digits and gives 0,
  // a lone 0 stays decimal, and 08 fails because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // beyond any valid part; keeps the value bounded
  }
  return v;
}

// Yields at least one part, so callers may use back() without a check: an empty text gives one
// empty part, and "a." gives "a" and an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    std::size_t dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough even where ipv4_number would fail: 09 is bad octal, yet it must send
  // the host to the IPv4 parser, which refuses it, and not let it pass as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The WHATWG IPv4 parser; nothing on failure.
std::optional<uint32_t> ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. In 127.1 there are two numbers, so
  // the last must be below 2^24, and the sum is 127 * 2^24 + 1, the same as 127.0.0.1. A single
  // number may use all 32 bits.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

bool loopback_v4(uint32_t a) { return (a >> 24) == 127 || a == 0; }

// Whether a parsed special-scheme host is this machine: "localhost" (trailing
// dots removed), or a loopback or unspecified IPv4, IPv6 or IPv4-mapped address.
// A host that does not parse is not.
bool local_host(std::string_view raw) {
  if (raw.empty()) return false;
  if (raw.front() == '[') {
    if (raw.size() < 2 || raw.back() != ']') return false;
    auto r = boost::urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!r) return false;
    const auto& a = *r;
    if (a.is_loopback() || a.is_unspecified()) return true;
    if (a.is_v4_mapped()) {
      auto b = a.to_bytes();
      uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
      return loopback_v4(v4);
    }
    return false;
  }
  // Decoding and mapping come before the number test, because either can produce digits or dots
  // that the raw text does not show: %3127.0.0.1 becomes 127.0.0.1.
  std::optional<std::string> domain = domain_to_ascii(percent_decode(raw));
  if (!domain || domain->empty()) return false;
  if (ends_in_number(*domain)) {
    auto v4 = ipv4(*domain);
    return v4 && loopback_v4(*v4);
  }
  std::string_view d = *domain;
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  return d == "localhost";
}

}  // namespace

bool Guard::app(std::span<const std::string> extras, std::string_view text) {
  std::string id = identifier(text);
  if (id.empty()) return false;
  // Whole identifiers must be equal, so "foot" does not refuse an application called football.
  // extras are compared as given and match only if already normalised.
  for (auto r : kRefused)
    if (r == id) return true;
  for (const auto& e : extras)
    if (e == id) return true;
  return false;
}

bool Guard::browser(std::string_view text) {
  std::string id = identifier(text);
  // These two are too short for the fragment search below: "arc" also occurs in search and "edge"
  // in knowledge.
  if (id == "edge" || id == "arc") return true;
  for (auto w : kBrowserWords)
    if (id.find(w) != std::string::npos) return true;
  return false;
}

// The separators are part of the match, so a title such as "Tarnwell notes" is not taken for the
// panel.
bool Guard::panel_title(std::string_view title) {
  std::string t = lower(tw::trim_unicode(title));
  return t == "tarnwell" || t.starts_with("tarnwell - ") || t.starts_with("tarnwell \xE2\x80\x94 ");
}

// Narrows the text step by step. With port 8080, http:\\me@LOCALHOST:8080/x has scheme http,
// authority me@LOCALHOST:8080, host LOCALHOST and port 8080, so the answer is true.
bool Guard::address(uint16_t port, std::string_view text) {
  // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  if (s.empty() || !is_ascii_alpha(s[0])) return false;
  std::size_t colon = 0;
  while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return false;  // no scheme: not a URL
  std::string scheme = lower(std::string_view(s).substr(0, colon));
  if (scheme == "x-apple.systempreferences" || scheme == "ms-settings") return true;
  uint16_t default_port;
  if (scheme == "http")
    default_port = 80;
  else if (scheme == "https")
    default_port = 443;
  else
    return false;

  // Special authority: any run of slashes and backslashes, then up to the path, query or fragment.
  std::string_view rest = std::string_view(s).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // Host and port: the first colon outside brackets starts the port.
  std::size_t split = std::string_view::npos;
  // Colons inside brackets belong to the IPv6 address: in [::1]:8080 the split falls at index 5.
  bool bracket = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    if (authority[i] == ']') bracket = false;
    if (authority[i] == ':' && !bracket) {
      split = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, split);
  uint32_t url_port = default_port;
  if (split != std::string_view::npos) {
    std::string_view digits = authority.substr(split + 1);
    if (!digits.empty()) {
      uint32_t v = 0;
      for (char c : digits) {
        if (!is_digit(c)) return false;  // not a URL
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so v never exceeds 655359 and cannot overflow however long the
        // digits run.
        if (v > 65535) return false;
      }
      url_port = v;
    }
  }
  if (host.empty()) return false;
  return url_port == port && local_host(host);
}

}  // namespace tarnwell::computer::guard
