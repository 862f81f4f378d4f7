#include "mcp/http/answer_sinks.hpp"

#include <atomic>
#include <string>

#include "mcp/http/http_connection.hpp"

namespace kestrova::mcp::http {
namespace {

// The stream ends in the same write as its last answer: either both come in
// one hand-over, or the end is posted right after the answer, and by the
// time the answer is written the sink knows it was the last.
class StreamSink : public Sink, public std::enable_shared_from_this<StreamSink> {
 public:
  StreamSink(std::shared_ptr<HttpConnection> conn, uint64_t stream, std::shared_ptr<ListenerState> shared,
             std::shared_ptr<HttpSession> session, std::shared_ptr<HttpSession> transient)
      : conn_(std::move(conn)),
        stream_(stream),
        shared_(std::move(shared)),
        session_(std::move(session)),
        transient_(std::move(transient)) {
    if (session_) session_->beginUse();
  }
  ~StreamSink() override { endUse(); }
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  void send(std::string message) override { deliver(EncodedAnswer(std::move(message))); }

  void complete() override {
    endUse();
    if (transient_) shared_->sessions.close(transient_);
    total_.store(sent_.load());
    conn_->endStream(stream_);
  }

  // The common single-request POST: answer and end of stream in one hand-over
  // to the connection.
  void sendLast(std::string message) override { deliverLast(EncodedAnswer(std::move(message))); }

  // Answers go out in the encoder's parts, written as they are.
  void sendAnswer(EncodedAnswer answer, bool last) override {
    if (last) return deliverLast(std::move(answer));
    deliver(std::move(answer));
  }

  bool full() const override { return conn_->full(); }
  bool holdBack(std::function<void()> resume) override { return conn_->holdBack(std::move(resume)); }

 private:
  void deliver(EncodedAnswer message) {
    uint64_t n = sent_.fetch_add(1) + 1;
    conn_->deliver(stream_, std::move(message),
                   [self = shared_from_this(), n] { return self->total_.load() == n; });
  }
  void deliverLast(EncodedAnswer message) {
    endUse();
    if (transient_) shared_->sessions.close(transient_);
    total_.store(sent_.fetch_add(1) + 1);
    conn_->deliver(stream_, std::move(message), [] { return true; });
  }

  // The POST's answers are computed; the session is idle from here on, even
  // before its client has read them, so that a client that goes on at once
  // finds it idle.
  void endUse() {
    if (inUse_.exchange(false) && session_) session_->endUse();
  }

  std::shared_ptr<HttpConnection> conn_;
  uint64_t stream_;
  std::shared_ptr<ListenerState> shared_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<HttpSession> transient_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> total_{~uint64_t{0}};  // set once every answer was sent
  std::atomic<bool> inUse_{true};
};

class JsonSink : public Sink {
 public:
  JsonSink(std::shared_ptr<HttpConnection> conn, uint64_t stream) : conn_(std::move(conn)), stream_(stream) {}
  void send(std::string message) override { conn_->deliver(stream_, EncodedAnswer(std::move(message))); }
  void sendAnswer(EncodedAnswer answer, bool) override { conn_->deliver(stream_, std::move(answer)); }
  void notify(std::string) override {}

 private:
  std::shared_ptr<HttpConnection> conn_;
  uint64_t stream_;
};

class DiscardSink : public Sink {
 public:
  void send(std::string) override {}
};

}  // namespace

std::shared_ptr<Sink> streamSink(std::shared_ptr<HttpConnection> conn, uint64_t stream,
                                 std::shared_ptr<ListenerState> shared, std::shared_ptr<HttpSession> session,
                                 std::shared_ptr<HttpSession> transient) {
  return std::make_shared<StreamSink>(std::move(conn), stream, std::move(shared), std::move(session),
                                      std::move(transient));
}

std::shared_ptr<Sink> jsonSink(std::shared_ptr<HttpConnection> conn, uint64_t stream) {
  return std::make_shared<JsonSink>(std::move(conn), stream);
}

std::shared_ptr<Sink> discardSink() { return std::make_shared<DiscardSink>(); }

}  // namespace kestrova::mcp::http
