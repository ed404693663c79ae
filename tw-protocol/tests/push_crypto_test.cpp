// The push crypto against published vectors (RFC 8439, 5869, 4231, 8032,
// 4648, FIPS 180-2) and against its own rules for the texts, seals and ids.
// push_crypto_python_test.cpp checks the same functions against Python's
// cryptography package.
#include "tw-protocol/src/push_crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tw-protocol/src/push.hpp"
#include "tw-protocol/tests/hex.hpp"

namespace crypto = tw_protocol::push::crypto;
using tw_protocol::push::SealV2;
using Kind = crypto::CryptoError::Kind;

namespace {

using tw_protocol_test::unhex;
using tw_protocol_test::arr;

// The bounds are `int` so that `to` can be 0x100, which is needed to include the byte 0xff.
std::string range(int from, int to) {  // bytes from..to-1
  std::string s;
  for (int i = from; i < to; ++i) s.push_back(static_cast<char>(i));
  return s;
}
crypto::Key key_of(std::uint8_t b) {
  crypto::Key k;
  k.fill(b);
  return k;
}

TEST(PushCrypto, Sha256AndHex) {
  EXPECT_EQ(crypto::hex(crypto::bytes(crypto::sha256("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex(crypto::bytes(crypto::sha256(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length is given explicitly because the data starts with a zero byte, at which a plain C
  // string would end. The result also shows that leading zeros are kept and digits are lower case.
  EXPECT_EQ(crypto::hex(std::string_view("\x00\x0f\xff", 3)), "000fff");
  EXPECT_EQ(crypto::hex(""), "");
}

TEST(PushCrypto, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  // The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC hashes them first; the
  // shorter keys are padded instead. Both paths are covered.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {range(1, 26), std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Case 5 is truncated to 128 bits.
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    // The result is cut to the length of the expected text. For the truncated case that is 32 hex
    // digits, or 128 bits; for the others it is all 64 digits and the cut changes nothing.
    EXPECT_EQ(crypto::hex(crypto::bytes(crypto::hmac_sha256(c.key, c.data))).substr(0, c.mac.size()), c.mac);
  }
}

TEST(PushCrypto, HkdfSha256Rfc5869) {
  struct Case {
    std::string salt, ikm, info;
    // Counted in bytes, so the expected hex text is twice as long.
    std::size_t length;
    std::string okm;
  };
  // HKDF produces its output in blocks of 32 bytes. A length of 42 takes one full block and 10
  // bytes of a second, and 82 takes two full blocks and 18 bytes of a third, so both the chaining
  // and the final cut are exercised.
  const Case cases[] = {
      {range(0, 13), std::string(22, '\x0b'), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // Case 3: no salt and no info, as the v2 derivations use no salt.
      {"", std::string(22, '\x0b'), "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // An empty salt is the same as HashLen zero bytes.
      {std::string(32, '\0'), std::string(22, '\x0b'), "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.okm);
    EXPECT_EQ(crypto::hex(crypto::hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
  }
}

TEST(PushCrypto, ChaCha20Poly1305Rfc8439) {
  // Section 2.8.2.
  crypto::Key key;
  // The key is the bytes 0x80 to 0x9f in order.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto nonce = arr<12>("070000004041424344454647");
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  // `seal_aad` returns the nonce, the ciphertext and the tag in one string. The expected hex is
  // laid out the same way: its first line is the 12-byte nonce, its last the 16-byte tag, and the
  // ciphertext between them is as long as the plaintext.
  const std::string sealed = crypto::seal_aad(key, nonce, aad, plaintext);
  EXPECT_EQ(crypto::hex(sealed),
            "070000004041424344454647"
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
            "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
            "e576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  // An empty plaintext is the nonce and the tag alone.
  const std::string empty = crypto::seal_aad(key, nonce, aad, "");
  // 12 bytes of nonce plus 16 bytes of tag. The tag is there even with nothing to encrypt, since
  // it also covers the associated data.
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(empty.substr(0, 12), crypto::bytes(nonce));
}

TEST(PushCrypto, Ed25519Rfc8032) {
  struct Case {
    // All four are hex. The message needs decoding too: "72" stands for one byte, not two
    // characters.
    const char *seed, *public_key, *message, *signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const crypto::SigningKey key(arr<32>(c.seed));
    // The public key is read from the copy while the original does the signing, so both have to be
    // usable after the copy is made.
    const crypto::SigningKey copy = key;
    EXPECT_EQ(crypto::hex(crypto::bytes(copy.public_key())), c.public_key);
    const std::string message = unhex(c.message);
    // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes each
    // time, which is why the result can be compared with a fixed text.
    const auto sig = key.sign(message);
    EXPECT_EQ(crypto::hex(crypto::bytes(sig)), c.signature);
    EXPECT_NO_THROW(crypto::verify(key.public_key(), message, sig));

    auto flipped = sig;
    flipped[10] ^= 0x01;
    auto other_message = message + "x";
    // Two ways to fail, each with only one thing wrong: a changed signature over the right
    // message, and the right signature over a message with one byte added. Both must give the same
    // kind and text, so the error does not tell which part was at fault.
    for (auto [pk, msg, s] : {std::tuple{key.public_key(), message, flipped},
                              std::tuple{key.public_key(), other_message, sig}}) {
      try {
        crypto::verify(pk, msg, s);
        // Reached only when `verify` returned without throwing. The macro records a failure and
        // does not throw, so the handler below is not entered.
        ADD_FAILURE() << "verified";
      } catch (const crypto::CryptoError& e) {
        EXPECT_EQ(e.kind(), Kind::BadSignature);
        EXPECT_EQ(e.message(), "signature does not verify");
      }
    }
  }
}

// A public key that cannot be used has to surface as `BadSignature`, the same kind as an ordinary
// mismatch, so callers of `verify` need no separate branch for it.
TEST(PushCrypto, MalformedPublicKeysAreBadSignatures) {
  const crypto::SigningKey key(key_of(7));
  // The signature is a genuine one, made by an unrelated key, so the public key is the only
  // unusual input in each round.
  const auto sig = key.sign("m");
  crypto::PublicKey all_ones;
  all_ones.fill(0xff);  // y not below the field prime
  crypto::PublicKey zero{};  // a point of small order
  crypto::PublicKey one{};   // the neutral point
  one[0] = 1;
  for (const auto& pk : {all_ones, zero, one}) {
    SCOPED_TRACE(crypto::hex(crypto::bytes(pk)));
    try {
      crypto::verify(pk, "m", sig);
      ADD_FAILURE() << "verified";
    } catch (const crypto::CryptoError& e) {
      EXPECT_EQ(e.kind(), Kind::BadSignature);
    }
  }
}

TEST(PushCrypto, Base64Rfc4648) {
  const std::pair<std::string, std::string> standard[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [raw, text] : standard) {
    SCOPED_TRACE(text);
    EXPECT_EQ(crypto::encode_b64(raw), text);
    if (!raw.empty()) {
      // This form of `unb64` takes the expected length as an ordinary argument, while `Unb64Cases`
      // passes it as a template argument. The second argument is the name that goes into error
      // messages.
      EXPECT_EQ(crypto::unb64(raw.size(), "x", text), raw);
    }
  }
  // The URL-safe form has "-" and "_" in place of "+" and "/", and no padding.
  const std::pair<std::string, std::string> url[] = {
      {"\xfb\xff", "-_8"}, {"\xfb\xef\xbe", "----"}, {"\xff\xff\xff", "____"}, {"f", "Zg"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [raw, text] : url) EXPECT_EQ(crypto::encode_b64url(raw), text);
}

TEST(PushCrypto, Unb64Cases) {
  const std::string k32(32, '\x5a');
  const std::string b32 = crypto::encode_b64(k32);
  // 32 bytes need 43 characters and one "=" to fill the last group of four. The cases below cut
  // this text at fixed positions, so the test stops here if the length differs.
  ASSERT_EQ(b32.size(), 44u);
  struct Case {
    const char* what;
    std::string text;
    // Empty means the text must decode; the message is then not looked at.
    std::optional<Kind> error;
    const char* message;
  };
  // White space is dropped around the text, including the Unicode kinds, but not inside it. "Zh=="
  // carries the byte of "Zg==" with one of its four unused bits set, so it is refused as a second
  // spelling. It would also have the wrong length, yet the error is `Base64`: the encoding is
  // judged before the length. The empty text is valid base64, so it fails on length alone.
  const Case cases[] = {
      {"padded 44 characters", b32, {}, ""},
      {"spaces and line feeds around", "  \n" + b32 + "\n  ", {}, ""},
      {"no-break spaces and a line separator around", "\xc2\xa0" + b32 + "\xe2\x80\xa8\xc2\xa0", {}, ""},
      {"tab and ideographic space", "\t\xe3\x80\x80" + b32 + "\r\n", {}, ""},
      {"43 characters unpadded", b32.substr(0, 43), Kind::Base64, "invalid base64 in content key"},
      {"white space inside", b32.substr(0, 20) + " " + b32.substr(20), Kind::Base64, "invalid base64 in content key"},
      {"URL-safe alphabet", "-_8=", Kind::Base64, "invalid base64 in content key"},
      {"non-zero unused bits", "Zh==", Kind::Base64, "invalid base64 in content key"},
      {"non-zero unused bits in 32 bytes", b32.substr(0, 42) + "B=", Kind::Base64, "invalid base64 in content key"},
      {"a stray byte after", b32 + "\xff", Kind::Base64, "invalid base64 in content key"},
      {"empty", "", Kind::Length, "content key must be 32 bytes"},
      {"31 bytes", crypto::encode_b64(std::string(31, 'a')), Kind::Length, "content key must be 32 bytes"},
      {"33 bytes", crypto::encode_b64(std::string(33, 'a')), Kind::Length, "content key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const auto got = crypto::unb64<32>("content key", c.text);
      // Getting this far means nothing was thrown, which is wrong for a case that names an error.
      EXPECT_FALSE(c.error);
      EXPECT_EQ(crypto::bytes(got), k32);
    } catch (const crypto::CryptoError& e) {
      // Has to be an ASSERT, because the next line dereferences the optional. The message shows
      // what was thrown when success was expected.
      ASSERT_TRUE(c.error) << e.message();
      EXPECT_EQ(e.kind(), *c.error);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(PushCrypto, RequestMessage) {
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::string m = crypto::request_message("DELETE", "/v1/devices/x", 1700000000, nonce, "");
  EXPECT_EQ(m, "tarnwell-push-req-v1\nDELETE\n/v1/devices/x\n1700000000\n" + nonce + "\n" + empty_hash);
  // Six fields joined by five line feeds, with none after the hash. The body enters only as its
  // hash, so its own line feeds cannot shift the fields.
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 5);
  EXPECT_EQ(crypto::request_message("POST", "/v1/push", 0, nonce, "abc"),
            "tarnwell-push-req-v1\nPOST\n/v1/push\n0\n" + nonce +
                "\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The largest time must be written as an unsigned decimal; treated as signed it would come out
  // as -1. The empty nonce still keeps its line, hence the two line feeds in a row.
  EXPECT_NE(crypto::request_message("POST", "/", std::numeric_limits<std::uint64_t>::max(), "", "")
                .find("\n/\n18446744073709551615\n\n"),
            std::string::npos);
}

TEST(PushCrypto, RegistrationMessage) {
  crypto::PublicKey sender;
  sender.fill(0x11);
  // Every byte of the timestamp is different, so a wrong byte order could not go unnoticed.
  const std::string m = crypto::registration_message(sender, "AbCdEf09", 1, "ai.app", 0x0102030405060708ULL);
  const std::string label = "tarnwell-push-register-v1\n";
  // In order: the label, the sender's key, the SHA-256 of the token, the environment byte, the
  // topic, a line feed and the timestamp. With a label of 26 bytes this comes to 106. The token is
  // hashed, so its length does not affect the total.
  ASSERT_EQ(m.size(), label.size() + 32 + 32 + 1 + 6 + 1 + 8);
  EXPECT_EQ(m.substr(0, label.size()), label);
  EXPECT_EQ(m.substr(label.size(), 32), std::string(32, '\x11'));
  EXPECT_EQ(m.substr(label.size() + 32, 32), crypto::bytes(crypto::sha256("abcdef09")));
  EXPECT_EQ(m[label.size() + 64], '\x01');
  // Seven bytes of topic and line feed plus eight of timestamp make 15, with the high byte of the
  // time first.
  EXPECT_EQ(m.substr(label.size() + 65), std::string("ai.app\n\x01\x02\x03\x04\x05\x06\x07\x08", 15));
  // The token's case does not matter; only ASCII letters are folded.
  EXPECT_EQ(crypto::registration_message(sender, "abcdef09", 1, "ai.app", 0x0102030405060708ULL), m);
  // These are the upper and lower case forms of one accented letter in UTF-8. They must stay
  // different, so the folding may not depend on a locale.
  EXPECT_NE(crypto::registration_message(sender, "\xc3\x89", 0, "t", 1),
            crypto::registration_message(sender, "\xc3\xa9", 0, "t", 1));
  // The environment is stored as a raw byte: zero gives a zero byte, not the digit "0".
  EXPECT_EQ(crypto::registration_message(sender, "t", 0, "t", 1)[label.size() + 64], '\0');
}

TEST(PushCrypto, PushAad) {
  // With both texts empty, what follows the label is three 8-byte numbers: the length of the kind,
  // the length of the computer id and the counter.
  EXPECT_EQ(crypto::push_aad(SealV2{"", "", 0}), "tarnwell-push-v2" + std::string(24, '\0'));
  const std::string a = crypto::push_aad(SealV2{"turn_done", "abc", 0x0a0b});
  // Each length stands directly before its text, high byte first, and the counter comes last.
  // "\x03" and "abc" are separate literals because a hex escape runs on through hex digits and
  // would swallow the letters.
  EXPECT_EQ(a, std::string("tarnwell-push-v2") + std::string(7, '\0') + "\x09" + "turn_done" + std::string(7, '\0') +
                   "\x03" + "abc" + std::string(6, '\0') + "\x0a\x0b");
  // Lengths keep the fields apart: moving a byte from one to the other changes it.
  EXPECT_NE(crypto::push_aad(SealV2{"ab", "c", 1}), crypto::push_aad(SealV2{"a", "bc", 1}));
}

TEST(PushCrypto, SealV2IsSealUnderTheDerivedKey) {
  const crypto::Key content = key_of(0x42);
  const auto nonce = arr<12>("000102030405060708090a0b");
  const SealV2 seal{"permission", "computer", std::numeric_limits<std::uint64_t>::max()};
  // Derives the sealing key independently of `seal_v2_with_nonce`: no salt, the content key as
  // input and a fixed label as info. Changing the label would change every v2 seal.
  const std::string derived = crypto::hkdf_sha256("", crypto::bytes(content), "tarnwell-push-v2/seal", 32);
  crypto::Key dk;
  std::copy(derived.begin(), derived.end(), dk.begin());
  for (std::string plaintext : {std::string(), std::string(2300, 'p')}) {
    const std::string sealed = crypto::seal_v2_with_nonce(content, seal, nonce, plaintext);
    EXPECT_EQ(sealed.size(), plaintext.size() + 28);
    EXPECT_EQ(sealed, crypto::seal_aad(dk, nonce, crypto::push_aad(seal), plaintext));
    // Sealing directly under the content key must give another result. This holds for the empty
    // plaintext too, because the tag depends on the key.
    EXPECT_NE(sealed, crypto::seal_aad(content, nonce, crypto::push_aad(seal), plaintext));
  }
}

TEST(PushCrypto, CollapseIds) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The key bytes include both extremes and values on either side of the sign bit.
  for (std::uint8_t b : {0x00, 0x01, 0x7f, 0xff}) {
    for (const char* id : {"", "req:1", "chat:agent-\xc3\xa7"}) {
      const crypto::Key k = key_of(b);
      const std::string v1 = crypto::collapse_id(k, id), v2 = crypto::collapse_id_v2(k, id);
      for (const std::string& c : {v1, v2}) {
        // 22 characters of 6 bits carry 132 bits of the hash. The full 32-byte HMAC would take 43
        // characters without padding.
        EXPECT_EQ(c.size(), 22u);
        EXPECT_EQ(c.find_first_not_of(alphabet), std::string::npos) << c;
      }
      // The two versions must not give the same id for the same key and text.
      EXPECT_NE(v1, v2);
      // The v1 id is rebuilt here from its parts: HMAC-SHA-256 of the id under the key itself,
      // URL-safe base64, then the first 22 characters.
      EXPECT_EQ(v1, crypto::encode_b64url(crypto::bytes(crypto::hmac_sha256(crypto::bytes(k), id))).substr(0, 22));
    }
  }
}

TEST(PushCrypto, RandomDraws) {
  // Two draws of 32 random bytes coincide with a chance of 1 in 2^256, so equality here means the
  // generator repeats itself. For the 12-byte draws below it is 1 in 2^96.
  const auto a = crypto::random<32>(), b = crypto::random<32>();
  EXPECT_NE(a, b);
  EXPECT_NE(crypto::random<12>(), crypto::random<12>());
}

}  // namespace
