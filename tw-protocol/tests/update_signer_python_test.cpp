// Release manifests signed by an independent signer (update_signer.py, on
// Python's cryptography package, with its own canonical writer) and checked
// by our `signing::verify`: both signature schemes, every way a manifest is
// refused, and the canonical-body vectors through both writers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/update.hpp"
#include "tw-protocol/tests/update_vectors.hpp"
#include "tw_test_paths.hpp"
#include "tw-protocol/tests/hex.hpp"

namespace up = tw_protocol::update;
namespace crypto = tw_protocol::push::crypto;
using Json = nlohmann::json;

namespace {

using tw_protocol_test::unhex;


// Raw bytes, used as an Ed25519 seed and, in one case, as an unrelated public key.
std::string random32() { return std::string(crypto::bytes(crypto::random<32>())); }

struct Signed {
  // The public key as the signer reports it, in the text form that verify takes.
  std::string key;
  // Row i belongs to body i. "canonical" is hex; the two signatures are used as text just as they
  // come.
  std::vector<Json> rows;  // per body: detached, canonical, embedded
};

// Runs the Python signer over `bodies` with the Ed25519 seed `seed`; skips
// the test when python3-cryptography is missing.
std::optional<Signed> python_sign(const std::string& seed, const std::vector<std::string>& bodies) {
  // Seed and bodies travel as hex because dump() throws on a string that is not UTF-8, and random
  // seed bytes seldom are.
  Json request = {{"seed", crypto::hex(seed)}, {"bodies", Json::array()}};
  for (const auto& b : bodies) request["bodies"].push_back(crypto::hex(b));
  // The directory must outlive the child, which opens the request by its path; it is removed when
  // this function returns.
  tw::TempDir dir("update-py");
  const std::string path = dir.path().string() + "/request.json";
  tw::write_file_atomic(path, request.dump());
  FILE* p = ::popen(fmt::format("python3 '{}/tw-protocol/tests/update_signer.py' '{}'", TW_SOURCE_DIR, path).c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end, so the whole answer is in hand before this waits for the
  // child.
  const int st = ::pclose(p);
  // A child ended by a signal has no exit code; -1 makes it fail the check below instead of
  // passing as a skip.
  const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Status 2 is the signer's word for the missing package. Any other nonzero status is a test
  // failure.
  if (status == 2) return std::nullopt;
  // The ASSERT macros return without a value, so they cannot be used in a function that returns
  // one. After a failure here the parse still runs, and it throws if the output is not JSON.
  EXPECT_EQ(status, 0) << out;
  const Json answer = Json::parse(out);
  Signed s{answer["key"].get<std::string>(), {}};
  for (const auto& row : answer["rows"]) s.rows.push_back(row);
  EXPECT_EQ(s.rows.size(), bodies.size());
  return s;
}

// Gives "" when verify accepts the manifest, otherwise the text of its exception.
std::string error_of(const std::string& body, const std::string& detached, const std::string& key) {
  try {
    up::signing::verify(body, detached, key);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The template with a top-level "signatures" member put first.
std::string with_signatures(const std::string& tmpl, const std::string& signatures) {
  // Drops the template's "{" and puts a comma before the rest, so the template must be an object
  // with at least one member: {"version":...} with "[]" becomes {"signatures":[],"version":...}.
  return "{\"signatures\":" + signatures + "," + tmpl.substr(1);
}
std::string entry(const std::string& key_id, const std::string& sig) {
  return Json({{"key_id", key_id}, {"sig", sig}}).dump();
}

// Packs in what two canonical writers could disagree on: a nested "signatures" that must stay, a
// repeated "k" whose last value counts, escaped and raw characters, and numbers at their limits.
// 18446744073709551615 still fits 64 bits; one more turns into the floating value
// 1.8446744073709552e19, as the reordered text spells it.
const std::string kRich =
    "{\"version\":\"1.2.0\",\"released_at\":\"2026-12-01\",\"notes\":\"Sat\xc4\xb1r bir\\nline two\","
    "\"mac\":{\"url\":\"https://x.test/T.dmg\",\"sha256\":\"ab\",\"size\":18446744073709551615},"
    "\"extra\":{\"signatures\":[1],\"n\":[1e2,1.5e-5,1e300,-9223372036854775808,18446744073709551616],"
    "\"s\":\"\\u0001\\u007f\\u2028 \xc3\xa9\",\"k\":1,\"k\":2},\"expires\":null}";
// The same manifest with its keys in another order and other white space.
const std::string kRichReordered =
    "{ \"expires\" : null,\n  \"extra\" : {\"k\":2, \"s\":\"\\u0001\x7f\xe2\x80\xa8 \\u00e9\",\n"
    "  \"n\":[100.0, 0.000015, 1E300, -9223372036854775808, 1.8446744073709552e19], \"signatures\":[1]},\n"
    "  \"mac\" : {\"size\":18446744073709551615, \"sha256\":\"ab\", \"url\":\"https:\\/\\/x.test\\/T.dmg\"},\n"
    "  \"released_at\":\"2026-12-01\", \"notes\":\"Sat\\u0131r bir\\nline two\", \"version\":\"1.2.0\" }\n";
// A second body, needed only to get a real signature that does not belong to kRich.
const std::string kOther = R"({"version":"9.9.9","released_at":"x"})";

}  // namespace

TEST(UpdateSignerPython, CanonicalBodyVectorsAgree) {
  const auto vectors = tw_test::update::canonical_vectors();
  std::vector<std::string> bodies;
  for (const auto& v : vectors) bodies.push_back(v.body);
  // Any seed will do, since only the canonical column is compared.
  const auto s = python_sign(random32(), bodies);
  if (!s) GTEST_SKIP() << "python3-cryptography is not installed (scripts/install-deps)";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // Stops here if the signer gave no text, as the get below would throw on another type.
    ASSERT_TRUE(s->rows[i]["canonical"].is_string()) << vectors[i].name;
    EXPECT_EQ(unhex(s->rows[i]["canonical"].get<std::string>()), vectors[i].canonical) << vectors[i].name;
  }
}

// Signing takes two rounds because a detached signature covers the whole body, embedded entries
// included, so those must exist first. The embedded one covers the canonical body without the
// top-level "signatures", so adding it does not change what it signed.
TEST(UpdateSignerPython, VerifyAcceptsAndRefusesAsSigned) {
  // Both rounds use this seed and so get the same key; otherwise the entries made in round one
  // would name a key that is not the configured one.
  const std::string seed = random32();
  // Round one: embedded signatures over the templates.
  const auto first = python_sign(seed, {kRich, kOther});
  if (!first) GTEST_SKIP() << "python3-cryptography is not installed (scripts/install-deps)";
  const std::string key = first->key;
  const std::string good = first->rows[0]["embedded"].get<std::string>();
  const std::string other = first->rows[1]["embedded"].get<std::string>();  // a real signature, of another body
  // Our canonical body is the Python signer's.
  EXPECT_EQ(up::signing::canonical_body(kRich), unhex(first->rows[0]["canonical"].get<std::string>()));
  EXPECT_EQ(up::signing::canonical_body(kRichReordered), up::signing::canonical_body(kRich));

  std::string changed = with_signatures(kRich, "[" + entry(key, good) + "]");
  // The signature now stands before the version, but base64 has no ".", so the first "1.2.0" found
  // is the version.
  changed.replace(changed.find("1.2.0"), 5, "1.2.1");

  struct Case {
    const char* name;
    std::string body;
    // How the detached signature is made: "own" (over this body by the
    // signer), "embedded-body" (over the first case's body), or literal text.
    std::string detached;
    std::string key;
    std::string error;
  };
  const std::string signed_rich = with_signatures(kRich, "[" + entry(key, good) + "]");
  // With signatures absent or null the detached signature is enough, but a list, even an empty
  // one, must hold an entry for the configured key. The first entry with that key_id decides: a
  // bad one fails although a good one follows, while entries of other keys are skipped. The
  // configured key is trimmed and key_id is not, so " " plus the key finds no entry. A changed
  // version fails either way: renewing the detached signature leaves the embedded one wrong.
  std::vector<Case> cases = {
      {"no signatures key", kRich, "own", key, ""},
      {"signatures null", with_signatures(kRich, "null"), "own", key, ""},
      {"signatures empty", with_signatures(kRich, "[]"), "own", key, "missing release signature"},
      {"embedded and detached", signed_rich, "own", key, ""},
      {"detached over other bytes", signed_rich, "first", key, "signature does not verify"},
      {"detached file empty", signed_rich, "", key, "signature must be 64 bytes"},
      {"detached malformed", signed_rich, "not base64", key, "invalid base64 in signature"},
      {"reordered with its own detached", with_signatures(kRichReordered, "[" + entry(key, good) + "]"), "own", key, ""},
      {"reordered with the old detached", with_signatures(kRichReordered, "[" + entry(key, good) + "]"), "signed_rich",
       key, "signature does not verify"},
      {"two entries, the first bad",
       with_signatures(kRich, "[" + entry(key, other) + "," + entry(key, good) + "]"), "own", key,
       "signature does not verify"},
      {"another key's entry first",
       with_signatures(kRich, "[" + entry("someone else", other) + "," + entry(key, good) + "]"), "own", key, ""},
      {"spaces around the key", signed_rich, "own", "  " + key + " \n", ""},
      {"key id with spaces", with_signatures(kRich, "[" + entry(" " + key, good) + "]"), "own", key,
       "missing release signature"},
      {"malformed embedded sig", with_signatures(kRich, "[" + entry(key, "AAAA") + "]"), "own", key,
       "signature must be 64 bytes"},
      {"one byte changed, detached renewed", changed, "own", key, "signature does not verify"},
      {"one byte changed, old detached", changed, "signed_rich", key, "signature does not verify"},
      {"another key configured", signed_rich, "own", crypto::encode_b64(random32()),
       "signature does not verify"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  // An extra last row gives the detached signature of signed_rich, whatever cases are added above.
  bodies.push_back(signed_rich);
  const auto second = python_sign(seed, bodies);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->key, key);
  // Row 0 is kRich without signatures, so this is a real signature over other bytes than
  // signed_rich.
  const std::string first_detached = second->rows[0]["detached"].get<std::string>();
  const std::string rich_detached = second->rows.back()["detached"].get<std::string>();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Three words pick a signature made in round two; other text, such as "" or "not base64", is
    // passed on as it stands.
    std::string detached = c.detached == "own"           ? second->rows[i]["detached"].get<std::string>()
                           : c.detached == "first"       ? first_detached
                           : c.detached == "signed_rich" ? rich_detached
                                                         : c.detached;
    EXPECT_EQ(error_of(c.body, detached, c.key), c.error) << c.name;
  }
  EXPECT_EQ(up::signing::verify(signed_rich, rich_detached, key).version, "1.2.0");
}
