/*
 * Builds the exact byte strings that push messages sign, authenticate and encrypt, on top of
 * libsodium, with OpenSSL supplying HKDF. A v2 seal derives its own key from the content key,
 * binds the header as associated data and encrypts with ChaCha20-Poly1305; v2 collapse ids derive
 * a different key from the same source. Signed messages are put together by separate functions and
 * then passed to `SigningKey::sign` or `verify`. Byte layouts and labels are shared with the other
 * end, so changing one breaks every peer that still uses the old form.
 */
#include "tw-protocol/src/push_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/push.hpp"

namespace tw_protocol::push::crypto {
namespace {

// Labels keep uses apart: a signature over a request message does not fit a registration message,
// and the two info strings turn one content key into two unrelated keys.
constexpr std::string_view kRequestLabel = "tarnwell-push-req-v1";
constexpr std::string_view kRegisterLabel = "tarnwell-push-register-v1";
constexpr std::string_view kV2Label = "tarnwell-push-v2";
constexpr std::string_view kSealInfo = "tarnwell-push-v2/seal";
constexpr std::string_view kCollapseInfo = "tarnwell-push-v2/collapse";

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void ensure_sodium() {
  // The static runs the initialisation once, even with several threads. sodium_init returns 1 when
  // the library was already set up, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

void append_be64(std::string& out, std::uint64_t v) {
  // Most significant byte first and always 8 bytes: the value 1 becomes seven zero bytes and 0x01.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The HKDF implementation is fetched once; contexts made from it are per call.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
EVP_KDF* hkdf_impl() {
  // A failed fetch is kept as null and not tried again, so later calls throw as well.
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw tw::Error("OpenSSL has no HKDF");
  return kdf.get();
}

// Expands the content key into a 32-byte key bound to `info`. The temporary copy is wiped here;
// wiping the returned key is up to the caller.
Key derive(const Key& content_key, std::string_view info) {
  std::string okm = hkdf_sha256({}, bytes(content_key), info, 32);
  Key k;
  std::memcpy(k.data(), okm.data(), k.size());
  sodium_memzero(okm.data(), okm.size());
  return k;
}

}  // namespace

CryptoError CryptoError::invalid_base64(std::string_view label) {
  return CryptoError(Kind::Base64, fmt::format("invalid base64 in {}", label));
}

CryptoError CryptoError::wrong_length(std::string_view label, std::size_t expected) {
  return CryptoError(Kind::Length, fmt::format("{} must be {} bytes", label, expected));
}

CryptoError CryptoError::bad_signature() { return CryptoError(Kind::BadSignature, "signature does not verify"); }
CryptoError CryptoError::bad_ciphertext() { return CryptoError(Kind::BadCiphertext, "ciphertext does not decrypt"); }

std::string hex(std::string_view bytes) { return tw::hex(bytes); }

Digest sha256(std::string_view data) {
  ensure_sodium();
  Digest d;
  crypto_hash_sha256(d.data(), u8(data), data.size());
  return d;
}

// Failure is reported by exception alone, so a normal return means the signature matched.
void verify(const PublicKey& key, std::string_view message, const Signature& sig) {
  ensure_sodium();
  if (crypto_sign_verify_detached(sig.data(), u8(message), message.size(), key.data()) != 0)
    throw CryptoError::bad_signature();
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
  // No ignore set is given, so white space inside the text is an error. Because `end` is passed,
  // libsodium does not itself reject leftover characters, which is why the end position is
  // compared as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &got, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw CryptoError::invalid_base64(label);
  if (got != len) throw CryptoError::wrong_length(label, len);
  out.resize(got);
  return out;
}

// Strips Unicode white space, where `decode_b64_len` strips just the ASCII kind, and leaves
// decoding and the length check to it.
std::string unb64(std::size_t n, std::string_view name, std::string_view text) {
  // Leading white space: step over code points while they are white space.
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves `next` and not `i`, so the first character that is not white space stays in
    // the text.
    std::size_t next = i;
    if (!tw::is_white_space(tw::next_code_point(text, next))) break;
    i = next;
  }
  text.remove_prefix(i);
  // Trailing: find where the last run of white space code points starts.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = tw::next_code_point(text, at);
    // `at` has already moved past the character, so `end` lands just behind the last one to keep;
    // text of nothing but white space leaves it at 0.
    if (!tw::is_white_space(c)) end = at;
  }
  return decode_b64_len(text.substr(0, end), n, name);
}

std::string encode_b64(std::string_view data) {
  // The length macro counts the terminating zero: 32 bytes need 44 characters and one more.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(data), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string encode_b64url(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(data), data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Base64 text contains no zero byte, so strlen finds its end: 32 bytes give 43 characters
  // without padding.
  out.resize(std::strlen(out.c_str()));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> random() {
  std::array<std::uint8_t, N> out;
  tw::random_bytes(out.data(), N);
  return out;
}
// The template's body is visible in this file alone, so another size needs its own instantiation
// here before other files can link to it.
template std::array<std::uint8_t, 12> random<12>();
template std::array<std::uint8_t, 32> random<32>();

Digest hmac_sha256(std::string_view key, std::string_view message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, u8(key), key.size());
  crypto_auth_hmacsha256_update(&st, u8(message), message.size());
  Digest d;
  crypto_auth_hmacsha256_final(&st, d.data());
  // The state is derived from the key, so it is wiped as the key would be.
  sodium_memzero(&st, sizeof st);
  return d;
}

std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_impl()));
  if (!ctx) throw tw::Error("cannot create an HKDF context");
  char digest[] = "SHA256";
  // Room for digest, key, optional salt, info and the end marker. The entries point at the
  // caller's bytes without copying them, so those must stay alive until the derive call.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // No salt parameter is the RFC's default (HashLen zero bytes).
  if (!salt.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer request ends in this error.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) <= 0)
    throw tw::Error("HKDF failed");
  return out;
}

