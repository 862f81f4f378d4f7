#pragma once

// The JSON Schema documents that the Orvalis tools advertise as their input.
// They describe the argument records of args.hpp; clients see them, but the
// handlers never validate against them.

#include <string>

namespace kestrova::ov {

// Builds the four documents. Called once during start-up so that no request
// pays for it; the accessors below build them on first use otherwise.
void initSchemas();

const std::string& runReportInputSchema();
const std::string& realtimeInputSchema();
const std::string& emptyInputSchema();
// Shared by the historical and the real-time block-listing tools.
const std::string& listReportsInputSchema();

}  // namespace kestrova::ov
