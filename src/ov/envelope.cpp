#include "ov/envelope.hpp"

#include "json/writer.hpp"

namespace kestrova::ov {

OvStatsResponse statsError(std::string description, int64_t ms) {
  OvStatsResponse r;
  r.Result.Status = statusError;
  r.Result.Description = std::move(description);
  r.Result.TimeElapsedMs = ms;
  return r;
}

void appendJSON(std::string& out, const OvResult& r) {
  out += "{\"Status\":";
  json::appendString(out, r.Status);
  out += ",\"Description\":";
  json::appendString(out, r.Description);
  out += ",\"Time elapsed (ms)\":";
  json::appendInt(out, r.TimeElapsedMs);
  out += ",\"OV Version\":";
  json::appendString(out, r.OVVersion);
  out += '}';
}

std::string toJSON(const OvStatsResponse& r) {
  // Answers can be large: size the text once rather than let it grow by
  // doubling, which would briefly hold two copies.
  size_t hint = 128 + r.Result.Status.size() + r.Result.Description.size() + r.Result.OVVersion.size();
  for (const auto& [name, rows] : r.Blocks) hint += name.size() + 4 + rows.jsonSizeHint();
  std::string out;
  out.reserve(hint + hint / 64);
  out += "{\"Result\":";
  appendJSON(out, r.Result);
  out += ",\"Blocks\":{";
  bool first = true;
  for (const auto& [name, rows] : r.Blocks) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, name);
    out += ':';
    rows.appendJSON(out);
  }
  out += "}}";
  return out;
}

std::string queuesToJSON(const std::vector<queueGroup>& groups) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& g : groups) {
    w.beginObject().key("name").string(g.Name).key("queues");
    if (g.Queues) {
      w.beginArray();
      for (const auto& q : *g.Queues) w.string(q);
      w.endArray();
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endArray();
  return out;
}

}  // namespace kestrova::ov
