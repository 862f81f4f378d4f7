#pragma once

// Tells who sends a request from its access token, when the server is an
// OAuth resource server. The transport asks before it routes a request; it
// writes the answers (401 with the challenge, 403, 503) itself, from the
// verdict's kind, so that an authenticator knows nothing of HTTP.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/caller.hpp"

namespace kestrova::mcp::http {

struct AuthVerdict {
  enum class Kind {
    Admitted,           // `caller` says who
    NoToken,            // no bearer token: 401 with the challenge alone
    InvalidToken,       // a token that does not check out: 401, error="invalid_token"
    InsufficientScope,  // a valid token without a required scope: 403, error="insufficient_scope"
    Unavailable,        // the keys to check it are not at hand yet: 503, not a wrong 401
  };
  Kind kind = Kind::NoToken;
  model::CallerRef caller;  // when Admitted
  // For the audit record and the log: why a token was refused, in words that
  // never quote the token ("expired", "wrong audience", ...).
  std::string reason;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Decides on the request's Authorization header values (every one of
  // them, in order: two are refused). `done` is called exactly once: at once
  // when the answer is at hand, which is the common case of a token seen
  // before, or later from another thread when keys have to be fetched first.
  // The values are the request head's: an authenticator that answers later
  // keeps a copy of what it needs.
  virtual void check(const std::vector<std::string_view>& authorization,
                     std::function<void(AuthVerdict)> done) = 0;
};

}  // namespace kestrova::mcp::http

namespace kestrova::mcp::http {

// A request the transport refused for who sent it, before any of it was
// served: what the audit record and the metrics are told.
struct Refusal {
  // A fixed set, so that a metric can be labelled by it.
  enum class Reason {
    MissingToken,       // 401 without a token
    InvalidToken,       // 401 for a token that does not check out (or not the shared one)
    InsufficientScope,  // 403
    AuthUnavailable,    // 503: the keys were not at hand
  };
  Reason reason = Reason::MissingToken;
  unsigned status = 401;
  // The token's caller when it checked out (InsufficientScope), else null.
  model::CallerRef caller;
  std::string_view detail;     // AuthVerdict::reason; never the token
  std::string_view verb;       // "POST", "GET", "DELETE"
  std::string_view path;       // the request target's path
  std::string_view sessionId;  // the Mcp-Session-Id header, when given
};

// "missing_token", "invalid_token", "insufficient_scope", "auth_unavailable".
std::string_view refusalReasonName(Refusal::Reason r);

class RefusalObserver {
 public:
  virtual ~RefusalObserver() = default;
  // On the connection's thread; must be cheap and thread-safe.
  virtual void refused(const Refusal& r) = 0;
};

}  // namespace kestrova::mcp::http
