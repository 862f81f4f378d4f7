#pragma once

// Certificates for TLS tests, made when the test runs with the openssl
// command line into a folder of the test's own: no key material lives in the
// repository. Two unrelated authorities; the first signs a server
// certificate for 127.0.0.1 and localhost and a client certificate.

#include <filesystem>
#include <string>

namespace kestrova::testing {

struct TestPki {
  // Creates `dir` when missing; throws std::runtime_error with openssl's
  // output when a step fails.
  explicit TestPki(const std::filesystem::path& dir);

  std::string caCert, otherCaCert;  // PEM certificates of the two authorities
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;  // signed by the first authority
};

}  // namespace kestrova::testing
