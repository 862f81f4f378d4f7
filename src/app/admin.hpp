#pragma once

// The admin listener's endpoints, for the platform that runs the server:
// /healthz answers while the process serves, /readyz says whether Orvalis
// answered its last check (the queue directory's editor list, the cheapest
// authenticated request there is), and /metrics gives the exposition.

#include <functional>
#include <memory>
#include <string>

#include "app/admin_listener.hpp"
#include "app/limits.hpp"
#include "app/settings.hpp"
#include "ov/orvalis.hpp"

namespace kestrova::app {

struct AdminEndpoints {
  std::shared_ptr<const ov::Orvalis> orvalis;
  // The Prometheus text exposition, built for each scrape.
  std::function<std::string()> metrics;
  // A line /readyz adds to every answer (a setting that weakens the
  // connection to Orvalis); empty: none.
  std::string readyWarning;
  // Told each readiness check's outcome; may be empty.
  std::function<void(bool ready)> onReadiness;
  // Whether access tokens can be checked: the authorization server's keys
  // are loaded. Until then /readyz says not ready without asking Orvalis.
  // Empty: no access tokens to check.
  std::function<bool()> tokenKeysLoaded;
};

// The listener's options: its routes, the token, and the HTTP header
// time-out that also applies to it. Its connection cap is its own, set with
// the descriptors in view (fitConnectionCaps).
AdminOptions adminOptions(const AdminSettings& settings, const Limits& limits, AdminEndpoints e);

}  // namespace kestrova::app
