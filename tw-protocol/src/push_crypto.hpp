#pragma once
// Byte-string checks shared by the device approvals and the push gateway:
// standard base64 (RFC 4648 with "+", "/" and canonical "=" padding) of a
// known length, and lower-case hexadecimal.
//
// Failures are `CryptoError`s (tw::Error) with the texts
// "invalid base64 in {label}" and "{label} must be {n} bytes".
#include <cstddef>
#include <string>
#include <string_view>

#include "tw-protocol/src/base/error.hpp"

namespace tw_protocol::push::crypto {

class CryptoError : public tw::Error {
 public:
  using tw::Error::Error;
  static CryptoError invalid_base64(std::string_view label);
  static CryptoError wrong_length(std::string_view label, std::size_t expected);
};

// The bytes of `text` (white space around it removed first), which must be
// standard base64 of exactly `len` bytes with canonical padding. `label`
// names the value in the error.
std::string decode_b64_len(std::string_view text, std::size_t len, std::string_view label);
// Standard base64 with padding.
std::string encode_b64(std::string_view bytes);
// Lower-case hexadecimal, two characters per byte.
std::string hex(std::string_view bytes);

}  // namespace tw_protocol::push::crypto
