#pragma once

// The block documentation tools and resources: catalog listings and single
// block documents, served from the compiled-in catalogs without asking the
// Orvalis server anything.

#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "srv/descriptors.hpp"
#include "srv/handlers.hpp"

namespace kestrova::ov {

inline constexpr std::string_view blockDocsMimeType = "text/markdown";
inline constexpr std::string_view dataBlocksURI = "ov://datablocks";
inline constexpr std::string_view realtimeDataBlocksURI = "ov://datablocks-rt";
inline constexpr std::string_view dataBlockPrefix = "ov://datablocks/";
inline constexpr std::string_view realtimeDataBlockPrefix = "ov://datablocks-rt/";

// Descriptors. The tools' inputSchema is left empty: the provider fills it
// with the shared listing schema.
srv::ToolDescriptor listReportsTool();
srv::ToolDescriptor listRealtimeReportsTool();
srv::ResourceDescriptor dataBlocksResource();
srv::ResourceDescriptor realtimeDataBlocksResource();
srv::ResourceTemplateDescriptor dataBlockTemplate();
srv::ResourceTemplateDescriptor realtimeDataBlockTemplate();

// The "block" argument of the listing tools. Empty text, text that is not
// JSON, a non-object, a null or a non-string value all give the empty name;
// the tools then list the whole catalog.
std::string decodeBlockArgument(std::string_view rawArguments);

// Tool ov_list_available_historical_reports: the catalog listing, or the
// document of the named block; an unknown name is an error result.
srv::ToolResult listReports(std::string_view rawArguments);
// Tool ov_list_available_realtime_reports: the same over the real-time catalog.
srv::ToolResult listRealtimeReports(std::string_view rawArguments);

// Resources ov://datablocks and ov://datablocks-rt: the catalog listings.
srv::ResourceOutcome readDataBlocks(const srv::ResourceRequest& req);
srv::ResourceOutcome readRealtimeDataBlocks(const srv::ResourceRequest& req);

// Templates ov://datablocks/{block} and ov://datablocks-rt/{block}: one
// block's document; an unknown name fails with "Resource not found".
srv::ResourceOutcome readDataBlock(const srv::ResourceRequest& req);
srv::ResourceOutcome readRealtimeDataBlock(const srv::ResourceRequest& req);

}  // namespace kestrova::ov
