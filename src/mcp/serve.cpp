/*
 * Serves one session over one connection until its input ends. Frames are read one at a time and
 * handed to the session, which may still be working on earlier ones, and answers come back through
 * a sink that writes to the same connection. The way the read loop ends decides what happens to
 * requests still in flight: after an error they are cancelled and waited for, in a drain they get
 * until its deadline, and at plain end of input they run to completion.
 */
#include "mcp/drain.hpp"
#include "mcp/session.hpp"
#include "mcp/transport.hpp"

namespace kestrova::mcp {
namespace {

class ConnectionSink : public Sink {
 public:
  explicit ConnectionSink(Connection& conn) : conn_(conn) {}
  void send(std::string message) override { conn_.write(std::move(message)); }
  void sendAnswer(EncodedAnswer answer, bool last) override {
    conn_.writeAnswer(std::move(answer));
    if (last) complete();
  }
  size_t arrayBound() const override { return conn_.arrayBound(); }
  void sendArrayPart(std::string part, bool last) override {
    conn_.writeArrayPart(std::move(part), last);
    if (last) complete();
  }

 private:
  // A plain reference, while requests in flight share the sink: the connection must outlive the
  // last of them.
  Connection& conn_;
};

}  // namespace

base::Expected<std::optional<Frame>> Connection::readFrame() {
  auto text = read();
  if (!text) return base::unexpected(text.error());
  // No text and no error is the end of input, told apart from a failure by an empty optional.
  if (!*text) return std::optional<Frame>();
  auto frame = decodeFrame(**text);
  if (!frame) return base::unexpected(frame.error());
  return std::optional<Frame>(std::move(*frame));
}

base::Expected<void> serveConnection(const Server& server, Connection& conn, const Drain& drain) {
  server.log(Level::Info, "server connecting");
  // Shared ownership is required: the session calls shared_from_this() for the work it posts.
  auto session = std::make_shared<ServerSession>(server, std::string());
  server.log(Level::Info, "server session connected", {{"session_id", ""}});
  auto sink = std::make_shared<ConnectionSink>(conn);
  std::optional<base::Error> failure;
  for (;;) {
    auto next = conn.readFrame();
    if (!next) {
      failure = next.error();
      break;
    }
    if (!*next) break;
    Frame* frame = &**next;
    if (frame->batch) {
      if (auto refusal = session->batchRefusal()) {
        failure = *refusal;
        break;
      }
    }
    session->accept(std::move(*frame), sink);
  }
  if (failure) {
    // This only asks the handlers to stop, so the wait after it is still needed.
    session->cancelAll();
    session->waitIdle();
  } else if (drain.begin.stop_requested()) {
    // The connection stopped reading because the drain began.
    const size_t n = session->inFlight();
    if (drain.onBegin) drain.onBegin(n);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The time is counted from after onBegin returns, and without a timeout the deadline stays
    // empty.
    if (drain.timeout) deadline = std::chrono::steady_clock::now() + *drain.timeout;
    DrainCount c = drainSessions([&] { return std::vector{session}; }, n, deadline);
    if (drain.onEnd) drain.onEnd(c.finished, c.cancelled);
  } else {
    session->waitIdle();
  }
  server.log(Level::Info, "server session disconnected", {{"session_id", ""}});
  if (failure) {
    server.log(Level::Error, "server session ended with error", {{"error", failure->message}});
    return base::unexpected(*failure);
  }
  server.log(Level::Info, "server session ended");
  return {};
}

base::Expected<void> serveConnection(const Server& server, Connection& conn) {
  return serveConnection(server, conn, Drain{});
}

}  // namespace kestrova::mcp
