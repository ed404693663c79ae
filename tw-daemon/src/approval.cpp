/*
 * Hands out one-time nonces per device and checks that a request was signed with the device's
 * P-256 key. issue stores a nonce with its expiry and returns it as base64; verify decodes the
 * proof, uses the nonce up, rebuilds the signed message from method, parameters and nonce, and
 * passes it to verify_p256. The pending lists are shared between threads under one mutex, which is
 * released before any signature work.
 */
#include "tw-daemon/src/approval.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::approval {

namespace crypto = tw_protocol::push::crypto;

std::string Challenges::issue(const std::string& device_id) {
  const auto now = tw::SteadyClock::now();
  Challenge c;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Each issue sweeps the expired nonces of every device, not just this one, and drops emptied
      // lists, so devices that never return leave nothing behind. It runs before the limit test,
      // which therefore counts only live nonces.
      std::erase_if(it->second, [&](const Challenge& x) { return x.expires <= now; });
      it = it->second.empty() ? pending_.erase(it) : std::next(it);
    }
    auto& list = pending_[device_id];
    if (list.size() >= kMaxOutstanding) {
      throw tw::Error("too many pending approvals");
    }
    tw::random_bytes(c.nonce.data(), c.nonce.size());
    c.expires = now + kChallengeLifetime;
    list.push_back(c);
  }
  return crypto::encode_b64(std::string_view(reinterpret_cast<const char*>(c.nonce.data()), c.nonce.size()));
}

// Counts what is stored, including expired nonces that no issue has swept yet.
std::size_t Challenges::outstanding(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(device_id);
  return it == pending_.end() ? 0 : it->second.size();
}

void Challenges::verify(const std::string& device_id, std::string_view key_b64, std::string_view method,
                        const tw_protocol::json::Value& params,
                        const std::optional<tw_protocol::approval::ApprovalProof>& proof) {
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // function wrapper would hand out a dangling reference to it.
  verify(device_id, key_b64, method, [&params]() -> const tw_protocol::json::Value& { return params; }, proof);
}

void Challenges::verify(const std::string& device_id, std::string_view key_b64, std::string_view method,
                        const std::function<const tw_protocol::json::Value&()>& params,
                        const std::optional<tw_protocol::approval::ApprovalProof>& proof) {
  if (!proof) throw tw::Error("device approval required");
  // Decoding comes before the lock and the lookup, so a proof that fails to decode throws without
  // using up the nonce.
  const std::string nonce = crypto::decode_b64_len(proof->nonce, 32, "approval nonce");
  const std::string sig = crypto::decode_b64_len(proof->sig, 64, "approval signature");
  const std::string key = crypto::decode_b64_len(key_b64, 65, "approval key");
  std::array<std::uint8_t, 32> raw{};
  std::memcpy(raw.data(), nonce.data(), raw.size());
  {
    std::lock_guard lock(mu_);
    auto dev = pending_.find(device_id);
    if (dev == pending_.end()) throw tw::Error("approval expired or already used");
    auto& list = dev->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const Challenge& c) { return c.nonce == raw; });
    if (it == list.end()) throw tw::Error("approval expired or already used");
    const auto expires = it->expires;
    // Lookup and removal share one hold of the lock, so of two calls with the same nonce only one
    // gets past here. The nonce is gone even if the expiry test or the signature then fails, and a
    // retry needs a new one from issue. The expiry is copied first because the erase invalidates
    // the iterator.
    list.erase(it);
    if (list.empty()) pending_.erase(dev);
    if (expires <= tw::SteadyClock::now()) throw tw::Error("approval expired");
  }
  // params is called only once the nonce is accepted, and outside the lock, so a slow or throwing
  // callback does not hold up other devices.
  const std::string msg = tw_protocol::approval::message(method, params(), raw);
  if (!verify_p256(key, msg, sig)) throw tw::Error("approval does not match this request");
}

namespace {
// These deleters let unique_ptr release the OpenSSL objects on every early return below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct DerFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> p256_public_key(std::string_view point) {
  // An uncompressed point is the tag 04 plus two 32-byte coordinates, 1 + 32 + 32 = 65 bytes. The
  // 33-byte compressed form is refused.
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  // Ownership is taken before the curve check so that a refused key is freed too.
  std::unique_ptr<EVP_PKEY, PkeyFree> owned(key);
  // fromdata keeps the point as given; the check refuses one off the curve.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}
}  // namespace

bool is_p256_point(std::string_view point) { return p256_public_key(point) != nullptr; }

bool verify_p256(std::string_view key, std::string_view message, std::string_view sig) {
  if (sig.size() != 64) return false;
  auto pkey = p256_public_key(key);
  if (!pkey) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  // The signature is r followed by s, each a 32-byte big-endian number: bytes 0 to 31 and 32 to
  // 63.
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  if (!s || !r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    // ECDSA_SIG_set0 takes over both numbers only on success, so on this path they are still ours
    // to free; BN_free accepts null.
    BN_free(r);
    BN_free(ss);
    return false;
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects an ECDSA signature in DER form, not the raw pair. Given a null
  // pointer, i2d allocates the buffer itself. The length varies with the values, up to 2 + 2 * (2
  // + 33) = 72 bytes, so der_len must be passed on.
  const int der_len = i2d_ECDSA_SIG(s.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, DerFree> der_owned(der);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) != 1)
    return false;
  const int ok = EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch gives 0 and an error may give a negative value, so only exactly 1 counts as
  // verified.
  return ok == 1;
}

}  // namespace tarnwell::approval
