#pragma once

// OpenSSL's libcrypto, loaded when the first key or token needs it. Linked
// directly, it was loaded by every start of the program, OAuth or not, and
// doubled the time to the first answer over stdio (0.8 ms of its own
// relocations and initialisers).

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

namespace kestrova::auth {

// The functions the key reading and the signature checks call, named as
// libcrypto names them.
struct CryptoApi {
  std::string error;  // why libcrypto could not be loaded; empty when it was

  decltype(&::BN_bin2bn) BN_bin2bn = nullptr;
  decltype(&::BN_free) BN_free = nullptr;
  decltype(&::BN_num_bits) BN_num_bits = nullptr;
  decltype(&::ECDSA_SIG_free) ECDSA_SIG_free = nullptr;
  decltype(&::ECDSA_SIG_new) ECDSA_SIG_new = nullptr;
  decltype(&::ECDSA_SIG_set0) ECDSA_SIG_set0 = nullptr;
  decltype(&::EVP_DigestVerify) EVP_DigestVerify = nullptr;
  decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_name) EVP_PKEY_CTX_new_from_name = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_pkey) EVP_PKEY_CTX_new_from_pkey = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_mgf1_md) EVP_PKEY_CTX_set_rsa_mgf1_md = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_padding) EVP_PKEY_CTX_set_rsa_padding = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_pss_saltlen) EVP_PKEY_CTX_set_rsa_pss_saltlen = nullptr;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
  decltype(&::EVP_PKEY_fromdata) EVP_PKEY_fromdata = nullptr;
  decltype(&::EVP_PKEY_fromdata_init) EVP_PKEY_fromdata_init = nullptr;
  decltype(&::EVP_PKEY_public_check) EVP_PKEY_public_check = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_sha384) EVP_sha384 = nullptr;
  decltype(&::EVP_sha512) EVP_sha512 = nullptr;
  decltype(&::OSSL_PARAM_BLD_free) OSSL_PARAM_BLD_free = nullptr;
  decltype(&::OSSL_PARAM_BLD_new) OSSL_PARAM_BLD_new = nullptr;
  decltype(&::OSSL_PARAM_BLD_push_BN) OSSL_PARAM_BLD_push_BN = nullptr;
  decltype(&::OSSL_PARAM_BLD_push_octet_string) OSSL_PARAM_BLD_push_octet_string = nullptr;
  decltype(&::OSSL_PARAM_BLD_push_utf8_string) OSSL_PARAM_BLD_push_utf8_string = nullptr;
  decltype(&::OSSL_PARAM_BLD_to_param) OSSL_PARAM_BLD_to_param = nullptr;
  decltype(&::OSSL_PARAM_free) OSSL_PARAM_free = nullptr;
  decltype(&::i2d_ECDSA_SIG) i2d_ECDSA_SIG = nullptr;
};

// Loads libcrypto once (thread-safe); check `error` before calling.
const CryptoApi& crypto();

}  // namespace kestrova::auth
