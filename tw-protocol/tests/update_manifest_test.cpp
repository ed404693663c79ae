// The release manifest, the version order and the signature checks.
#include <gtest/gtest.h>

#include <string>

#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/update.hpp"
#include "tw-protocol/tests/update_vectors.hpp"
#include "tw-protocol/tests/hex.hpp"

namespace up = tw_protocol::update;
namespace crypto = tw_protocol::push::crypto;

namespace {

using tw_protocol_test::unhex;

// Returns the exception's text, or "" when f finishes, so a test expects success by comparing with
// "".
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}


}  // namespace

// Before the numbers are read, outer white space and leading lower-case "v"s go, and the text is
// cut at the first "-" or "+". So "1.2.3-beta.4" is read as 1.2.3, and its ".4" is not a fourth
// part. Missing parts become 0, but an empty part, a fourth part or a number above UINT64_MAX
// leaves no version at all.
TEST(UpdateVersions, PartsAndOrder) {
  using P = up::VersionParts;
  struct Case {
    const char* text;
    std::optional<P> parts;
  } cases[] = {
      {"1.2.3", P{1, 2, 3}},
      {" v1.2 ", P{1, 2, 0}},
      {"vv1.2", P{1, 2, 0}},
      {"1", P{1, 0, 0}},
      {"1.2.3-beta.4", P{1, 2, 3}},
      {"1.2.3+build", P{1, 2, 3}},
      {"1.2.3+build.7", P{1, 2, 3}},
      {"001.02.0003", P{1, 2, 3}},
      {"18446744073709551615.0.1", P{UINT64_MAX, 0, 1}},
      {"18446744073709551616.0.0", std::nullopt},
      {"V1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"-1", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1..2", std::nullopt},
      {"1.x", std::nullopt},
      {"+1.2", std::nullopt},
      {"1.-2", std::nullopt},  // the cut at "-" leaves "1."
  };
  for (const auto& c : cases) EXPECT_EQ(up::CompareVersions::parts(c.text), c.parts) << c.text;

  // Parts compare as numbers, so 1.10.0 is above 1.9.9, and a suffix plays no role: 1.2.3-beta
  // equals 1.2.3. A text that is no version, on either side, compares equal and is not newer, so
  // "V1.2" against 0.0.1 offers no update in either direction.
  struct Order {
    const char* a;
    const char* b;
    std::strong_ordering order;
    bool a_newer;
  } orders[] = {
      {"v1.2", "1.2.0", std::strong_ordering::equal, false},
      {"1.10.0", "1.9.9", std::strong_ordering::greater, true},
      {"1.9.9", "1.10.0", std::strong_ordering::less, false},
      {"1.2.3-beta", "1.2.3", std::strong_ordering::equal, false},
      {"V1.2", "0.0.1", std::strong_ordering::equal, false},
      {"0.0.1", "V1.2", std::strong_ordering::equal, false},
      {"1.2.3.4", "0.1", std::strong_ordering::equal, false},
      {"0.1", "1.2.3.4", std::strong_ordering::equal, false},
      {"2", "1.99.99", std::strong_ordering::greater, true},
  };
  for (const auto& o : orders) {
    EXPECT_EQ(up::compare_versions(o.a, o.b), o.order) << o.a << " vs " << o.b;
    EXPECT_EQ(up::newer(o.a, o.b), o.a_newer) << o.a << " vs " << o.b;
  }
}

