/*
 * Reads a JWK Set into public keys that libcrypto can verify with. parseJwks walks the array and
 * hands each usable entry to the RSA or EC reader; both decode the key's numbers, put them in a
 * parameter builder and finish in fromData, which makes and checks the key. A reader's error text
 * travels back up and ends in the skipped list, so one bad key does not cost the others.
 * Everything here calls through the table of crypto(), whose error parseJwks tests first.
 */
#include "auth/jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "auth/base64url.hpp"
#include "auth/crypto_api.hpp"
#include "json/value.hpp"

namespace kestrova::auth {
namespace {

constexpr int kMinRsaBits = 2048;

// The deleters go through crypto() because libcrypto is loaded at run time, with no functions
// linked in to name directly. They run only for pointers that are not null.
struct BnFree {
  void operator()(BIGNUM* b) const { crypto().BN_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { crypto().OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { crypto().OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { crypto().EVP_PKEY_CTX_free(c); }
};

// The pointer leads into v and lasts no longer than it. A member of another kind counts as absent.
const std::string* stringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? &m->text : nullptr;
}

// Decodes a base64url member to raw bytes. An empty value is an error like a malformed one, so the
// callers never see a number of no bytes.
base::Expected<std::string, std::string> member64(const json::Value& v, std::string_view key) {
  const std::string* s = stringMember(v, key);
  if (!s) return base::unexpected(std::string("no \"") + std::string(key) + "\"");
  auto bytes = decodeBase64Url(*s);
  if (!bytes || bytes->empty()) return base::unexpected(std::string("bad \"") + std::string(key) + "\"");
  return std::move(*bytes);
}

// Builds a public key of `type` ("RSA" or "EC") from OpenSSL parameters.
base::Expected<std::shared_ptr<evp_pkey_st>, std::string> fromData(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder holds only pointers to the big numbers pushed into it until this call copies them,
  // so the caller must keep them alive up to here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(crypto().OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(crypto().EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || crypto().EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      crypto().EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !raw) {
    return base::unexpected(std::string("not a valid key"));
  }
  Pkey key(raw);
  // fromdata takes the numbers as given; a point off the curve, or an RSA
  // modulus that is no modulus, is caught here rather than at every check.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(
      crypto().EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || crypto().EVP_PKEY_public_check(check.get()) <= 0)
    return base::unexpected(std::string("not a valid key"));
  // The deleter goes along because shared_ptr would otherwise use delete. Should its own
  // allocation throw, it still runs the deleter, so releasing first leaks nothing.
  return std::shared_ptr<evp_pkey_st>(key.release(), PkeyFree{});
}

base::Expected<std::shared_ptr<evp_pkey_st>, std::string> rsaKey(const json::Value& v) {
  auto n = member64(v, "n");
  if (!n) return base::unexpected(n.error());
  auto e = member64(v, "e");
  if (!e) return base::unexpected(e.error());
  std::unique_ptr<BIGNUM, BnFree> bn(crypto().BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                                                        static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(crypto().BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                                                        static_cast<int>(e->size()), nullptr));
  if (!bn || !be) return base::unexpected(std::string("not a valid key"));
  // Counts from the highest set bit, so leading zero bytes do not help a short modulus: 256 bytes
  // that begin with a zero byte make at most 2040 bits and are refused.
  if (crypto().BN_num_bits(bn.get()) < kMinRsaBits)
    return base::unexpected(std::string("RSA key under 2048 bits"));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(crypto().OSSL_PARAM_BLD_new());
  if (!bld || !crypto().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !crypto().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return base::unexpected(std::string("not a valid key"));
  }
  return fromData("RSA", bld.get());
}

base::Expected<std::shared_ptr<evp_pkey_st>, std::string> ecKey(const json::Value& v) {
  auto x = member64(v, "x");
  if (!x) return base::unexpected(x.error());
  auto y = member64(v, "y");
  if (!y) return base::unexpected(y.error());
  // Each coordinate must have its full width; one sent as 31 bytes, its leading zero dropped, is
  // refused and not padded.
  if (x->size() != 32 || y->size() != 32) return base::unexpected(std::string("not a P-256 point"));
  // 1 + 32 + 32 = 65 bytes. The string has to live until fromData returns, as the builder may
  // still point into it.
  std::string point = "\x04" + *x + *y;  // the uncompressed form
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(crypto().OSSL_PARAM_BLD_new());
  if (!bld ||
      !crypto().OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !crypto().OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                 point.size())) {
    return base::unexpected(std::string("not a valid key"));
  }
  return fromData("EC", bld.get());
}

}  // namespace

void PkeyFree::operator()(evp_pkey_st* k) const { crypto().EVP_PKEY_free(k); }

// The pointers lead into keys and hold only while that vector is neither changed nor destroyed. An
// empty kid finds the keys that came without one.
std::vector<const Jwk*> KeySet::withKid(std::string_view kid) const {
  std::vector<const Jwk*> out;
  for (const Jwk& k : keys) {
    if (k.kid == kid) out.push_back(&k);
  }
  return out;
}

base::Expected<KeySet, std::string> parseJwks(std::string_view text) {
  // Without the library the function pointers may be null, so this comes before any key is built
  // and fails the whole set.
  if (const std::string& missing = crypto().error; !missing.empty()) return base::unexpected(missing);
  auto doc = json::parse(text);
  if (!doc) return base::unexpected("JWK Set does not parse: " + doc.error().message);
  const json::Value* keys = doc->isObject() ? doc->find("keys") : nullptr;
  if (!keys || !keys->isArray()) return base::unexpected(std::string("not a JWK Set: no \"keys\" array"));
  KeySet set;
  for (const json::Value& k : keys->items) {
    // Items that are not objects are dropped without an entry in skipped.
    if (!k.isObject()) continue;
    const std::string* kid = stringMember(k, "kid");
    std::string name = kid ? *kid : std::string("(no kid)");
    const std::string* kty = stringMember(k, "kty");
    const std::string* use = stringMember(k, "use");
    // A key without a "use" is taken as a signature key.
    if (use && *use != "sig") {
      set.skipped.push_back(name + ": not a signature key");
      continue;
    }
    Jwk jwk;
    if (kid) jwk.kid = *kid;
    if (const std::string* alg = stringMember(k, "alg")) jwk.alg = *alg;
    // Starts as an error, so that no path can pass for a key it did not build.
    base::Expected<std::shared_ptr<evp_pkey_st>, std::string> pkey = base::unexpected(std::string());
    if (kty && *kty == "RSA") {
      jwk.type = KeyType::Rsa;
      pkey = rsaKey(k);
    } else if (kty && *kty == "EC") {
      const std::string* crv = stringMember(k, "crv");
      if (!crv || *crv != "P-256") {
        set.skipped.push_back(name + ": unsupported curve");
        continue;
      }
      jwk.type = KeyType::EcP256;
      pkey = ecKey(k);
    } else {
      set.skipped.push_back(name + ": unsupported key type");
      continue;
    }
    if (!pkey) {
      set.skipped.push_back(name + ": " + pkey.error());
      continue;
    }
    jwk.pkey = std::move(*pkey);
    set.keys.push_back(std::move(jwk));
  }
  // A set whose keys were all skipped is still a success, with keys empty.
  return set;
}

}  // namespace kestrova::auth
