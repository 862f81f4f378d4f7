/*
 * Resolves a POST to a session: a named one is used if still open, while a new one is either
 * published or returned as its own transient.
 */
#include "mcp/http/session_policy.hpp"

namespace kestrova::mcp::http {

base::Expected<PostSession, Reply> sessionForPost(SessionTable& table, std::shared_ptr<HttpSession> named,
                                                  bool initializes, model::CallerRef owner) {
  if (named) {
    if (named->closed()) return base::unexpected(Reply{404, "session is closing"});
    return PostSession{std::move(named), nullptr};
  }
  auto s = table.open();
  if (!s) return base::unexpected(Reply{500, "failed to create session"});
  PostSession out{std::move(*s), nullptr};
  // Must come before publish(), since owner_ has no lock and other threads can find the session
  // afterwards.
  if (owner) out.session->bindTo(std::move(owner));
  if (!initializes) {
    out.transient = out.session;
    return out;
  }
  if (!table.publish(out.session)) {
    table.close(out.session);
    return base::unexpected(
        Reply{503, "session limit reached: every session has a request or an event stream open"});
  }
  return out;
}

}  // namespace kestrova::mcp::http