SigningKey::SigningKey(const Key& seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}
SigningKey::SigningKey(const SigningKey& other) : secret_(other.secret_), public_(other.public_) {}
SigningKey& SigningKey::operator=(const SigningKey& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}
// Each copy holds its own secret and wipes it when destroyed.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

Signature SigningKey::sign(std::string_view message) const {
  Signature sig;
  // The length output is not asked for, since Ed25519 signatures have a fixed size.
  crypto_sign_detached(sig.data(), nullptr, u8(message), message.size(), secret_.data());
  return sig;
}

std::string request_message(std::string_view method, std::string_view path, std::uint64_t ts, std::string_view nonce,
                            std::string_view body) {
  // Six lines joined by newlines, the time in decimal. The body enters as 64 hex digits of its
  // hash, so its size and any newlines in it do not affect the layout; an empty body is hashed
  // too.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", kRequestLabel, method, path, ts, nonce, hex(bytes(sha256(body))));
}

std::string registration_message(const PublicKey& sender, std::string_view token, std::uint8_t env,
                                 std::string_view topic, std::uint64_t ts) {
  // Lower-casing first makes the signature independent of the letter case in which the token was
  // written.
  std::string lower(token);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out;
  out.reserve(kRegisterLabel.size() + 1 + 32 + 32 + 1 + topic.size() + 1 + 8);
  out.append(kRegisterLabel).push_back('\n');
  // The key and the token hash go in as 32 raw bytes each, so they need no separators; just the
  // topic, whose length varies, is closed by a newline.
  out.append(bytes(sender));
  out.append(bytes(sha256(lower)));
  out.push_back(static_cast<char>(env));
  out.append(topic).push_back('\n');
  append_be64(out, ts);
  return out;
}

// Returns nonce, ciphertext and 16-byte tag in one string: 100 bytes of plaintext give 12 + 100 +
// 16 = 128. A nonce must not be used twice with the same key, or the cipher loses its secrecy.
std::string seal_aad(const Key& key, const Nonce& nonce, std::string_view aad, std::string_view plaintext) {
  ensure_sodium();
  std::string out(nonce.size() + plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, nonce.data(), nonce.size());
  // The detached form takes separate places for ciphertext and tag, so both are written straight
  // into the result behind the nonce.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(o + nonce.size(), o + nonce.size() + plaintext.size(), nullptr,
                                                     u8(plaintext), plaintext.size(), u8(aad), aad.size(), nullptr,
                                                     nonce.data(), key.data());
  return out;
}

// Each string is preceded by its length, so kind "ab" with id "c" and kind "a" with id "bc" give
// different bytes. The 24 in the reserve covers the three 8-byte numbers.
std::string push_aad(const SealV2& seal) {
  std::string out;
  out.reserve(kV2Label.size() + 24 + seal.kind.size() + seal.computer_id.size());
  out.append(kV2Label);
  append_be64(out, seal.kind.size());
  out.append(seal.kind);
  append_be64(out, seal.computer_id.size());
  out.append(seal.computer_id);
  append_be64(out, seal.counter);
  return out;
}

// The header is authenticated but not encrypted or included in the result, so whoever opens the
// seal needs the same kind, computer id and counter.
std::string seal_v2_with_nonce(const Key& content_key, const SealV2& seal, const Nonce& nonce,
                               std::string_view plaintext) {
  Key k = derive(content_key, kSealInfo);
  std::string out = seal_aad(k, nonce, push_aad(seal), plaintext);
  sodium_memzero(k.data(), k.size());
  return out;
}

std::string collapse_id(const Key& key, std::string_view id) {
  std::string text = encode_b64url(bytes(hmac_sha256(bytes(key), id)));
  // The 32-byte HMAC encodes to 43 characters; the 22 kept carry 132 bits. The same key and id
  // give the same text again, which is what lets notifications replace one another.
  text.resize(22);
  return text;
}

std::string collapse_id_v2(const Key& content_key, std::string_view id) {
  // Its own info string keeps the key behind these ids separate from the one that encrypts.
  Key k = derive(content_key, kCollapseInfo);
  std::string out = collapse_id(k, id);
  sodium_memzero(k.data(), k.size());
  return out;
}

}  // namespace tw_protocol::push::crypto