TEST(UpdateManifest, ReadsFieldsAndRefusesBadShapes) {
  const auto m = up::signing::canonical_body(R"({"version":"1"})");  // an object: fine
  EXPECT_EQ(m, R"({"version":"1"})");
  // An unknown member such as "extra" is passed over, a null "windows" reads as unset, and an
  // absent "notes_en" stays the empty string.
  auto full = tw_protocol::json::read_text<up::Manifest>(
      R"({"version":"1.1.0","released_at":"today","expires":5,"signatures":[{"key_id":"k","sig":"s"}],)"
      R"("notes":"a\nb","mac":{"url":"u","sha256":"h","size":7},"windows":null,"extra":[1,{"x":2}]})");
  EXPECT_EQ(full.version, "1.1.0");
  EXPECT_EQ(full.expires, 5);
  // ASSERT rather than EXPECT, because the next line reads through the optional.
  ASSERT_TRUE(full.signatures);
  EXPECT_EQ(full.signatures->at(0).key_id, "k");
  EXPECT_EQ(full.notes, "a\nb");
  EXPECT_EQ(full.notes_en, "");
  ASSERT_TRUE(full.mac);
  EXPECT_EQ(full.mac->size, 7u);
  EXPECT_FALSE(full.windows);

  // The array form fills the fields by position: the version comes first and notes_en is the sixth
  // element.
  auto arr = tw_protocol::json::read_text<up::Manifest>(R"(["2.0.0","t",null,null,"n","e",null,null,null])");
  EXPECT_EQ(arr.version, "2.0.0");
  EXPECT_EQ(arr.notes_en, "e");

  // Each text has one fault. Absent and null differ for notes: it may be left out, as in other
  // rows, but null is refused. A nested fault names the inner type or field, such as Asset or
  // `size`.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"version":"1","released_at":"t","version":"2"})", "duplicate field `version`"},
      {R"({"version":"1"})", "missing field `released_at`"},
      {R"({"version":"1","released_at":"t","notes":null})", "expected a string"},
      {R"(7)", "expected struct Manifest"},
      {R"({"version":"1","released_at":"t","mac":{"url":"u","sha256":"h"}})", "missing field `size`"},
      {R"({"version":"1","released_at":"t","mac":3})", "expected struct Asset"},
      {R"({"version":"1","released_at":"t","signatures":[3]})", "expected struct ReleaseSignature"},
      {R"({"version":"1","released_at":"t","signatures":{}})", "expected a sequence"},
      {R"({"version":"1","released_at":"t","expires":1.5})", "expected i64"},
  };
  for (const auto& b : bad) {
    const std::string e = error_of([&] { tw_protocol::json::read_text<up::Manifest>(b.text); });
    // Looks for a part of the message only, since the reader may add the line and column.
    EXPECT_NE(e.find(b.error), std::string::npos) << b.text << " -> " << e;
  }
}

// Known Ed25519 answers for messages of 0, 1, 2 and 64 bytes, so the check is measured against
// outside values and not only against our own signer.
TEST(ReleaseSigning, Rfc8032Vectors) {
  struct Vector {
    const char* key;
    // The message is hex, while the key and the signature are base64, the form in which check
    // takes them.
    const char* message_hex;
    const char* sig;
  } vectors[] = {
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "",
       "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw=="},
      {"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=", "72",
       "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA=="},
      {"/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=", "af82",
       "YpHWV97sJAJIJ+acOr4BowzlSKKEdDpEXjaA19taw6wY/5tTjRbykK5n92CYTcZZSnwV6XFu0o3AJ77O6h7ECg=="},
      {"7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "3CpEWec2ljOlKxvyd4OaACAQCaPvvz7Lab6iGGwmtYkJNR/JrJCz7P37x8ZkMeAwPcoXnBOKwXrZvvEXczGnBA=="},
  };
  for (const auto& v : vectors) {
    const std::string msg = unhex(v.message_hex);
    EXPECT_EQ(error_of([&] { up::signing::check(msg, v.sig, v.key); }), "") << v.key;
    // One added byte must break the signature, which shows that the whole message is covered.
    EXPECT_EQ(error_of([&] { up::signing::check(msg + "x", v.sig, v.key); }), "signature does not verify");
    // White space around the signature and the key is trimmed before decoding; inside the text it
    // is refused, as the next test shows.
    EXPECT_EQ(error_of([&] { up::signing::check(msg, std::string(" \t") + v.sig + "\n", std::string("  ") + v.key + " "); }),
              "");
  }
  // The first vector's signature under the second vector's key.
  EXPECT_EQ(error_of([&] { up::signing::check("", vectors[0].sig, vectors[1].key); }), "signature does not verify");
}

