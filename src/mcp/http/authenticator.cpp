/*
 * Maps each refusal reason to the fixed word that reports it.
 */
#include "mcp/http/authenticator.hpp"

namespace kestrova::mcp::http {

std::string_view refusalReasonName(Refusal::Reason r) {
  switch (r) {
    case Refusal::Reason::MissingToken: return "missing_token";
    case Refusal::Reason::InvalidToken: return "invalid_token";
    case Refusal::Reason::InsufficientScope: return "insufficient_scope";
    case Refusal::Reason::AuthUnavailable: return "auth_unavailable";
  }
  // Reached just for a value outside the enumeration, as the switch handles each named one.
  return "invalid_token";
}

}  // namespace kestrova::mcp::http
