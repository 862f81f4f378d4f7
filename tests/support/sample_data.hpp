#pragma once

// Sample statistics for the fake Orvalis server, read off the block
// documents compiled into the program: every documented block answers with
// rows keyed by exactly the fields its document lists, with values shaped by
// each field's unit. Because the fields come from the documents at run time,
// the demo data cannot drift away from what the assistant reads about it.

#include <string>
#include <vector>

#include "support/fake_orvalis.hpp"

namespace kestrova::testing {

// A FakeOrvalis::BlockRows hook. `from` and `to` are the request's
// YYYY-MM-DD.HH:MM:SS texts, both empty for the real-time page. The rows are
// the same for the same block, queues and period (real-time values move
// with the clock, as they should). A block in neither catalog throws
// FakeOrvalis::UnknownBlock with "Unknown data block <name>".
std::vector<Row> documentedSampleRows(const std::string& block, const std::vector<std::string>& queues,
                                      const std::string& from, const std::string& to);

}  // namespace kestrova::testing
