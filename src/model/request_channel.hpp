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
};

// How a handler tells the client that a long request is getting on. A
// handler checks wanted() before doing any work for it.
class Progress {
 public:
  Progress() = default;  // the client did not ask: reports go nowhere
  explicit Progress(std::shared_ptr<RequestChannel> channel)
      : channel_(channel && channel->wantsProgress() ? std::move(channel) : nullptr) {}

  bool wanted() const { return channel_ != nullptr; }
  // `progress`: a figure that grows with every report (seconds waited, say);
  // `message`: one short line for people. Safe from any thread and at any
  // time: a report that comes after the request was answered is dropped.
  void operator()(double progress, std::string_view message) const {
    if (channel_) channel_->progress(progress, message);
  }

 private:
  std::shared_ptr<RequestChannel> channel_;
};

}  // namespace kestrova::model
