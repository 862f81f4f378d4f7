#pragma once

// Who may talk to the HTTP transport. A local server that answers any Host
// and any Origin can be driven from a web page through DNS rebinding, so a
// request over a loopback connection must name a loopback host, and a
// browser's Origin must match. An optional bearer token guards the rest.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mcp::http {

// Where an OAuth resource server's metadata document is served and what its
// challenges name; the transport takes them as they are.
struct ResourceMetadata {
  // Request paths that serve `body` (no query); empty: none.
  std::vector<std::string> paths;
  std::string body;  // the JSON document
  // The document's URL, which every challenge points clients to.
  std::string url;
  // What every request must hold: named in the challenges' scope=.
  std::vector<std::string> scopes;
};

struct AccessPolicy {
  // Required in "Authorization: Bearer <token>" when not empty. Never logged.
  std::string token;
  // Host names (lower case, IPv6 without brackets) that the Host and the
  // Origin checks accept besides the loopback ones.
  std::vector<std::string> allowedHosts;
  // An OAuth resource server instead of the shared token (the two exclude
  // each other): every request is checked by it, and the protected resource
  // metadata is served. Null: none.
  std::shared_ptr<class Authenticator> authenticator;
  ResourceMetadata resourceMetadata;
};

// What the checks look at; an absent header is nullopt.
struct AccessRequest {
  bool loopbackConnection = false;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
};

struct AccessRefusal {
  unsigned status = 403;
  std::string_view text;
  bool bearerChallenge = false;  // answer with "WWW-Authenticate: Bearer"
};

std::optional<AccessRefusal> checkAccess(const AccessPolicy& policy, const AccessRequest& req);
// The Host and Origin checks alone, which come before any token.
std::optional<AccessRefusal> checkHostAndOrigin(const AccessPolicy& policy, const AccessRequest& req);

// The host name of a Host header value or URL authority ("Example.com:80"
// -> "example.com", "[::1]:8080" -> "::1"); nullopt when it is malformed.
std::optional<std::string> hostName(std::string_view hostPort);

// "localhost", 127.0.0.0/8 and ::1 (also as IPv4-mapped IPv6).
bool isLoopbackName(std::string_view name);

// Whether an Authorization header value is "Bearer <token>" with this
// token (the scheme in any case), compared in constant time.
bool bearerMatches(std::optional<std::string_view> authorization, std::string_view token);

// Compares without an early exit, so the time taken does not tell how much
// of a guess was right.
bool constantTimeEquals(std::string_view given, std::string_view secret);

}  // namespace kestrova::mcp::http
