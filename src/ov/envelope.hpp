#pragma once

// The envelopes in which the Orvalis client hands back answers: the result
// header of every answer, the statistics answer with its data blocks, the
// editor lists and the queue directory, and the JSON forms given to the
// assistant.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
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

// The compact JSON form: {"Result":{"Status":..,"Description":..,
// "Time elapsed (ms)":..,"OV Version":..},"Blocks":{..}}, block names and
// row keys in byte order, strings HTML-safe.
std::string toJSON(const OvStatsResponse& r);
// About the size of the JSON form, without what escapes add; a writer
// that has it already hands it on rather than pay for another pass.
// With `blockHints`, also each block's own figure, in the blocks' order.
size_t jsonSizeHint(const OvStatsResponse& r, std::vector<size_t>* blockHints = nullptr);
std::string toJSON(const OvStatsResponse& r, size_t sizeHint);
// toJSON as the last use of the answer the blocks were decoded from: its
// text is handed back to the system as the rows are written
// (json::RowList::appendJSONReleasing), and the blocks must not be read
// afterwards.
std::string toJSONReleasing(const OvStatsResponse& r, size_t sizeHint);
void appendJSON(std::string& out, const OvResult& r);

// What is wrong with a statistics answer: the text as a whole (syntax, or
// not an object), its "result" member, or one of its blocks.
struct StatsDecodeError {
  enum Part { Response, Result, Block } part;
  std::string block;  // for Block: its name
  std::string message;
};

// Decodes a statistics answer held by the decoder: "result" into the
// envelope header (absent or null: all empty), every other member into a
// block. A syntax error anywhere outranks a bad "result", which outranks a
// bad block; of repeated members the last one counts. The blocks point into
// the decoder's text.
base::Expected<OvStatsResponse, StatsDecodeError> decodeStatsAnswer(json::RowDecoder& d);

struct OvEditorListResponse {
  OvResult Result;
  json::RowList Items;  // never null: a null answer gives an empty list
};

// An envelope (OvStatsResponse or OvEditorListResponse) for a failure the
// client itself detected: status "Error encountered", the description and
// the time taken; no blocks or items.
template <class Envelope>
Envelope errorEnvelope(std::string description, int64_t ms) {
  Envelope out;
  out.Result.Status = statusError;
  out.Result.Description = std::move(description);
  out.Result.TimeElapsedMs = ms;
  return out;
}

struct queueGroup {
  std::string Name;
  std::optional<std::vector<std::string>> Queues;  // absent: no identifiers
};

// [{"name":..,"queues":[..] or null},..], compact and HTML-safe.
std::string queuesToJSON(const std::vector<queueGroup>& groups);

}  // namespace kestrova::ov
