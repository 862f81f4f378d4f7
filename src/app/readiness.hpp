#pragma once

// Whether Orvalis answers, for the admin listener's /readyz: the outcome of
// the last check, run at most once an interval however often probes come, so
// that a platform probing every second does not become a load of its own.
//
// The first probe starts the first check and waits for it: a process that
// has never checked has nothing true to say. Every later probe answers at
// once from the last outcome; one that finds the last check begun an
// interval ago or more also starts the next, whose outcome the probes after
// it see. Probes that come while the first check runs all wait for it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/admin_listener.hpp"

namespace kestrova::app {

class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  using Clock = std::chrono::steady_clock;
  // A check's outcome: nullopt when it succeeded, else what failed.
  using Done = std::function<void(std::optional<std::string> failure)>;
  // Starts a check and returns; `done` is called once, from any thread.
  using Check = std::function<void(Done done)>;

  // A check that has no answer within checkTimeout fails, and one starts at
  // most an interval after the last: together they keep /readyz within
  // 15 s of Orvalis, whether it stops answering or starts again.
  static constexpr Clock::duration defaultInterval = std::chrono::seconds(10);
  static constexpr std::chrono::seconds checkTimeout{4};

  static std::shared_ptr<Readiness> create(Check check, Clock::duration interval = defaultInterval,
                                           std::function<Clock::time_point()> now = Clock::now);

  // Answers a probe: 200 "ok", or 503 with one line saying what failed.
  void probe(AdminRespond respond);

  // A line added to every answer (a setting that weakens the connection to
  // Orvalis, say); empty: none. Set before the first probe.
  void setWarning(std::string line);
  // Told each check's outcome (true: ready), from the thread that finished
  // it. Set before the first probe.
  void onOutcome(std::function<void(bool ready)> f);

 private:
  Readiness(Check check, Clock::duration interval, std::function<Clock::time_point()> now);
  AdminAnswer answerFor(const std::optional<std::string>& failure) const;
  void finished(std::optional<std::string> failure);

  const Check check_;
  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  std::string warning_;
  std::function<void(bool)> onOutcome_;

  std::mutex mu_;
  bool running_ = false;
  bool checked_ = false;
  Clock::time_point lastStart_{};
  std::optional<std::string> lastFailure_;
  std::vector<AdminRespond> waiting_;  // probes before the first outcome
};

}  // namespace kestrova::app
