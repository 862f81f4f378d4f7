/*
 * A probe is answered from the stored last outcome, or its responder is parked until finished()
 * delivers the first one. The mutex guards the flags, that outcome and the parked responders; the
 * check, the outcome observer and the responders run with it released. The warning and the
 * observer are set without the lock, so both must be in place before probing begins.
 */
#include "app/readiness.hpp"

#include "base/strings.hpp"

namespace kestrova::app {
namespace {

// The answer is one line: a failure's text (a server's error page quoted in
// it, say) keeps its words, not its line breaks.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

std::shared_ptr<Readiness> Readiness::create(Check check, Clock::duration interval,
                                             std::function<Clock::time_point()> now) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is what lets
  // probe() call shared_from_this() and keep the object alive until its check finishes.
  return std::shared_ptr<Readiness>(new Readiness(std::move(check), interval, std::move(now)));
}

Readiness::Readiness(Check check, Clock::duration interval, std::function<Clock::time_point()> now)
    : check_(std::move(check)), interval_(interval), now_(std::move(now)) {}

void Readiness::setWarning(std::string line) { warning_ = oneLine(std::move(line)); }

void Readiness::onOutcome(std::function<void(bool)> f) { onOutcome_ = std::move(f); }

void Readiness::probe(AdminRespond respond) {
  bool start = false;
  std::optional<AdminAnswer> now;
  {
    std::lock_guard lock(mu_);
    const auto t = now_();
    // With a 10 s interval, a probe 9 s after the last start begins nothing and one at 10 s does,
    // unless that check is still running.
    if (!running_ && (!checked_ || t - lastStart_ >= interval_)) {
      running_ = true;
      lastStart_ = t;
      start = true;
    }
    if (checked_)
      now = answerFor(lastFailure_);
    else
      waiting_.push_back(std::move(respond));
  }
  // Outside the lock: a check may finish on this very thread.
  if (start)
    check_([self = shared_from_this()](std::optional<std::string> f) { self->finished(std::move(f)); });
  if (now) respond(std::move(*now));
}

void Readiness::finished(std::optional<std::string> failure) {
  if (onOutcome_) onOutcome_(!failure);
  std::vector<AdminRespond> waiting;
  AdminAnswer answer;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    checked_ = true;
    lastFailure_ = std::move(failure);
    // Emptied under the lock but called after it, so a responder may probe again without deadlock.
    waiting.swap(waiting_);
    answer = answerFor(lastFailure_);
  }
  for (auto& r : waiting) r(answer);
}

AdminAnswer Readiness::answerFor(const std::optional<std::string>& failure) const {
  AdminAnswer a;
  if (failure) {
    a.status = 503;
    a.body = base::cat("not ready: ", oneLine(*failure), "\n");
  } else {
    a.body = "ok\n";
  }
  if (!warning_.empty()) a.body += base::cat(warning_, "\n");
  return a;
}

}  // namespace kestrova::app
