#pragma once
// Canonical-body vectors for the embedded release signature: a manifest text
// and the exact bytes a release signer must sign for it. Checked against our
// writer (update_manifest_test) and the independent Python signer
// (update_signer_python_test).
#include <string>
#include <vector>

namespace tw_test::update {

struct CanonicalVector {
  const char* name;
  std::string body;
  std::string canonical;
};

inline std::vector<CanonicalVector> canonical_vectors() {
  return {
      {"nesting keeps an inner signatures key",
       R"({"b":{"signatures":[1],"a":2},"signatures":[{"key_id":"k","sig":"s"}],"a":[3,{"z":1,"y":2}]})",
       R"({"a":[3,{"y":2,"z":1}],"b":{"a":2,"signatures":[1]}})"},
      {"a repeated key keeps its last value", R"({"a":1,"x":{"k":1,"k":[2]},"a":2})", R"({"a":2,"x":{"k":[2]}})"},
      {"control characters", R"({"s":"\u0001\u001f\b\t\n\f\r\"\\\/"})", R"({"s":"\u0001\u001f\b\t\n\f\r\"\\/"})"},
      {"DEL stays raw", R"({"d":"\u007f"})", "{\"d\":\"\x7f\"}"},
      {"U+2028 and non-ASCII stay raw", "{\"u\":\"\\u2028 \\u00e7 \xc3\xa7 \xf0\x9f\x94\x94\"}",
       "{\"u\":\"\xe2\x80\xa8 \xc3\xa7 \xc3\xa7 \xf0\x9f\x94\x94\"}"},
      {"numbers",
       R"({"n":[1e2,1.5e-5,1e300,1E-7,1e15,0.5,-1,-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809,-0,0]})",
       R"({"n":[100.0,0.000015,1e300,1e-7,1000000000000000.0,0.5,-1,-9223372036854775808,18446744073709551615,1.8446744073709552e19,-9.223372036854776e18,-0.0,0]})"},
      {"unknown keys stay, keys sorted by bytes",
       "{ \"version\" : \"1.0.0\",\n \"zz\":{\"q\":null,\"t\":true,\"f\":false}, \"released_at\":\"x\", \"\xc3\xa9\":1, \"Z\":3 }",
       "{\"Z\":3,\"released_at\":\"x\",\"version\":\"1.0.0\",\"zz\":{\"f\":false,\"q\":null,\"t\":true},\"\xc3\xa9\":1}"},
  };
}

}  // namespace tw_test::update
