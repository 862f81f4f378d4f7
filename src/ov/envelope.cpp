#include "ov/envelope.hpp"

// Not written yet.

namespace kestrova::ov {

OvStatsResponse statsError(std::string description, int64_t ms) {
  OvStatsResponse r;
  r.Result.Status = statusError;
  r.Result.Description = std::move(description);
  r.Result.TimeElapsedMs = ms;
  return r;
}
std::string toJSON(const OvStatsResponse&) { return {}; }
void appendJSON(std::string&, const OvResult&) {}
std::string queuesToJSON(const std::vector<queueGroup>&) { return {}; }

}  // namespace kestrova::ov
