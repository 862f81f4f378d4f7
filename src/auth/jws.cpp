/*
 * Splits a compact token into its parts and verifies its signature with a key from the issuer's
 * set. parseCompact only decodes: what it returns is unproven until verifySignature has accepted
 * the signing input and signature under a chosen algorithm and key. The algorithm table serves
 * both name lookups, and digestFor and keyTypeFor derive from an algorithm the hash and the kind
 * of key it needs.
 */
#include "auth/jws.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "auth/base64url.hpp"
#include "auth/crypto_api.hpp"

namespace kestrova::auth {
namespace {

struct AlgInfo {
  Alg alg;
  std::string_view name;
};
// The algorithms a token may name. A name not listed here, "none" and "HS256" among them, gets
// nullopt from algFromName.
constexpr AlgInfo kAlgs[] = {
    {Alg::RS256, "RS256"}, {Alg::RS384, "RS384"}, {Alg::RS512, "RS512"}, {Alg::PS256, "PS256"},
    {Alg::PS384, "PS384"}, {Alg::PS512, "PS512"}, {Alg::ES256, "ES256"},
};

const EVP_MD* digestFor(Alg a) {
  switch (a) {
    case Alg::RS384:
    case Alg::PS384: return crypto().EVP_sha384();
    case Alg::RS512:
    case Alg::PS512: return crypto().EVP_sha512();
    // RS256, PS256 and ES256 come here; a new algorithm with another digest needs its own case.
    default: return crypto().EVP_sha256();
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { crypto().EVP_MD_CTX_free(c); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { crypto().ECDSA_SIG_free(s); }
};

// r||s, each 32 bytes big-endian, as the DER SEQUENCE OpenSSL verifies.
std::optional<std::string> rawToDer(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  auto bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(crypto().ECDSA_SIG_new());
  BIGNUM* r = crypto().BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = crypto().BN_bin2bn(bytes + 32, 32, nullptr);
  // On success set0 hands r and s to sig, which frees them from then on. On failure they are still
  // ours, and BN_free accepts null.
  if (!sig || !r || !s || !crypto().ECDSA_SIG_set0(sig.get(), r, s)) {
    crypto().BN_free(r);
    crypto().BN_free(s);
    return std::nullopt;
  }
  // The first call only measures. The length varies, since DER drops leading zeros and adds a zero
  // byte before a set top bit: at most 2 + 2 * (2 + 33) = 72 bytes.
  int len = crypto().i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(static_cast<size_t>(len), '\0');
  // i2d moves this pointer past what it writes, so it is a separate variable.
  auto out = reinterpret_cast<unsigned char*>(der.data());
  if (crypto().i2d_ECDSA_SIG(sig.get(), &out) != len) return std::nullopt;
  return der;
}

// Writes out only on success.
bool isObjectJson(std::string_view part, json::Value& out) {
  auto bytes = decodeBase64Url(part);
  if (!bytes) return false;
  auto v = json::parse(*bytes);
  if (!v || !v->isObject()) return false;
  out = std::move(*v);
  return true;
}

}  // namespace

std::optional<Alg> algFromName(std::string_view name) {
  for (const AlgInfo& a : kAlgs) {
    if (a.name == name) return a.alg;
  }
  return std::nullopt;
}

std::string_view algName(Alg a) {
  for (const AlgInfo& i : kAlgs) {
    if (i.alg == a) return i.name;
  }
  return {};
}

// Relies on ES256 being the one algorithm here that is not RSA.
KeyType keyTypeFor(Alg a) { return a == Alg::ES256 ? KeyType::EcP256 : KeyType::Rsa; }

std::optional<CompactJws> parseCompact(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  // Exactly two dots: a third would mean another form, such as the five parts of an encrypted
  // token.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  CompactJws jws;
  if (!isObjectJson(token.substr(0, first), jws.header)) return std::nullopt;
  if (!isObjectJson(token.substr(first + 1, second - first - 1), jws.claims)) return std::nullopt;
  auto sig = decodeBase64Url(token.substr(second + 1));
  if (!sig) return std::nullopt;
  // The signature covers the encoded text as it was sent, not the parsed JSON: for "aa.bb.cc" the
  // input is "aa.bb".
  jws.signingInput = token.substr(0, second);
  jws.signature = std::move(*sig);
  return jws;
}

bool verifySignature(Alg alg, const Jwk& key, std::string_view input, std::string_view signature) {
  // A key exists only once libcrypto was loaded.
  if (keyTypeFor(alg) != key.type || !key.pkey) return false;
  // Declared outside the block because signature becomes a view of it and is read at the end.
  std::string der;
  if (alg == Alg::ES256) {
    auto d = rawToDer(signature);
    if (!d) return false;
    der = std::move(*d);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(crypto().EVP_MD_CTX_new());
  // Belongs to ctx once set, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || crypto().EVP_DigestVerifyInit(ctx.get(), &pctx, digestFor(alg), nullptr, key.pkey.get()) <= 0) {
    return false;
  }
  // The RS algorithms skip this, PKCS #1 v1.5 being OpenSSL's default padding for RSA keys.
  if (alg == Alg::PS256 || alg == Alg::PS384 || alg == Alg::PS512) {
    // The salt is as long as the digest, and MGF1 uses the same digest.
    if (crypto().EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        crypto().EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
        crypto().EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digestFor(alg)) <= 0) {
      return false;
    }
  }
  // Only 1 means valid: 0 is a mismatch and a negative value an error, which a plain truth test
  // would accept.
  return crypto().EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size()) == 1;
}

}  // namespace kestrova::auth
