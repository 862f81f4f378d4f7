/*
 * Opens libcrypto at run time and fills a table with the addresses of its functions. The first
 * call of crypto() does the work, and later calls get the same table. A failure is not thrown but
 * left as text in the table's error, with some or all of the pointers null, so that text has to be
 * read before calling through them.
 */
#include "auth/crypto_api.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace kestrova::auth {
namespace {

CryptoApi load() {
  CryptoApi api;
  // RTLD_NOW resolves the library's own references here, so a broken installation fails at this
  // point and not in the middle of a check. RTLD_LOCAL keeps its names from libraries loaded
  // later.
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    api.error = std::string("loading libcrypto: ") + (why ? why : "unknown error");
    return api;
  }
  // The cast takes its type from the field, so the two cannot drift apart. Only the first missing
  // name is reported, though binding goes on.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (!fn && api.error.empty()) api.error = std::string("loading libcrypto: no symbol ") + name;
  };
  bind(api.BN_bin2bn, "BN_bin2bn");
  bind(api.BN_free, "BN_free");
  bind(api.BN_num_bits, "BN_num_bits");
  bind(api.ECDSA_SIG_free, "ECDSA_SIG_free");
  bind(api.ECDSA_SIG_new, "ECDSA_SIG_new");
  bind(api.ECDSA_SIG_set0, "ECDSA_SIG_set0");
  bind(api.EVP_DigestVerify, "EVP_DigestVerify");
  bind(api.EVP_DigestVerifyInit, "EVP_DigestVerifyInit");
  bind(api.EVP_MD_CTX_free, "EVP_MD_CTX_free");
  bind(api.EVP_MD_CTX_new, "EVP_MD_CTX_new");
  bind(api.EVP_PKEY_CTX_free, "EVP_PKEY_CTX_free");
  bind(api.EVP_PKEY_CTX_new_from_name, "EVP_PKEY_CTX_new_from_name");
  bind(api.EVP_PKEY_CTX_new_from_pkey, "EVP_PKEY_CTX_new_from_pkey");
  bind(api.EVP_PKEY_CTX_set_rsa_mgf1_md, "EVP_PKEY_CTX_set_rsa_mgf1_md");
  bind(api.EVP_PKEY_CTX_set_rsa_padding, "EVP_PKEY_CTX_set_rsa_padding");
  bind(api.EVP_PKEY_CTX_set_rsa_pss_saltlen, "EVP_PKEY_CTX_set_rsa_pss_saltlen");
  bind(api.EVP_PKEY_free, "EVP_PKEY_free");
  bind(api.EVP_PKEY_fromdata, "EVP_PKEY_fromdata");
  bind(api.EVP_PKEY_fromdata_init, "EVP_PKEY_fromdata_init");
  bind(api.EVP_PKEY_public_check, "EVP_PKEY_public_check");
  bind(api.EVP_sha256, "EVP_sha256");
  bind(api.EVP_sha384, "EVP_sha384");
  bind(api.EVP_sha512, "EVP_sha512");
  bind(api.OSSL_PARAM_BLD_free, "OSSL_PARAM_BLD_free");
  bind(api.OSSL_PARAM_BLD_new, "OSSL_PARAM_BLD_new");
  bind(api.OSSL_PARAM_BLD_push_BN, "OSSL_PARAM_BLD_push_BN");
  bind(api.OSSL_PARAM_BLD_push_octet_string, "OSSL_PARAM_BLD_push_octet_string");
  bind(api.OSSL_PARAM_BLD_push_utf8_string, "OSSL_PARAM_BLD_push_utf8_string");
  bind(api.OSSL_PARAM_BLD_to_param, "OSSL_PARAM_BLD_to_param");
  bind(api.OSSL_PARAM_free, "OSSL_PARAM_free");
  bind(api.i2d_ECDSA_SIG, "i2d_ECDSA_SIG");
  // The library stays loaded for the life of the process.
  return api;
}

}  // namespace

const CryptoApi& crypto() {
  // Threads that arrive during the load wait for it. A failed load is kept too: it is not tried
  // again.
  static const CryptoApi api = load();
  return api;
}

}  // namespace kestrova::auth
