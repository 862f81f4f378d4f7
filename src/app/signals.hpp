#pragma once

// The signals the process acts on, taken by a thread of their own: SIGTERM
// and SIGINT stop the server gently, a second one ends the process at once;
// SIGHUP reopens the log file. Every other thread has them blocked, so none
// of them is ever interrupted, and SIGPIPE is ignored: a write to a reader
// that went away fails with EPIPE for its writer to handle.

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/expected.hpp"

namespace kestrova::app {

// Blocks SIGTERM, SIGINT and SIGHUP and ignores SIGPIPE. In main, before any
// thread starts: threads take the mask of the one that starts them.
void setUpProcessSignals();

std::string_view signalName(int signo);

// Makes a read that the calling thread is blocked in fail with EINTR, when
// called from any other thread: a no-op signal sent to that thread alone.
// The thread must outlive every call.
std::function<void()> readInterrupterForThisThread();

class SignalThread {
 public:
  struct Handlers {
    // The first SIGTERM or SIGINT. A second one logs a line and ends the
    // process at once, with status 128 plus its number, as a shell reports
    // a process the signal killed.
    std::function<void(int signo)> stop;
    // Each SIGHUP.
    std::function<void()> hangup;
  };

  // Takes the signals setUpProcessSignals blocked until it is destroyed;
  // the handlers run on its thread, which begin() starts. What can fail is
  // opened first, the thread later: signals that come in between wait,
  // blocked, until it runs, and a thread that cannot start leaves them to
  // their default actions.
  static base::Expected<std::unique_ptr<SignalThread>> open(Handlers handlers);
  void begin();
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  SignalThread(int signals, int quit, Handlers handlers);
  void loop();

  const int signals_;  // signalfd
  const int quit_;     // eventfd: readable when the thread is to end
  Handlers handlers_;
  std::thread thread_;
};

}  // namespace kestrova::app
