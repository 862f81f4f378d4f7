#pragma once

// How a handler tells the client that a long request is getting on, while it
// waits. The client asks for it per request; a handler checks wanted() before
// doing any work for it.

#include <functional>
#include <string_view>

namespace kestrova::srv {

class Progress {
 public:
  // `progress`: a figure that grows with every report (seconds waited, say);
  // `message`: one short line for people.
  using Send = std::function<void(double progress, std::string_view message)>;

  Progress() = default;  // the client did not ask: reports go nowhere
  explicit Progress(Send send) : send_(std::move(send)) {}

  bool wanted() const { return static_cast<bool>(send_); }
  // Safe from any thread and at any time: a report that comes after the
  // request was answered or stopped is dropped.
  void operator()(double progress, std::string_view message) const {
    if (send_) send_(progress, message);
  }

 private:
  Send send_;
};

}  // namespace kestrova::srv
