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
  // The widths are minimums that pad with zeros: 1 March 2024, 9:05 gives 2024-03-01.09:05:00. A
  // larger number lengthens the text, and snprintf cuts it at 63 characters instead of overrunning
  // `buf`.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

// {"a", "b"} becomes "a|b", and an empty list an empty string, so the queues parameter is sent
// even then.
std::string joinQueues(const std::vector<std::string>& queues) {
  std::string out;
  for (size_t i = 0; i < queues.size(); ++i) {
    if (i) out += '|';
    out += queues[i];
  }
  return out;
}

// The URL of a statistics request: what only its kind asks for (`own`),
// then what both kinds send: the queues, the answer's format, the filter
// when there is one and a "block" for each block asked for, in their order.
base::Expected<base::Url> statsUrl(std::string_view baseUrl, std::string_view suffix, QueryParams own,
                                   const std::vector<std::string>& queues, std::string_view filter,
                                   const std::vector<std::string>& blocks) {
  QueryParams q = std::move(own);
  q.emplace_back("queues", joinQueues(queues));
  q.emplace_back("jsonFormat", "simple");
  if (!filter.empty()) q.emplace_back("filter", filter);
  for (const auto& b : blocks) q.emplace_back("block", b);
  return requestUrl(baseUrl, suffix, std::move(q));
}

}  // namespace

void Orvalis::OvStats(std::stop_token stop, const OvStatsParams& p, Then<OvStatsResponse> then,
                      const model::Progress& progress) const {
  QueryParams own{{"from", reportDate(p.From)}, {"to", reportDate(p.To)}};
  if (!p.Query.empty()) own.emplace_back("query", p.Query);
  auto url = statsUrl(baseURL_, "/OvStats/jsonStatsApi.do", std::move(own), p.Queues, p.Filter, p.Blocks);
  if (!url) return then(errorEnvelope<OvStatsResponse>(std::move(url.error().message), 0));
  fetchStatsJSON(std::move(stop), *url, RequestKind::Stats, std::move(then), progress);
}

void Orvalis::OvRealtime(std::stop_token stop, const OvRealtimeParams& p, Then<OvStatsResponse> then,
                         const model::Progress& progress) const {
  auto url = statsUrl(baseURL_, "/OvRealtime/jsonStatsApi.do", {}, p.Queues, p.Filter, p.Blocks);
  if (!url) return then(errorEnvelope<OvStatsResponse>(std::move(url.error().message), 0));
  fetchStatsJSON(std::move(stop), *url, RequestKind::Realtime, std::move(then), progress);
}

}  // namespace kestrova::ov
