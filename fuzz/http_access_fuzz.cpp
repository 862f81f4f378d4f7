// The HTTP access checks: a request passes the token check only with
// "Bearer <token>" exactly, a request over a loopback connection only when
// it names a loopback or allowed host (and so does its Origin), refusals
// carry the right status, dropping an Origin never refuses a request that
// passed, and host names come out lower case and stable.
//
// Input: a byte of flags, then the Host, Origin and Authorization values
// and a free text, one per line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mcp/http/access.hpp"

using namespace kestrova;
using kestrova::fuzz::check;
namespace http = kestrova::mcp::http;

namespace {

constexpr std::string_view token = "s3cret-Token";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Bearer <token>" read the way RFC 6750 writes it: scheme in any case, then
// blanks, then the token.
bool carriesToken(std::string_view auth) {
  auth = trimBlanks(auth);
  if (auth.size() < 7) return false;
  std::string scheme(auth.substr(0, 6));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme == "bearer" && (auth[6] == ' ' || auth[6] == '\t') && trimBlanks(auth.substr(7)) == token;
}

bool allowedName(const http::AccessPolicy& p, std::string_view name) {
  if (http::isLoopbackName(name)) return true;
  for (const auto& h : p.allowedHosts)
    if (h == name) return true;
  return false;
}

void checkHostName(std::string_view hp) {
  auto name = http::hostName(hp);
  if (!name) return;
  for (char c : *name) check(!(c >= 'A' && c <= 'Z'), "a host name with upper case", *name);
  bool v6 = name->find(':') != std::string::npos;
  auto again = http::hostName(v6 ? "[" + *name + "]" : *name);
  check(again && *again == *name, "a host name does not read back as itself", *name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 4; ++i) {
    size_t nl = in.find('\n');
    parts.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }

  http::AccessPolicy policy;
  if (flags & 1) policy.token = std::string(token);
  if (flags & 2) policy.allowedHosts = {"example.com", "fe80::1"};
  http::AccessRequest req;
  req.loopbackConnection = flags & 4;
  if (flags & 8) req.host = parts[0];
  if (flags & 16) req.origin = parts[1];
  if (flags & 32) req.authorization = parts[2];

  auto refusal = http::checkAccess(policy, req);
  if (refusal) {
    check(refusal->status == 401 || refusal->status == 403, "a refusal with another status");
    check(refusal->bearerChallenge == (refusal->status == 401), "a challenge on the wrong refusal");
    check(refusal->status != 401 || !policy.token.empty(), "401 without a token to ask for");
    check(refusal->text.find(token) == std::string_view::npos, "a refusal shows the token");
  } else {
    if (!policy.token.empty())
      check(req.authorization && carriesToken(*req.authorization), "passed without the token");
    if (req.loopbackConnection) {
      auto name = req.host ? http::hostName(*req.host) : std::nullopt;
      check(name && allowedName(policy, *name), "a loopback request passed naming another host");
    }
    http::AccessRequest noOrigin = req;
    noOrigin.origin.reset();
    check(!http::checkAccess(policy, noOrigin), "dropping the Origin refuses a request that passed");
  }
  // With the right token, a request refused only by the token check passes.
  if (refusal && refusal->status == 401) {
    http::AccessRequest withToken = req;
    std::string auth = "Bearer " + std::string(token);
    withToken.authorization = auth;
    check(!http::checkAccess(policy, withToken), "the right token is refused");
  }

  checkHostName(parts[0]);
  checkHostName(parts[3]);
  check(http::constantTimeEquals(parts[2], parts[3]) == (parts[2] == parts[3]),
        "constantTimeEquals is wrong");
  return 0;
}
