/*
 * Fills in the admin listener's options: the token, the header time-out, the log and one handler
 * for each path. The health and metrics handlers answer on the spot. The readiness handler first
 * asks whether the token keys are loaded and, once they are, passes its respond function to one
 * Readiness object, kept alive by the handler's capture, which asks Orvalis through the client.
 */
#include "app/admin.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "app/readiness.hpp"
#include "base/log.hpp"

namespace kestrova::app {

AdminOptions adminOptions(const AdminSettings& settings, const Limits& limits, AdminEndpoints e) {
  AdminOptions o;
  o.token = settings.token;
  o.headerTimeout = std::chrono::ceil<std::chrono::nanoseconds>(limits.httpHeaderTimeout);
  o.log = [](std::string line) { base::processlog::write(line); };

  o.routes["/healthz"] = [](AdminRespond respond) { respond({200, "ok\n"}); };

  // The check goes through the client like any call, so its bounds hold and
  // the credentials stay in the Authorization header, out of every text.
  auto readiness = Readiness::create([orvalis = e.orvalis](Readiness::Done done) {
    orvalis->fetchQueues({}, [done](base::Expected<std::vector<ov::queueGroup>> groups) {
      done(groups ? std::nullopt : std::optional<std::string>(std::move(groups.error().message)));
    });
  });
  // The 503 text and Readiness both need the warning, so the text is put together before the
  // warning is moved away below. Without a key check this text stays empty and is never sent.
  std::string notReady;
  if (e.tokenKeysLoaded) {
    notReady = "not ready: the authorization server's keys are not loaded yet\n";
    if (!e.readyWarning.empty()) notReady += e.readyWarning + "\n";
  }
  readiness->setWarning(std::move(e.readyWarning));
  if (e.onReadiness) readiness->onOutcome(std::move(e.onReadiness));
  o.routes["/readyz"] = [readiness, keysLoaded = std::move(e.tokenKeysLoaded),
                         notReady = std::move(notReady)](AdminRespond respond) {
    if (keysLoaded && !keysLoaded()) return respond({503, notReady});
    readiness->probe(std::move(respond));
  };

  o.routes["/metrics"] = [metrics = std::move(e.metrics)](AdminRespond respond) {
    respond({200, metrics ? metrics() : std::string(), "text/plain; version=0.0.4; charset=utf-8"});
  };
  return o;
}

}  // namespace kestrova::app
