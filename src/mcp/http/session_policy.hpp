#pragma once

// Which session a POST is served in. A POST without a session identifier
// gets a new session; it stays (and its identifier is handed out) only when
// the POST initializes it, and otherwise lasts as long as that POST. At the
// session limit with every session in use, an initialize is refused with 503.

#include <memory>

#include "base/expected.hpp"
#include "mcp/http/routing.hpp"
#include "mcp/http/session_table.hpp"

namespace kestrova::mcp::http {

struct PostSession {
  std::shared_ptr<HttpSession> session;
  std::shared_ptr<HttpSession> transient;  // the same session when it ends with the POST
};

// `named`: the session the request's identifier named, or null. A new
// session is bound to `owner` when it is set.
base::Expected<PostSession, Reply> sessionForPost(SessionTable& table, std::shared_ptr<HttpSession> named,
                                                  bool initializes, model::CallerRef owner = nullptr);

}  // namespace kestrova::mcp::http
