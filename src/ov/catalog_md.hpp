#pragma once

// The catalog Markdown: what the assistant reads when it asks which data
// blocks exist.

#include <string>
#include <string_view>
#include <vector>

#include "ov/catalog.hpp"

namespace kestrova::ov {

// Headers of the four listings. The tool headers send the assistant back to
// the tool; the resource headers point at the per-block resource URIs.
inline constexpr std::string_view historicalToolHeader =
    "The following data blocks are available for use with Orvalis historical reports.\n"
    "To retrieve full documentation for a specific block, call this tool again with the block name\n"
    "(e.g. \"AgentsDO.AgentAvail\").";
inline constexpr std::string_view realtimeToolHeader =
    "The following data blocks are available for use with Orvalis real-time reports.\n"
    "To retrieve full documentation for a specific block, call this tool again with the block name.";
inline constexpr std::string_view historicalResourceHeader =
    "The following data blocks are available for use with Orvalis historical reports.\n"
    "To retrieve full documentation for a specific block, read its resource URL\n"
    "(e.g. ov://datablocks/AgentsDO.AgentAvail).";
inline constexpr std::string_view realtimeResourceHeader =
    "The following data blocks are available for use with Orvalis real-time reports.\n"
    "To retrieve full documentation for a specific block, read its resource URL\n"
    "(e.g. ov://datablocks-rt/RealTimeDO.RTRiassunto).";

// Renders the entries in the order given: the header, then a "## Family"
// heading at every change of family and a "### Name" heading with the
// description under it. With a non-empty prefix each block also gets a line
// "Resource: <prefix><Name>". Everything is copied verbatim.
std::string buildCatalogMD(const std::vector<blockInfo>& catalog, std::string_view header,
                           std::string_view resourcePrefix);

}  // namespace kestrova::ov
