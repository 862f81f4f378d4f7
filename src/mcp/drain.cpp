#include "mcp/drain.hpp"

namespace kestrova::mcp {

size_t callsInFlight(const std::vector<std::shared_ptr<ServerSession>>& sessions) {
  size_t n = 0;
  for (const auto& s : sessions) n += s->inFlight();
  return n;
}

DrainCount drainSessions(const std::function<std::vector<std::shared_ptr<ServerSession>>()>& sessions,
                         size_t inFlight, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Each session is waited for in turn; a call that started in a session
  // already waited for shows in the count taken after the round.
  for (;;) {
    auto all = sessions();
    bool timedOut = false;
    for (const auto& s : all) {
      if (!deadline) {
        s->waitIdle();
      } else if (!s->waitIdleUntil(*deadline)) {
        timedOut = true;
        break;
      }
    }
    if (timedOut || callsInFlight(all) == 0) break;
  }
  auto all = sessions();
  const size_t left = callsInFlight(all);
  for (const auto& s : all) s->cancelAll();
  for (const auto& s : all) s->waitIdle();
  return {inFlight > left ? inFlight - left : 0, left};
}

}  // namespace kestrova::mcp
