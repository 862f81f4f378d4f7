#pragma once

// The text a report tool hands to the assistant for a statistics envelope:
// the JSON form or the compact form (tsv.hpp), optionally held to a size.
//
// Held to a size, an envelope that would pass it keeps its Result and the
// first rows of every block. Rows are given out in turn to the block that
// has the fewest bytes so far, so that each keeps a fair share of the room,
// and never in part. The answer says what it left out: in the JSON form a
// third member after "Blocks",
//   "Truncated":{"Blocks":{"<name>":{"Rows":N,"Kept":K},...},"Hint":"..."}
// naming each block that lost rows; in the compact form a cut block's line
// reads "(K of N rows)" and a last line "# Truncated: ..." says the same.
// When the Result with every block emptied still does not fit, the
// Description is shortened too (ending in "…"); when not even that fits (a
// great many block names), the answer is an error naming the bound.

#include <cstddef>
#include <string>

#include "ov/envelope.hpp"

namespace kestrova::ov {

enum class ReportForm { Json, Tsv };

// The smallest bound that is kept: below it, not even the note that rows
// were left out would fit beside a Result.
inline constexpr size_t minResultBytes = 1024;

struct ReportTextOptions {
  ReportForm form = ReportForm::Json;
  size_t maxBytes = 0;  // 0: no bound; otherwise at least minResultBytes
};

struct ReportText {
  std::string text;
  bool fits = true;        // false: `text` says that the answer could not be held to the bound
  bool truncated = false;  // rows or the description were left out, and `text` says which
};

ReportText reportText(const OvStatsResponse& r, const ReportTextOptions& opts);
// The same for an envelope given up: without a bound, the JSON form is
// written releasing the answer's text as it goes (toJSONReleasing).
ReportText reportText(OvStatsResponse&& r, const ReportTextOptions& opts);

}  // namespace kestrova::ov
