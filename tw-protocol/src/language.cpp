/*
 * Maps a JSON string to one of two languages by its first two letters, so "TR-tr" reads as Turkish
 * and is written back as "tr".
 */
#include "tw-protocol/src/language.hpp"

namespace tw_protocol::language {

Language Language::from_tag(std::string_view tag) {
  if (tag.size() >= 2 && (tag[0] == 't' || tag[0] == 'T') && (tag[1] == 'r' || tag[1] == 'R')) return Turkish;
  return English;
}

void read_json(json::Reader& r, Language& v) { v = Language::from_tag(r.read_string_view("a string")); }
void write_json(json::Writer& w, Language v) { w.string(v.tag()); }

}  // namespace tw_protocol::language
