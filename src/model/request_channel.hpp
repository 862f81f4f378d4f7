#pragma once

// The way back to the client while one request runs: notifications about
// that request, which the transport sends ahead of its answer. Handlers may
// keep a copy past their call (a timer, say): once the request is answered
// or stopped, sending does nothing.

#include <memory>
#include <string_view>

namespace kestrova::model {

class RequestChannel {
 public:
  virtual ~RequestChannel() = default;
  // Sends one notification with `params` (JSON text; empty for none).
  // False, and nothing sent, once the request was answered or stopped.
  // Safe from any thread; notifications leave in the order of their calls.
  virtual bool notify(std::string_view method, std::string_view params) = 0;
  // Whether the client asked to hear of the request's progress.
  virtual bool wantsProgress() const = 0;
  // A progress notification with `progress` (the caller keeps it growing)
  // and an optional message; does nothing unless the client asked.
  virtual bool progress(double progress, std::string_view message) = 0;
  // The status of an answer the handler had from the service behind it,
  // kept (the last one counts) for those who record the request; never sent.
  virtual void noteBackendStatus(int status) { (void)status; }
  virtual int backendStatus() const { return 0; }
};

// How a handler tells the client that a long request is getting on, and
// the request's record what the service behind it answered: what a handler
// hands down to the code that waits on that service. A handler checks
// wanted() before doing any work for progress reports.
class Progress {
 public:
  Progress() = default;  // the client did not ask: reports go nowhere
  explicit Progress(std::shared_ptr<RequestChannel> channel)
      : channel_(std::move(channel)), wanted_(channel_ && channel_->wantsProgress()) {}

  bool wanted() const { return wanted_; }
  // The service answered with `status` (an HTTP status, say).
  void backendAnswered(int status) const {
    if (channel_) channel_->noteBackendStatus(status);
  }
  // `progress`: a figure that grows with every report (seconds waited, say);
  // `message`: one short line for people. Safe from any thread and at any
  // time: a report that comes after the request was answered is dropped.
  void operator()(double progress, std::string_view message) const {
    if (wanted_) channel_->progress(progress, message);
  }

 private:
  std::shared_ptr<RequestChannel> channel_;
  bool wanted_ = false;
};

}  // namespace kestrova::model
