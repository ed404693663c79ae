#pragma once
// The language of a client session or push registration: Turkish or English.
#include <cstdint>
#include <string_view>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::language {

class Language {
 public:
  enum Value : uint8_t { Turkish = 0, English = 1 };
  constexpr Language() = default;
  constexpr Language(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }
  // Turkish when the tag's first two bytes are "tr" in any letter case,
  // else English; never fails.
  static Language from_tag(std::string_view tag);
  // "tr" or "en".
  std::string_view tag() const { return v_ == Turkish ? "tr" : "en"; }

 private:
  Value v_ = English;
};

// Read from any JSON string through from_tag; other types fail.
void read_json(json::Reader& r, Language& v);
// Written as its tag.
void write_json(json::Writer& w, Language v);

}  // namespace tw_protocol::language
