/*
 * Turns the KESTROVA_ORVALIS_ variables into the client's TLS options, or into an error that names
 * the offending variable. The insecure switch and the certificate and key pairing are judged first
 * and the files are tried last, so a malformed setting is reported before the file system is
 * touched. Nothing is kept between calls: the options go back by value, and the warning is worked
 * out from them alone.
 */
#include "app/orvalis_tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/strings.hpp"

namespace kestrova::app {
namespace {

using base::cat;

// A value of blanks only counts as unset: a settings file line such as
// "KESTROVA_ORVALIS_CA_FILE=" leaves the default in place.
std::string valueOf(const Environment& env, const char* name) {
  const char* raw = env(name);
  if (!raw) return {};
  // Trimming serves only the blank test; a path with other characters is returned exactly as
  // given, outer blanks included.
  return std::string(base::trimBlanks(raw)).empty() ? std::string() : std::string(raw);
}

// Opening is not enough: a folder opens too, and only reading it fails.
base::Expected<void> readable(const char* name, const std::string& path) {
  auto refused = [&](int err) {
    return base::unexpected(
        base::Error(cat(name, ": cannot read ", base::quote(path), ": ", std::strerror(err))));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused(errno);
  char byte;
  ssize_t n = ::read(fd, &byte, 1);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // Zero bytes read is no failure, so an empty file passes; what a file holds is not examined.
  if (n < 0) return refused(err);
  return {};
}

}  // namespace

base::Expected<ov::TlsOptions> orvalisTlsFromEnvironment(const Environment& env) {
  ov::TlsOptions tls;
  tls.caFile = valueOf(env, "KESTROVA_ORVALIS_CA_FILE");
  tls.clientCert = valueOf(env, "KESTROVA_ORVALIS_CLIENT_CERT");
  tls.clientKey = valueOf(env, "KESTROVA_ORVALIS_CLIENT_KEY");

  if (const char* raw = env("KESTROVA_ORVALIS_INSECURE")) {
    std::string_view v = base::trimBlanks(raw);
    if (v == "1")
      tls.insecure = true;
    else if (!v.empty() && v != "0")
      return base::unexpected(base::Error(cat("KESTROVA_ORVALIS_INSECURE: invalid value ", base::quote(raw),
                                              ": expected 1 (no check of the server's certificate) or 0")));
  }

  // The two must be both empty or both set. With only the certificate given, clientKey is empty,
  // so the message says KESTROVA_ORVALIS_CLIENT_CERT is set but KESTROVA_ORVALIS_CLIENT_KEY is
  // not.
  if (tls.clientCert.empty() != tls.clientKey.empty()) {
    const char* set = tls.clientCert.empty() ? "KESTROVA_ORVALIS_CLIENT_KEY" : "KESTROVA_ORVALIS_CLIENT_CERT";
    const char* unset =
        tls.clientCert.empty() ? "KESTROVA_ORVALIS_CLIENT_CERT" : "KESTROVA_ORVALIS_CLIENT_KEY";
    return base::unexpected(
        base::Error(cat(set, " is set but ", unset, " is not: a client certificate needs both")));
  }

  const std::pair<const char*, const std::string*> files[] = {
      {"KESTROVA_ORVALIS_CA_FILE", &tls.caFile},
      {"KESTROVA_ORVALIS_CLIENT_CERT", &tls.clientCert},
      {"KESTROVA_ORVALIS_CLIENT_KEY", &tls.clientKey},
  };
  for (const auto& [name, path] : files)
    if (!path->empty())
      if (auto r = readable(name, *path); !r) return base::unexpected(std::move(r.error()));
  return tls;
}

std::string orvalisTlsWarning(const ov::TlsOptions& tls) {
  if (!tls.insecure) return {};
  return "KESTROVA_ORVALIS_INSECURE=1: the Orvalis server's certificate and host name are not checked";
}

}  // namespace kestrova::app
