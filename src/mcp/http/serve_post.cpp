// A POST whose body has been read: the revision's rules for it, the session
// it runs in (session_policy), the sinks its answers go to (answer_sinks),
// and whether they come as an event stream or as one JSON object.

#include <memory>
#include <string>
#include <string_view>

#include "mcp/http/answer_sinks.hpp"
#include "mcp/http/http_connection.hpp"
#include "mcp/http/session_policy.hpp"
#include "mcp/session.hpp"

namespace kestrova::mcp::http {

// The handlers and observers of each message see who sent it.
void HttpConnection::nameCaller(Frame& frame) const {
  if (!caller_) return;
  for (Message& m : frame.messages) m.caller = caller_;
}

void HttpConnection::servePost(std::string body) {
  if (revision_ == Revision::Stateless) return serveStateless(body);
  if (revision_ == Revision::Undecided)
    return reply(refuseStrayStateless(body, parser_->get()).value_or(sessionVersionRefusal()));
  if (!session_)
    if (auto r = refuseStrayStateless(body, parser_->get())) return reply(std::move(*r));
  auto plan = routeBody(body, version_);
  if (!plan) return reply(std::move(plan.error()));
  auto ps = sessionForPost(shared_->sessions, std::move(session_), plan->initializes, caller_);
  if (!ps) return reply(std::move(ps.error()));
  session_ = std::move(ps->session);
  nameCaller(plan->frame);

  if (!plan->hasRequest) {
    session_->session().accept(std::move(plan->frame), discardSink());
    if (ps->transient) shared_->sessions.close(ps->transient);
    return reply({202});
  }

  stream_ = nextStreamId();
  frameStop_ = std::stop_source();
  auto sink = streamSink(shared_from_this(), stream_, shared_, session_, std::move(ps->transient));
  startStream(Mode::PostStream, plan->initializes ? session_->id() : std::string());
  // The head of the response goes out with the first answer: a client learns
  // nothing from it earlier, and it saves a write per request.
  auto hs = session_;
  hs->session().accept(std::move(plan->frame), std::move(sink), frameStop_.get_token());
}

// A stateless request runs in the listener's stateless session and is answered on
// this connection alone: one JSON object, or an event stream when it asked
// for notifications. Its client closing the connection cancels it.
void HttpConnection::serveStateless(std::string_view body) {
  auto plan = routeStatelessBody(body, parser_->get());
  if (!plan) return reply(std::move(plan.error()));
  // The revision defines no notification over HTTP: cancelling is closing
  // the response, and a notification here could reach another client's
  // request of the same id.
  if (!plan->hasRequest) return reply({202});
  nameCaller(plan->frame);
  stream_ = nextStreamId();
  frameStop_ = std::stop_source();
  std::shared_ptr<Sink> sink;
  if (plan->stream) {
    sink = streamSink(shared_from_this(), stream_, shared_, nullptr, nullptr);
    startStream(Mode::PostStream, {});
  } else {
    sink = jsonSink(shared_from_this(), stream_);
    awaitAnswers(Mode::PostJson);
  }
  shared_->stateless->accept(std::move(plan->frame), std::move(sink), frameStop_.get_token());
}

}  // namespace kestrova::mcp::http
