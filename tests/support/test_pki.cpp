/*
 * Builds a small set of certificates by running the openssl command line step by step. Two
 * self-signed authorities come first, then the first of them signs a server and a client
 * certificate. The steps hand results on through files in the target folder, named after each
 * certificate, so an authority must exist before a leaf it signs.
 */
#include "support/test_pki.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;

// The command changes into dir, so args name files relative to it. Each run overwrites
// openssl.log, so the exception carries just the failing command's output.
void openssl(const fs::path& dir, const std::string& args) {
  std::string cmd = "cd '" + dir.string() + "' && openssl " + args + " >openssl.log 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::stringstream out;
    out << std::ifstream(dir / "openssl.log").rdbuf();
    throw std::runtime_error("openssl " + args + " failed: " + out.str());
  }
}

// P-256 keys: quick to make, and every TLS stack takes them.
constexpr const char* newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void authority(const fs::path& dir, const std::string& name) {
  openssl(dir,
          std::string("req -x509 ") + newKey + " -keyout " + name + ".key -out " + name +
              ".pem -days 2 -subj '/CN=" + name + " test authority'" +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

void leaf(const fs::path& dir, const std::string& name, const std::string& ca,
          const std::string& extensions) {
  // The temporary stream closes at the end of this statement, so the extensions are written out
  // before openssl reads them.
  std::ofstream(dir / (name + ".ext")) << extensions << "\n";
  openssl(dir, std::string("req ") + newKey + " -keyout " + name + ".key -out " + name +
                   ".csr -subj '/CN=" + name + "'");
  openssl(dir, "x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -out " + name + ".pem -days 2 -extfile " + name + ".ext");
}

}  // namespace

TestPki::TestPki(const fs::path& dir) {
  fs::create_directories(dir);
  authority(dir, "ca");
  authority(dir, "other-ca");
  leaf(dir, "server", "ca",
       "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE");
  leaf(dir, "client", "ca", "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE");
  auto at = [&](const char* f) { return (dir / f).string(); };
  caCert = at("ca.pem");
  otherCaCert = at("other-ca.pem");
  serverCert = at("server.pem");
  serverKey = at("server.key");
  clientCert = at("client.pem");
  clientKey = at("client.key");
}

}  // namespace kestrova::testing
