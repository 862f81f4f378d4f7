#pragma once

// The envelopes in which the Orvalis client hands back answers: the result
// header of every answer, the statistics answer with its data blocks, the
// editor lists and the queue directory, and the JSON forms given to the
// assistant.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/rows.hpp"

namespace kestrova::ov {

// The status text of every failure the client itself detects.
inline constexpr const char* statusError = "Error encountered";

struct OvResult {
  std::string Status;
  std::string Description;
  int64_t TimeElapsedMs = 0;
  std::string OVVersion;
};

// Data blocks by name. std::map orders the names byte-wise, which is the
// order they are written in.
using BlockMap = std::map<std::string, json::RowList>;

struct OvStatsResponse {
  OvResult Result;
  BlockMap Blocks;  // a block may be a null list, a row may be a null row
};

// An envelope for a failure: status "Error encountered", no blocks.
OvStatsResponse statsError(std::string description, int64_t ms);

// The compact JSON form: {"Result":{"Status":..,"Description":..,
// "Time elapsed (ms)":..,"OV Version":..},"Blocks":{..}}, block names and
// row keys in byte order, strings HTML-safe.
std::string toJSON(const OvStatsResponse& r);
void appendJSON(std::string& out, const OvResult& r);

struct OvEditorListResponse {
  OvResult Result;
  json::RowList Items;  // never null: a null answer gives an empty list
};

struct queueGroup {
  std::string Name;
  std::optional<std::vector<std::string>> Queues;  // absent: no identifiers
};

// [{"name":..,"queues":[..] or null},..], compact and HTML-safe.
std::string queuesToJSON(const std::vector<queueGroup>& groups);

}  // namespace kestrova::ov
