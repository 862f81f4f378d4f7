// Historical and real-time statistics requests: the request URL with its
// query, then the shared fetch of a statistics answer.

#include <cstdio>

#include "base/strings.hpp"
#include "ov/continuation.hpp"
#include "ov/orvalis.hpp"
#include "ov/request.hpp"

namespace kestrova::ov {
namespace {

// YYYY-MM-DD.HH:MM:SS, the only date form the server reads.
std::string reportDate(const DateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

std::string joinQueues(const std::vector<std::string>& queues) {
  std::string out;
  for (size_t i = 0; i < queues.size(); ++i) {
    if (i) out += '|';
    out += queues[i];
  }
  return out;
}

}  // namespace

void Orvalis::OvStats(std::stop_token stop, const OvStatsParams& p, Then<OvStatsResponse> then,
                      const srv::Progress& progress) const {
  auto base = base::parseUrl(BaseURL);
  if (!base)
    return then(errorEnvelope<OvStatsResponse>(base::cat("invalid base URL: ", base.error().message), 0));
  base::Url url = withPathSuffix(*base, "/OvStats/jsonStatsApi.do");
  QueryParams q;
  q.emplace_back("queues", joinQueues(p.Queues));
  q.emplace_back("from", reportDate(p.From));
  q.emplace_back("to", reportDate(p.To));
  q.emplace_back("jsonFormat", "simple");
  if (!p.Filter.empty()) q.emplace_back("filter", p.Filter);
  if (!p.Query.empty()) q.emplace_back("query", p.Query);
  for (const auto& b : p.Blocks) q.emplace_back("block", b);
  url.rawQuery = encodeForm(std::move(q));
  url.forceQuery = false;
  fetchStatsJSON(std::move(stop), url, RequestKind::Stats, std::move(then), progress);
}

void Orvalis::OvRealtime(std::stop_token stop, const OvRealtimeParams& p, Then<OvStatsResponse> then,
                         const srv::Progress& progress) const {
  auto base = base::parseUrl(BaseURL);
  if (!base)
    return then(errorEnvelope<OvStatsResponse>(base::cat("invalid base URL: ", base.error().message), 0));
  base::Url url = withPathSuffix(*base, "/OvRealtime/jsonStatsApi.do");
  QueryParams q;
  q.emplace_back("queues", joinQueues(p.Queues));
  q.emplace_back("jsonFormat", "simple");
  if (!p.Filter.empty()) q.emplace_back("filter", p.Filter);
  for (const auto& b : p.Blocks) q.emplace_back("block", b);
  url.rawQuery = encodeForm(std::move(q));
  url.forceQuery = false;
  fetchStatsJSON(std::move(stop), url, RequestKind::Realtime, std::move(then), progress);
}

namespace {

// A step that failed inside the server still gives an envelope here, its
// text in the description.
OvStatsResponse envelopeOf(base::Expected<OvStatsResponse> r) {
  return r ? std::move(*r) : errorEnvelope<OvStatsResponse>(std::move(r.error().message), 0);
}

}  // namespace

OvStatsResponse Orvalis::OvStats(std::stop_token stop, const OvStatsParams& p) const {
  return envelopeOf(waitFor<base::Expected<OvStatsResponse>>([&](auto done) { OvStats(stop, p, done); }));
}

OvStatsResponse Orvalis::OvRealtime(std::stop_token stop, const OvRealtimeParams& p) const {
  return envelopeOf(waitFor<base::Expected<OvStatsResponse>>([&](auto done) { OvRealtime(stop, p, done); }));
}

}  // namespace kestrova::ov
