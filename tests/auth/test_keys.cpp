/*
 * Makes or loads the test keys through OpenSSL, writes them out as JWK or PEM, and signs tokens
 * with them. Each key is created on first use and lives as long as the process; the RSA keys are
 * also kept on disk for later processes, the EC key is not. The token builders join the encoded
 * header and claims with a dot, sign that text and append the signature. They do not read the
 * header, so its alg and the algorithm really used can be made to disagree.
 */
#include "auth/test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "auth/base64url.hpp"

namespace kestrova::auth::test {
namespace {

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

// Gives the number as big-endian bytes without leading zeros, the form a JWK wants for n and e:
// the exponent 65537 becomes the three bytes 01 00 01, which encode to AQAB. OpenSSL allocates the
// BIGNUM because bn starts out null, so it is freed here.
std::string bnParam(evp_pkey_st* k, const char* name) {
  BIGNUM* bn = nullptr;
  need(EVP_PKEY_get_bn_param(k, name, &bn) == 1, name);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

// Takes over the caller's reference; copies of a TestKey share the key, and the last one frees it.
TestKey::TestKey(evp_pkey_st* k) : key_(k, EVP_PKEY_free) { need(k != nullptr, "keygen"); }

namespace {

// A 2048-bit RSA key takes a good part of a second to make, and every test
// runs as a process of its own: the keys are made once and kept in the
// temporary directory for the test processes after. Any key does, so a file
// that is missing, unreadable or of the wrong type is simply made anew; it
// is written under another name and renamed, so that a process never reads
// a file half written by another.
evp_pkey_st* keptKey(const std::string& name, evp_pkey_st* (*make)()) {
  namespace fs = std::filesystem;
  // Passed to the filesystem calls so that they do not throw, and not looked at: if one fails, the
  // key is still returned from memory and merely not kept.
  std::error_code ec;
  // The user id keeps users of one machine from meeting in the same directory.
  const fs::path dir = fs::temp_directory_path(ec) / ("kestrova-test-keys-" + std::to_string(getuid()));
  const fs::path file = dir / (name + ".pem");
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // The expected type follows from the name, so a key kept under a name starting with ec must be
    // EC and one under another name RSA.
    if (k && EVP_PKEY_is_a(k, name.starts_with("ec") ? "EC" : "RSA")) return k;
    EVP_PKEY_free(k);
  }
  EVP_PKEY* k = make();
  need(k != nullptr, "keygen");
  fs::create_directories(dir, ec);
  // The process id keeps two processes making the same key from writing to one file, and staying
  // in the same directory lets the rename replace the target in one step.
  const fs::path part = dir / (name + ".pem." + std::to_string(getpid()));
  if (FILE* f = std::fopen(part.c_str(), "w")) {
    bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that the file is closed even after a failed write; its result counts
    // because buffered data may only fail to be written there.
    ok = std::fclose(f) == 0 && ok;
    if (ok) fs::rename(part, file, ec);
    // Clears away a failed attempt; after a successful rename there is nothing left under this
    // name.
    fs::remove(part, ec);
  }
  return k;
}

}  // namespace

// Index 0 gives the first key and any other index the second.
const TestKey& TestKey::rsa(int which) {
  if (which == 0) {
    static TestKey first(keptKey("rsa2048-a", [] { return EVP_RSA_gen(2048); }));
    return first;
  }
  static TestKey second(keptKey("rsa2048-b", [] { return EVP_RSA_gen(2048); }));
  return second;
}

const TestKey& TestKey::weakRsa() {
  static TestKey key(keptKey("rsa1024", [] { return EVP_RSA_gen(1024); }));
  return key;
}

const TestKey& TestKey::ec() {
  static TestKey key(EVP_EC_gen("P-256"));
  return key;
}

// kid and alg are pasted in unescaped, so they must not contain quotes or backslashes. An empty
// alg leaves the member out, and the key is then not bound to one algorithm.
std::string TestKey::jwk(std::string_view kid, std::string_view alg) const {
  std::string j = "{\"kid\":\"" + std::string(kid) + "\",\"use\":\"sig\"";
  if (!alg.empty()) j += ",\"alg\":\"" + std::string(alg) + "\"";
  if (EVP_PKEY_is_a(key_.get(), "RSA")) {
    j += ",\"kty\":\"RSA\",\"n\":\"" + encodeBase64Url(bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N)) +
         "\",\"e\":\"" + encodeBase64Url(bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E)) + "\"";
  } else {
    // An uncompressed P-256 point is one format byte, 32 bytes of x and 32 of y, 65 in all; hence
    // the offsets 1 and 33 below. The fixed width keeps leading zeros, which a JWK needs here.
    unsigned char point[65];
    size_t len = 0;
    need(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) ==
                 1 &&
             len == 65,
         "EC point");
    std::string_view p(reinterpret_cast<const char*>(point), len);
    j += ",\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"" + encodeBase64Url(p.substr(1, 32)) + "\",\"y\":\"" +
         encodeBase64Url(p.substr(33, 32)) + "\"";
  }
  return j + "}";
}

std::string TestKey::publicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  need(bio && PEM_write_bio_PUBKEY(bio, key_.get()) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string TestKey::sign(std::string_view alg, std::string_view input, bool der) const {
  // The hash is read off the end of the name: RS512 gives SHA-512, and a name ending in neither
  // 384 nor 512 gives SHA-256.
  const EVP_MD* md = alg.ends_with("384") ? EVP_sha384() : alg.ends_with("512") ? EVP_sha512() : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  need(ctx && EVP_DigestSignInit(ctx, &pctx, md, nullptr, key_.get()) == 1, "sign init");
  // JWS wants a PSS salt as long as the digest, 32 bytes for PS256. This has to be set after the
  // init and before signing.
  if (alg.starts_with("PS")) {
    need(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
         "PSS");
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  // With no buffer this only reports the largest size; the second call signs and sets the true
  // length, which for ECDSA can be shorter, hence the resize.
  need(EVP_DigestSign(ctx, nullptr, &len, in, input.size()) == 1, "sign size");
  std::string sig(len, '\0');
  need(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) == 1,
       "sign");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  if (!alg.starts_with("ES") || der) return sig;
  auto p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  need(es != nullptr, "DER signature");
  // r and s are each padded on the left to 32 bytes; without that a short r would shift s and
  // spoil the signature. The 64 bytes fit P-256 only.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

// Members are joined as they come, so a test can slip in one that is not a key or not even an
// object.
std::string jwks(std::initializer_list<std::string> keys) {
  std::string s = "{\"keys\":[";
  bool first = true;
  for (const std::string& k : keys) {
    if (!first) s += ",";
    first = false;
    s += k;
  }
  return s + "]}";
}

std::string signedToken(std::string_view header, std::string_view claims, const TestKey& key,
                        std::string_view alg) {
  std::string input = encodeBase64Url(header) + "." + encodeBase64Url(claims);
  return input + "." + encodeBase64Url(key.sign(alg, input));
}

std::string hs256Token(std::string_view header, std::string_view claims, std::string_view secret) {
  std::string input = encodeBase64Url(header) + "." + encodeBase64Url(claims);
  unsigned char mac[64];
  size_t len = 0;
  need(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac,
                 &len) != nullptr,
       "HMAC");
  // len is now the true size of the MAC, 32 bytes for SHA-256, so the unused half of the buffer
  // stays out of the token.
  return input + "." + encodeBase64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace kestrova::auth::test
