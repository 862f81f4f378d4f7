#pragma once

// The block documentation tools and resources: catalog listings and single
// block documents, served from the compiled-in catalogs without asking the
// Orvalis server anything.

#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "model/handlers.hpp"
#include "model/resource.hpp"
#include "model/tool.hpp"

namespace kestrova::ov {

inline constexpr std::string_view blockDocsMimeType = "text/markdown";
inline constexpr std::string_view dataBlocksURI = "ov://datablocks";
inline constexpr std::string_view realtimeDataBlocksURI = "ov://datablocks-rt";
inline constexpr std::string_view dataBlockPrefix = "ov://datablocks/";
inline constexpr std::string_view realtimeDataBlockPrefix = "ov://datablocks-rt/";

// Descriptors. The tools' inputSchema is left empty: the provider fills it
// with the shared listing schema.
model::Tool listReportsTool();
model::Tool listRealtimeReportsTool();
model::Resource dataBlocksResource();
model::Resource realtimeDataBlocksResource();
model::ResourceTemplate dataBlockTemplate();
model::ResourceTemplate realtimeDataBlockTemplate();

// The "block" argument of the listing tools. Empty text, text that is not
// JSON, a non-object, a null or a non-string value all give the empty name;
// the tools then list the whole catalog.
std::string decodeBlockArgument(std::string_view rawArguments);

// Tool ov_list_available_historical_reports: the catalog listing, or the
// document of the named block; an unknown name is an error result.
model::CallToolResult listReports(std::string_view rawArguments);
// Tool ov_list_available_realtime_reports: the same over the real-time catalog.
model::CallToolResult listRealtimeReports(std::string_view rawArguments);

// Resources ov://datablocks and ov://datablocks-rt: the catalog listings.
model::ResourceOutcome readDataBlocks(const model::ReadResourceRequest& req);
model::ResourceOutcome readRealtimeDataBlocks(const model::ReadResourceRequest& req);

// Templates ov://datablocks/{block} and ov://datablocks-rt/{block}: one
// block's document; an unknown name fails with "Resource not found".
model::ResourceOutcome readDataBlock(const model::ReadResourceRequest& req);
model::ResourceOutcome readRealtimeDataBlock(const model::ReadResourceRequest& req);

}  // namespace kestrova::ov
