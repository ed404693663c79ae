#include "tw-protocol/src/push_crypto.hpp"

#include <sodium.h>

#include "tw-protocol/src/base/random.hpp"

namespace tw_protocol::push::crypto {

CryptoError CryptoError::invalid_base64(std::string_view label) {
  return CryptoError(fmt::format("invalid base64 in {}", label));
}

CryptoError CryptoError::wrong_length(std::string_view label, std::size_t expected) {
  return CryptoError(fmt::format("{} must be {} bytes", label, expected));
}

std::string decode_b64_len(std::string_view text, std::size_t len, std::string_view label) {
  auto is_space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // libsodium checks the alphabet, the padding and that unused bits are zero;
  // the buffer holds whatever valid text may decode to, so a long input is a
  // length error rather than a base64 one.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &got, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw CryptoError::invalid_base64(label);
  if (got != len) throw CryptoError::wrong_length(label, len);
  out.resize(got);
  return out;
}

std::string encode_b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string hex(std::string_view bytes) { return tw::hex(bytes); }

}  // namespace tw_protocol::push::crypto
