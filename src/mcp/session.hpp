#pragma once

// One MCP session: its initialization state, its negotiated revision and the
// requests it has in flight. Transport-free: a transport hands it decoded
// frames together with a sink for their answers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/methods.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp {

// Receives the answers to one frame.
class Sink {
 public:
  virtual ~Sink() = default;
  // One compact JSON text: a message, or the array answering a batch.
  virtual void send(std::string message) = 0;
  // Every request of the frame has been answered (also when it had none).
  virtual void complete() {}
  // The frame's last answer, with the frame complete: a transport can send
  // both in one go.
  virtual void sendLast(std::string message) {
    send(std::move(message));
    complete();
  }
  // A notification for one of the frame's requests, ahead of its answer; a
  // sink whose answers cannot carry one drops it.
  virtual void notify(std::string message) { send(std::move(message)); }
  // An answer as the encoder left it, sent as by send(), or by sendLast()
  // when `last`. A sink whose transport writes from several buffers takes
  // it apart (answer.hpp); any other gets it as one text.
  virtual void sendAnswer(EncodedAnswer answer, bool last) {
    std::string text = std::move(answer).joined();
    if (last)
      sendLast(std::move(text));
    else
      send(std::move(text));
  }

  // Back-pressure for a batch: before each of its requests after the first
  // is started, the session asks whether the transport holds more answers
  // not yet written than it allows. When it does, holdBack() keeps `resume`
  // and returns true, and the transport runs `resume` once, on one of its
  // threads and never inside holdBack(), when it has caught up or is closed;
  // false (it caught up meanwhile, or is closed) and the batch goes on at
  // once. It gates the start of further work only: an answer is never
  // refused, however large.
  virtual bool full() const { return false; }
  virtual bool holdBack(std::function<void()> resume) {
    (void)resume;
    return false;
  }

  // For a session that answers a batch with one array: past this many bytes
  // (zero: never) the array goes out in parts, the last with `last`, rather
  // than being held whole (transport.hpp). The sink completes with the last.
  virtual size_t arrayBound() const { return 0; }
  virtual void sendArrayPart(std::string part, bool last) {
    (void)part;
    (void)last;
  }
};

class ServerSession : public SessionState, public std::enable_shared_from_this<ServerSession> {
 public:
  struct Options {
    // Answer a batch with one array (stdio) rather than message by message.
    bool batchArrays = true;
  };

  ServerSession(const Server& server, std::string id, Options opts);
  ServerSession(const Server& server, std::string id) : ServerSession(server, std::move(id), Options{}) {}

  const std::string& id() const override { return id_; }
  std::string protocolVersion() const;
  bool initialized() const;

  // The refusal of a batch once the session settled on a revision without
  // batching; none when batches are fine.
  std::optional<base::Error> batchRefusal() const;

  // Takes a frame decoded by decodeFrame: notifications are handled at once,
  // requests of the stateless revision without regard to the session's
  // initialization (they change none of its state); requests whose handler
  // never blocks are answered in order on this thread (see methods.hpp);
  // every other request runs on a thread of its own. Answers go
  // to `sink`, which completes when every request of the frame is answered.
  // `frameStop` cancels the frame's requests (an HTTP client that went away
  // while its POST was still being answered).
  void accept(Frame frame, std::shared_ptr<Sink> sink, std::stop_token frameStop = {});

  // Session state the method table's handlers change.
  void initialize(std::string_view requestedVersion) override;
  void markInitialized() override;
  void cancel(const std::string& id) override;
  void setClient(std::shared_ptr<const Implementation> client) override;
  std::shared_ptr<const Implementation> client() const override;

  // Stops every request in flight (their stop tokens fire).
  void cancelAll();
  // Waits until no request is in flight.
  void waitIdle();
  // The same, giving up at `deadline`; whether the session is idle.
  bool waitIdleUntil(std::chrono::steady_clock::time_point deadline);
  // The requests running on threads of their own or waiting for an
  // asynchronous answer.
  size_t inFlight() const;

 private:
  struct FrameState;
  struct Running;
  struct HeldBatch;
  void take(const std::shared_ptr<FrameState>& fs, Frame& frame, size_t from,
            const std::stop_token& frameStop);
  void takeRest(const std::shared_ptr<FrameState>& fs, const std::shared_ptr<HeldBatch>& held);
  void takeMessage(Message& m, const std::shared_ptr<FrameState>& fs, const std::stop_token& frameStop);
  void handleRequest(Message& m, const std::shared_ptr<FrameState>& fs, std::stop_token frameStop);
  void run(Running& r);
  void start(const std::shared_ptr<Running>& r, std::stop_token frameStop);
  void finish(Running& r, EncodedAnswer answer);
  void answer(const std::shared_ptr<FrameState>& fs, EncodedAnswer message);
  void finishOne(const std::shared_ptr<FrameState>& fs);
  static std::string joinArray(const std::vector<std::string>& members, bool whole);

  const Server& server_;
  const std::string id_;
  const Options opts_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool initializeSeen_ = false;
  bool initialized_ = false;
  std::string version_;
  std::shared_ptr<const Implementation> client_;
  size_t inflight_ = 0;
  size_t peak_ = 0;  // the most in flight since the session was last idle
  std::unordered_multimap<std::string, std::stop_source> running_;
};

}  // namespace kestrova::mcp
