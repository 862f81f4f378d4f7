#pragma once

// The methods this server answers, one row each: what a message must look
// like to reach its handler, whether the handler may block, and the handler.
// Decoding judges every message against this table once; sessions dispatch
// through it; nothing else names a method.

#include <optional>
#include <stop_token>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp {

class ServerSession;

// A request on its way through its row.
struct Call {
  const Server& server;
  ServerSession& session;
  const Message& message;
  const Server::Target& target;  // what the row's resolve step found; empty without one
  std::stop_token stop;
};

struct Method {
  std::string_view name;
  bool notification;
  bool needsParams;
  // Answered before the session is initialized (initialize itself, ping).
  bool beforeInit;
  // Finds what a request is for in its params, once, before the session
  // decides where it runs: a request may block exactly when the handler
  // found was registered as MayBlock. Rows without one answer from memory
  // and never block.
  Server::Target (Server::*resolve)(const Message&) const;
  Server::Handled (*handle)(Call&);  // requests
  // Requests whose target is Async: starts the handler, which answers
  // through `done` later.
  void (*start)(Call&, Server::Done done);
  void (*notify)(ServerSession&, const Message&);  // notifications
  // Served in the stateless revision too (revision.hpp); the others are
  // unknown methods there.
  bool modern = false;
};

// The row of `name`, or null.
const Method* findMethod(std::string_view name);

// The framework's method check: an unknown method, a notification that
// carries an id, a request without one, missing required params. Fills
// m.rejection, or m.row when the message passes (unknown notifications pass
// with no row: they need nothing from this server).
void judge(Message& m);

inline bool mayBlock(const Method& row, const Server::Target& t) {
  return row.resolve && t.kind == HandlerKind::MayBlock;
}
inline bool isAsync(const Method& row, const Server::Target& t) {
  return row.start && t.kind == HandlerKind::Async && !t.refusal;
}

// Runs a request's row between the server's observers. A handler that
// throws is answered with an internal error; the exception goes no further.
Server::Handled dispatch(const Method& row, Call& call);
// The same for an Async target: `done` gets the outcome, once, after the
// observers heard of it. The call's message and target must live until then.
void dispatchAsync(const Method& row, Call& call, Server::Done done);

}  // namespace kestrova::mcp
