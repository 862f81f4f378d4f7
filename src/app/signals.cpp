#include "app/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace kestrova::app {
namespace {

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Sent to one thread to end its read early. SIGURG is ignored by default,
// so one sent from outside changes nothing either, beyond such an early end
// that every read here already handles.
constexpr int interruptSignal = SIGURG;

void ignoreInterrupt(int) {}

}  // namespace

void setUpProcessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  // Without SA_RESTART: the read is to end, not to be taken up again.
  struct sigaction sa {};
  sa.sa_handler = ignoreInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(interruptSignal, &sa, nullptr);
  sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view signalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

std::function<void()> readInterrupterForThisThread() {
  return [thread = ::pthread_self()] { ::pthread_kill(thread, interruptSignal); };
}

void SignalThread::begin() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    base::processlog::write(base::cat("signals: no thread to take them (", e.what(),
                                      "): SIGTERM, SIGINT and SIGHUP keep their default actions"));
    sigset_t set = handledSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

base::Expected<std::unique_ptr<SignalThread>> SignalThread::open(Handlers handlers) {
  sigset_t set = handledSignals();
  int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) return base::unexpected(base::Error(base::cat("signalfd: ", std::strerror(errno))));
  int quit = ::eventfd(0, EFD_CLOEXEC);
  if (quit < 0) {
    base::Error e(base::cat("eventfd: ", std::strerror(errno)));
    ::close(signals);
    return base::unexpected(std::move(e));
  }
  return std::unique_ptr<SignalThread>(new SignalThread(signals, quit, std::move(handlers)));
}

SignalThread::SignalThread(int signals, int quit, Handlers handlers)
    : signals_(signals), quit_(quit), handlers_(std::move(handlers)) {}

SignalThread::~SignalThread() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(quit_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(signals_);
  ::close(quit_);
}

void SignalThread::loop() {
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {quit_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    ssize_t n = ::read(signals_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    if (signo == SIGHUP) {
      if (handlers_.hangup) handlers_.hangup();
      continue;
    }
    if (stopping) {
      // The operator does not want to wait for the calls: nothing more is
      // answered, nothing more is flushed.
      base::processlog::write(base::cat("second ", signalName(signo), ": exiting at once"));
      ::_exit(128 + signo);
    }
    stopping = true;
    if (handlers_.stop) handlers_.stop(signo);
  }
}

}  // namespace kestrova::app
