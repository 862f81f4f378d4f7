#include "ov/block_docs.hpp"

#include <vector>

#include "json/value.hpp"
#include "ov/block_suggest.hpp"
#include "ov/catalog.hpp"
#include "ov/catalog_md.hpp"

namespace kestrova::ov {
namespace {

// Each name is used twice, in the tool's descriptor and in the hint after an unknown block, so the
// hint points to a tool that is really announced.
constexpr std::string_view historicalToolName = "ov_list_available_historical_reports";
constexpr std::string_view realtimeToolName = "ov_list_available_realtime_reports";

model::CallToolResult listOrLookUp(std::string_view rawArguments, const std::vector<blockInfo>& catalog,
                                   const std::string& listing, std::string_view toolName) {
  std::string name = decodeBlockArgument(rawArguments);
  if (name.empty()) return model::lastingTextResult(listing);
  if (const blockInfo* b = findBlock(catalog, name)) return model::lastingTextResult(b->Content);
  return model::textResult("block not found: " + name + blockSuggestion(catalog, name, toolName), true);
}

// Every document served is compiled in or rendered once, so it lasts.
model::ReadResourceResult markdown(const model::ReadResourceRequest& req, std::string_view text) {
  model::ReadResourceResult r;
  r.contents.push_back(model::ResourceContents{req.uri, std::string(blockDocsMimeType), {}, text});
  return r;
}

model::ResourceOutcome readBlock(const model::ReadResourceRequest& req, std::string_view prefix,
                                 const std::vector<blockInfo>& catalog) {
  // The name is the rest of the URI exactly as sent: no percent-decoding, so
  // "AgentsDO%2EAgentAvail" names no block.
  std::string_view name = req.uri;
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  if (const blockInfo* b = findBlock(catalog, name)) return markdown(req, b->Content);
  return base::unexpected(model::resourceNotFound(req.uri));
}

}  // namespace

model::Tool listReportsTool() {
  model::Tool t;
  t.name = historicalToolName;
  t.description =
      "Describes available data blocks for ov_run_historical_report. With no argument, lists all block "
      "families and their descriptions. With a block code (e.g. OkDO.AgentsOnQueue), returns the full "
      "description of that specific block.";
  return t;
}

model::Tool listRealtimeReportsTool() {
  model::Tool t;
  t.name = realtimeToolName;
  t.description =
      "Describes available data blocks for ov_realtime. With no argument, lists all block families and their "
      "descriptions. With a block name, returns the full documentation for that specific block.";
  return t;
}

model::Resource dataBlocksResource() {
  return model::Resource{
      std::string(dataBlocksURI), "available_historical_reports", "Data Block Catalog",
      "Full catalog of available data blocks grouped by family. Use block names as the 'blocks' parameter "
      "when "
      "calling ov_run_historical_report. Read ov://datablocks/{block} for full documentation on a specific "
      "block.",
      std::string(blockDocsMimeType)};
}

model::Resource realtimeDataBlocksResource() {
  return model::Resource{
      std::string(realtimeDataBlocksURI), "ov_available_realtime_reports", "Real-Time Data Block Catalog",
      "Full catalog of available real-time data blocks grouped by family. Use block names as "
      "the 'blocks' parameter when calling ov_realtime.",
      std::string(blockDocsMimeType)};
}

model::ResourceTemplate dataBlockTemplate() {
  return model::ResourceTemplate{
      "ov://datablocks/{block}", "datablock_detail", "Data Block Detail",
      "Full documentation for a single data block. Replace {block} with a block name "
      "from ov://datablocks (e.g. AgentsDO.AgentAvail).",
      std::string(blockDocsMimeType)};
}

model::ResourceTemplate realtimeDataBlockTemplate() {
  return model::ResourceTemplate{
      "ov://datablocks-rt/{block}", "realtime_datablock_detail", "Real-Time Data Block Detail",
      "Full documentation for a single real-time data block. Replace {block} with a block name from "
      "ov://datablocks-rt (e.g. RealTimeDO.RTRiassunto).",
      std::string(blockDocsMimeType)};
}

std::string decodeBlockArgument(std::string_view rawArguments) {
  std::string block;
  // What clients send for the whole listing, told without a parse.
  if (rawArguments.empty() || rawArguments == "{}") return block;
  auto doc = json::parse(rawArguments, 0);
  auto isBlock = [](std::string_view key) { return key == "block" || json::equalFold(key, "block"); };
  if (doc) json::unfoldMembers(rawArguments, *doc, isBlock);
  // Errors are disregarded: what was decoded stands. Invalid JSON decodes
  // nothing, and so does anything other than an object (null included).
  if (!doc || !doc->isObject()) return block;
  // Members are taken in order and a later match overwrites an earlier one;
  // a null or a value of another type sets nothing.
  for (const auto& m : doc->members) {
    if (m.value.isString()) block = m.value.text;
  }
  return block;
}

// The catalogs never change while the program runs, and the listing is the
// document clients ask for most: it is rendered once, on first use.
model::CallToolResult listReports(std::string_view rawArguments) {
  static const std::string listing = buildCatalogMD(blocksCatalog(), historicalToolHeader, dataBlockPrefix);
  return listOrLookUp(rawArguments, blocksCatalog(), listing, historicalToolName);
}

model::CallToolResult listRealtimeReports(std::string_view rawArguments) {
  static const std::string listing = buildCatalogMD(blocksRtCatalog(), realtimeToolHeader, {});
  return listOrLookUp(rawArguments, blocksRtCatalog(), listing, realtimeToolName);
}

model::ResourceOutcome readDataBlocks(const model::ReadResourceRequest& req) {
  static const std::string listing =
      buildCatalogMD(blocksCatalog(), historicalResourceHeader, dataBlockPrefix);
  return markdown(req, listing);
}

model::ResourceOutcome readRealtimeDataBlocks(const model::ReadResourceRequest& req) {
  static const std::string listing =
      buildCatalogMD(blocksRtCatalog(), realtimeResourceHeader, realtimeDataBlockPrefix);
  return markdown(req, listing);
}

model::ResourceOutcome readDataBlock(const model::ReadResourceRequest& req) {
  return readBlock(req, dataBlockPrefix, blocksCatalog());
}

model::ResourceOutcome readRealtimeDataBlock(const model::ReadResourceRequest& req) {
  return readBlock(req, realtimeDataBlockPrefix, blocksRtCatalog());
}

}  // namespace kestrova::ov
