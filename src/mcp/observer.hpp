#pragma once

// Observers wrap every request that reaches a handler, as middleware: they
// see the request, the outcome as a value, the handler's time and the
// answer as the one encoder wrote it. The call log and the metrics are
// observers.

#include <chrono>
#include <string_view>

#include "mcp/answer.hpp"
#include "mcp/model_types.hpp"

namespace kestrova::mcp {

struct Method;

// What an observer learns of a request before its handler runs. The views
// stay valid until the matching end().
struct CallInfo {
  const Method* method = nullptr;  // the request's row of the method table
  std::string_view sessionId;      // empty for the stdio session
  // tools/call: the tool's name; resources/read: the URI; as the client sent
  // them. Empty for other methods.
  std::string_view target;
  std::string_view arguments;  // tools/call: the "arguments" bytes as sent; empty when absent
  // Whether a registered handler answers: false when the params name no
  // tool or resource, and the call is refused without running one.
  bool resolved = false;
  // A request of the stateless revision: it belongs to no session, and
  // `sessionId` names the connection's session at most (stdio).
  bool stateless = false;
  // When resolved: the tool name, resource URI or URI template it was
  // registered under. Unlike `target`, one of a fixed few, and valid for the
  // server's life.
  std::string_view registered;
  // How the handler found runs. A NeverBlocks handler answers on the calling
  // thread, microseconds after begin().
  HandlerKind kind = HandlerKind::MayBlock;
  // Who asks; never null.
  const model::Caller* caller = nullptr;
  // The request's id as its canonical JSON text ("7", "\"abc\"").
  std::string_view id{};
  // tools/call and resources/read: who the client said it is (initialize's
  // clientInfo, or the request's own in the stateless revision); null when
  // it did not say.
  const Implementation* client = nullptr;
  // The "traceparent" of the params' "_meta" as the client wrote it,
  // unchecked; empty without one.
  std::string_view traceParent{};
};

// ... and after it ran.
struct CallOutcome {
  // The handler's own time: for tools/call and resources/read the tool's or
  // resource's handler, without decoding params or encoding the result.
  std::chrono::nanoseconds duration{};
  const Outcome* outcome = nullptr;
  const EncodedAnswer* answer = nullptr;
  // The status of the last answer the handler had from the service behind
  // it (model::Progress::backendAnswered); 0 when it had none.
  int backendStatus = 0;

  // The request failed with this error; null when it has a result.
  const RpcError* error() const { return *outcome ? nullptr : &outcome->error(); }
  // A tool result that reports an error.
  bool isError() const {
    if (!*outcome) return false;
    const auto* r = std::get_if<CallToolResult>(&(*outcome)->body);
    return r && r->isError;
  }
};

// Sees every request that reaches its handler, on the thread that runs it:
// begin() just before, end() just after. Observers must be thread-safe, as
// requests run concurrently, and cheap, as they sit on every call's path.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Whether this observer wants to hear of requests of this method; the
  // same answer every time. A request no observer wants is not even timed:
  // reading the clock costs a ping more than answering it.
  virtual bool observes(const Method& /*method*/) const { return true; }
  // Whether it reads CallInfo::client; the same answer every time. Without
  // such an observer the client's name is not kept.
  virtual bool needsClient() const { return false; }
  virtual void begin(const CallInfo&) {}
  virtual void end(const CallInfo&, const CallOutcome&) {}
};

}  // namespace kestrova::mcp
