#pragma once
// A value kept as its JSON text, to be read later into whatever record turns
// out to fit: a request frame's params are read this way once the method is
// known, straight from the text, so no tree of them is ever built.
#include <string>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::json {

struct RawText {
  std::string text;  // empty when absent
  bool operator==(const RawText&) const = default;
};

// Text: the value's own bytes, checked as JSON within the nesting limit.
// Value path: its compact text.
void read_json(Reader& r, RawText& v);
// Absent is written as null.
void write_json(Writer& w, const RawText& v);

}  // namespace tw_protocol::json
