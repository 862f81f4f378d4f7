#pragma once

// The methods this server answers, one row each, and the only place that
// names a method: what a message must look like to reach its handler, what
// it is for, and the handler. Decoding checks every message against this
// table once; sessions dispatch through it; routing, the call log and the
// metrics read what they need of a method from its row.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mcp/answer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp {

// What a session lets the method table change of it.
class SessionState {
 public:
  virtual ~SessionState() = default;
  virtual const std::string& id() const = 0;
  virtual void initialize(std::string_view requestedVersion) = 0;
  virtual void markInitialized() = 0;
  // Stops the running requests with this id (its canonical JSON text).
  virtual void cancel(const std::string& id) = 0;
  // Who the client said it is in initialize's clientInfo; null until then,
  // or when it said nothing usable. Safe from any thread.
  virtual void setClient(std::shared_ptr<const Implementation> client) { (void)client; }
  virtual std::shared_ptr<const Implementation> client() const { return nullptr; }
};

// A request on its way through its row.
struct Call {
  const Server& server;
  SessionState& session;
  const Message& message;
  const Server::Target& target;  // what the row's feature lookup found; empty without one
  std::stop_token stop;
};

// Which of the server's tables a method calls into. It decides how the
// request's target is found, which params member names it (and so the
// "Mcp-Name" header), and how the call log writes it.
enum class Feature { None, Tool, Resource };

struct Method {
  std::string_view name;
  bool notification = false;
  bool needsParams = false;
  // Answered before the session is initialized (initialize itself, ping).
  bool beforeInit = false;
  // Served in the stateless revision too; the others are unknown there.
  bool stateless = false;
  // Only the stateless revision has it: a request of it is stateless
  // whatever its "_meta" says.
  bool statelessOnly = false;
  // Starts a session (HTTP hands out a session id for it).
  bool opensSession = false;
  // A method with a feature finds its handler in the server's table, once,
  // before the session decides where it runs: it may block exactly when
  // the handler found was registered as MayBlock. Methods without one
  // answer from memory and never block.
  Feature feature = Feature::None;
  Outcome (*handle)(Call&) = nullptr;  // requests
  // Requests whose target is Async: starts the handler, which hands its
  // outcome on later.
  void (*start)(Call&, std::function<void(Outcome)> done) = nullptr;
  void (*notify)(SessionState&, const Message&) = nullptr;  // notifications
};

// The row of `name`, or null.
const Method* findMethod(std::string_view name);

// The params member that "Mcp-Name" stands for in a request of `method`
// ("name" for a tool or prompt, "uri" for a resource); empty for methods
// that name nothing. Prompts are not served here, but their header is
// still checked.
std::string_view nameMember(std::string_view method);

// The notifications this server sends.
namespace outgoing {
inline constexpr std::string_view progress = "notifications/progress";
inline constexpr std::string_view logMessage = "notifications/message";
}  // namespace outgoing

// The one check of a message against the table, which every transport's
// decoding runs: an unknown method, a notification that carries an id, a
// request without one, missing required params, and for a stateless
// request its envelope (stateless.hpp). Fills m.rejection, or m.row when
// the message passes (unknown notifications pass with no row: they need
// nothing from this server).
void checkMessage(Message& m);
// The row's own part of that check, for a message whose row is known.
std::optional<RpcError> methodRefusal(const Message& m, const Method* row);
RpcError methodNotFound(std::string_view method);

// Finds the target of a request of a method with a feature.
Server::Target findTarget(const Method& row, const Server& server, const Message& m);

inline bool mayBlock(const Method& row, const Server::Target& t) {
  return row.feature != Feature::None && t.kind == HandlerKind::MayBlock;
}
inline bool isAsync(const Method& row, const Server::Target& t) {
  return row.start && t.kind == HandlerKind::Async && !t.refusal;
}

// Runs a request's row between the server's observers and returns its
// encoded answer. A handler that throws is answered with an internal
// error; the exception goes no further.
EncodedAnswer dispatch(const Method& row, Call& call);
// The same for an Async target: `done` gets the answer, once, after the
// observers heard of it. The call's message and target must live until then.
void dispatchAsync(const Method& row, Call& call, std::function<void(EncodedAnswer)> done);

}  // namespace kestrova::mcp
