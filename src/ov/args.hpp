#pragma once

// The argument records of the report tools and their decoding from the raw
// "arguments" text of a tool call, plus the date form that reports use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "ov/orvalis.hpp"

namespace kestrova::ov {

struct runReportInput {
  std::vector<std::string> Queues;
  std::string From;
  std::string To;
  std::vector<std::string> Blocks;
  std::string Query;
};

struct realtimeInput {
  std::vector<std::string> Queues;
  std::vector<std::string> Blocks;
};

// Decodes the raw arguments into `in` the way a standard JSON object decoder
// does: members match fields by key (exactly, else ignoring ASCII case; of two
// members for one field the later wins), unknown members are ignored, and null
// (a member or the whole text) leaves a field empty. Text that is not JSON
// decodes nothing; a member of the wrong type is an error but the members
// around it are still decoded. The first error is returned.
base::Expected<void> decodeArgs(std::string_view raw, runReportInput& in);
base::Expected<void> decodeArgs(std::string_view raw, realtimeInput& in);

// Reads YYYY-MM-DD.HH:MM:SS (a one-digit hour allowed, an optional fraction
// of a second after '.' or ',' dropped) as a UTC wall-clock time. Only real
// calendar dates are accepted; nullopt otherwise.
std::optional<DateTime> parseReportDate(std::string_view s);

}  // namespace kestrova::ov
