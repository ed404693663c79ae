#pragma once
// A phone's approval key made with OpenSSL, for the approval tests and the
// approval benchmark: the 65-byte public point and signatures in DER or in
// the 64-byte r||s form phones send.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace tw_daemon_test {

struct P256Phone {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  P256Phone() = default;
  P256Phone(const P256Phone&) = delete;
  P256Phone& operator=(const P256Phone&) = delete;
  ~P256Phone() { EVP_PKEY_free(key); }

  std::string point() const {
    unsigned char p[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, p, sizeof p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  std::string der(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
    unsigned char out[80];
    std::size_t len = sizeof out;
    EVP_DigestSign(md, out, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<const char*>(out), len);
  }
  std::string rs(std::string_view message) const {
    const std::string d = der(message);
    const auto* p = reinterpret_cast<const unsigned char*>(d.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(d.size()));
    unsigned char out[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<const char*>(out), 64);
  }
};

}  // namespace tw_daemon_test