TEST(ReleaseSigning, RefusesNonCanonicalBase64KeyFirst) {
  // This pair verifies over the empty message, as in the first vector above, so each refusal below
  // comes from the altered text alone.
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const std::string sig = "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";
  // The key is decoded and measured before the signature is looked at. Decoding is strict: in
  // "Ro=" the last letter carries two unused bits that must be zero, and "Rp=" sets one of them,
  // so two spellings of one key cannot both pass. Text that decodes well can still have the wrong
  // length: 64 letters give 48 bytes, not 32, and the empty string gives none.
  struct Case {
    std::string key, sig;
    const char* error;
  } cases[] = {
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", sig, "invalid base64 in release public key"},  // no padding
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=", sig, "invalid base64 in release public key"},  // leftover bits
      {"11qYAYKxCrfVS/7TyWQH Og7hcvPapiMlrwIaaPcHURo=", sig, "invalid base64 in release public key"},  // space inside
      {key + "AAAA", sig, "invalid base64 in release public key"},  // text after the padding
      {std::string(64, 'A'), sig, "release public key must be 32 bytes"},
      {key + "!", sig, "invalid base64 in release public key"},  // trailing text
      {"", sig, "release public key must be 32 bytes"},
      {"not base64!", "also bad", "invalid base64 in release public key"},  // the key is reported first
      {"AAAA", "AAAA", "release public key must be 32 bytes"},
      {key, sig.substr(0, sig.size() - 2), "invalid base64 in signature"},  // missing padding
      {key, sig.substr(0, sig.size() - 3) + "D==", "invalid base64 in signature"},  // leftover bits
      {key, sig.substr(0, 10) + " " + sig.substr(10), "invalid base64 in signature"},
      {key, sig + "x", "invalid base64 in signature"},
      {key, "", "signature must be 64 bytes"},
      {key, "AAAA", "signature must be 64 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { up::signing::check("", c.sig, c.key); }), c.error) << c.key << " / " << c.sig;
}

TEST(ReleaseSigning, CanonicalBodyVectors) {
  for (const auto& v : tw_test::update::canonical_vectors())
    EXPECT_EQ(up::signing::canonical_body(v.body), v.canonical) << v.name;
  // An array is valid JSON but has no members from which "signatures" could be left out, so it
  // gets its own message. For the broken text after it, just some error is required.
  EXPECT_EQ(error_of([] { up::signing::canonical_body("[1]"); }), "expected a manifest object");
  EXPECT_NE(error_of([] { up::signing::canonical_body("{"); }), "");
}

// Three steps in a fixed order: the detached signature over the raw body, then reading the
// manifest, then the embedded signatures if the field is set. Each body here is built to fail at
// one step, and the message tells which one was reached.
TEST(ReleaseSigning, VerifyOrderOfChecks) {
  const crypto::SigningKey signer(crypto::random<32>());
  const std::string key = crypto::encode_b64(crypto::bytes(signer.public_key()));
  // The detached signature covers this tag line plus the raw body, so a signature over the body
  // alone would not verify.
  auto detached = [&](std::string_view body) {
    return crypto::encode_b64(crypto::bytes(signer.sign("tarnwell-update-v1\n" + std::string(body))));
  };
  // A body that is no manifest keeps the reader's position in its message.
  const std::string broken = "{\"version\":\"1\",\n\"released_at\":3}";
  EXPECT_EQ(error_of([&] { up::signing::verify(broken, detached(broken), key); }),
            "bad manifest: invalid type: integer `3`, expected a string at line 2 column 15");
  // An array manifest is a manifest; with signatures it has no object to sign.
  const std::string plain_array = R"(["1.0.0","t",null,null,"","",null,null,null])";
  // The fourth element, signatures, is null, so no canonical body is needed and the array passes.
  EXPECT_EQ(up::signing::verify(plain_array, detached(plain_array), key).version, "1.0.0");
  const std::string signed_array = R"(["1.0.0","t",null,[],"","",null,null,null])";
  // Even an empty signature list asks for the canonical body, and that fails on an array before
  // any entry is looked for.
  EXPECT_EQ(error_of([&] { up::signing::verify(signed_array, detached(signed_array), key); }),
            "expected a manifest object");
  // The detached check comes before reading: a broken body with no signature.
  EXPECT_EQ(error_of([&] { up::signing::verify(broken, "", key); }), "signature must be 64 bytes");
}
