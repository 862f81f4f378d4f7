// What the Orvalis provider offers the server: five tools, three resources
// and two resource templates, all gated on a configured base URL.

#include "ov/orvalis_provider.hpp"

#include "ov/block_docs.hpp"
#include "ov/schemas.hpp"

namespace kestrova::ov {
namespace {

// Every tool only reads, and asking twice changes nothing; those that ask
// the Orvalis server reach beyond the program, the documentation tools do not.
model::ToolAnnotations readOnly(bool asksOrvalis) {
  // The flags are given by position and only the last varies: `tool` passes true, `documentation`
  // passes false.
  return model::ToolAnnotations{true, false, true, asksOrvalis};
}

// For tools that ask the Orvalis server only, as it marks each one so; documentation tools go
// through `documentation` instead.
model::Tool tool(std::string name, std::string title, std::string description, const std::string& schema) {
  model::Tool t;
  t.name = std::move(name);
  t.title = std::move(title);
  t.description = std::move(description);
  t.inputSchema = schema;
  t.annotations = readOnly(true);
  return t;
}

// Works on its own copy of a catalog tool: the name and description stay, while the title, schema
// and annotations are replaced.
model::Tool documentation(model::Tool t, std::string title, const std::string& schema) {
  t.title = std::move(title);
  t.inputSchema = schema;
  t.annotations = readOnly(false);
  return t;
}

// This tool's name is quoted in the descriptions of the two report tools, and its own text quotes
// ov_run_historical_report. Renaming a tool therefore means changing those texts as well.
model::Tool listQueuesTool() {
  return tool(
      "ov_list_available_queues", "Available Queues",
      "Returns the list of available queues with their human-readable names and internal Orvalis IDs. "
      "Call this before ov_run_historical_report to find the correct queue IDs.",
      emptyInputSchema());
}

// The description is what the assistant goes by: it says where queue IDs and block names come from
// and why blocks belong in one call. A change in how reports run has to be reflected in it.
model::Tool runReportTool() {
  return tool(
      "ov_run_historical_report", "Run Historical Report",
      "Runs a Orvalis statistical report for a set of queues and time range. Creates a session, checks "
      "credentials (user must hold the ROBOT key), runs the analysis, and returns the requested data "
      "blocks. The session is destroyed after the call; no state is retained between calls. For "
      "efficiency, request all needed blocks in a single call \u2014 Orvalis computes the data set once "
      "per call, so fetching multiple blocks together is far cheaper than separate calls. Always use "
      "ov_list_available_queues and ov_list_available_historical_reports to know the values to use. "
      "Never guess names.",
      runReportInputSchema());
}

// Asks for the state at this moment, so there is no time range: OvRealtimeParams has neither From
// nor To.
model::Tool realtimeTool() {
  return tool(
      "ov_realtime", "Real-Time Queue State",
      "Returns the current real-time state of a set of queues. Requires the ROBOT key. Request all "
      "needed blocks in a single call for efficiency. Always use ov_list_available_queues to find queue "
      "IDs and ov_list_available_realtime_reports to find block names. Never guess names.",
      realtimeInputSchema());
}

// Offers as a resource the directory that listQueuesTool offers as a tool; each has its own
// handler, readQueues here and listQueues there. The strings are given by position: address, name,
// title, description and media type.
model::Resource queuesResource() {
  return model::Resource{
      "ov://queues",
      "available_queues",
      "Available Queues",
      "Maps human-readable queue names to the internal queue IDs used by Orvalis. Use these IDs "
      "when calling ov_run_historical_report.",
      "application/json",
      model::perCallerCache};
}

using ToolResult = model::ToolOutcome;
using ReadResult = model::ResourceOutcome;

// The documentation handlers read only the compiled-in catalogs and run
// inline; the queue and report handlers wait on the Orvalis server, holding
// no thread while they do (model::asyncEntry).
constexpr auto readsMemoryOnly = model::HandlerKind::NeverBlocks;

}  // namespace

// Each provider constructed here starts with a new directory cache of its own, while the policy
// holder is shared with whoever else keeps a pointer to it.
OrvalisProvider::OrvalisProvider(Orvalis client, ReportTextOptions report,
                                 std::shared_ptr<const QueuePolicyHolder> policy)
    : client_(std::move(client)),
      report_(report),
      policy_(std::move(policy)),
      directory_(std::make_shared<QueueDirectoryCache>()) {}

// The entries for queues and reports capture `this`, so the provider must stay alive and in place
// for as long as any of them can be called. The two documentation entries capture nothing.
std::vector<model::ToolEntry> OrvalisProvider::Tools() const {
  // Without a base URL the list is empty rather than an error, and the documentation tools are
  // withheld too, although they need no server. Resources and ResourceTemplates apply the same
  // test, so the three stay in step.
  if (client_.BaseURL().empty()) return {};
  std::vector<model::ToolEntry> out;
  // One place for each entry below; a wrong count would only cost a regrowth, but it should follow
  // when a tool is added.
  out.reserve(5);
  // An inline entry: the handler returns its result directly and ignores the stop token, as there
  // is no wait to cut short.
  out.push_back({documentation(listReportsTool(), "Historical Report Blocks", listReportsInputSchema()),
                 [](std::stop_token, const model::CallToolRequest& r) -> ToolResult {
                   return listReports(r.arguments);
                 },
                 readsMemoryOnly});
  // The handler returns nothing: listQueues takes over `reply` and answers through it, possibly
  // after this call has ended. The stop token moves along so that a cancelled call can stop its
  // exchange.
  out.push_back(model::asyncEntry(
      listQueuesTool(), [this](std::stop_token st, const model::CallToolRequest& r, model::ToolReply reply) {
        listQueues(std::move(st), r, std::move(reply));
      }));
  out.push_back(model::asyncEntry(
      runReportTool(), [this](std::stop_token st, const model::CallToolRequest& r, model::ToolReply reply) {
        runReport(std::move(st), r, std::move(reply));
      }));
  // Shares listReportsInputSchema with the historical listing, so a change to that schema affects
  // both tools.
  out.push_back(
      {documentation(listRealtimeReportsTool(), "Real-Time Report Blocks", listReportsInputSchema()),
       [](std::stop_token, const model::CallToolRequest& r) -> ToolResult {
         return listRealtimeReports(r.arguments);
       },
       readsMemoryOnly});
  out.push_back(model::asyncEntry(
      realtimeTool(), [this](std::stop_token st, const model::CallToolRequest& r, model::ToolReply reply) {
        runRealtime(std::move(st), r, std::move(reply));
      }));
  return out;
}

std::vector<model::ResourceEntry> OrvalisProvider::Resources() const {
  if (client_.BaseURL().empty()) return {};
  std::vector<model::ResourceEntry> out;
  out.reserve(3);
  // The only resource here that needs the server, and so the only one that captures `this` and
  // answers through a reply.
  out.push_back(model::asyncEntry(
      queuesResource(),
      [this](std::stop_token st, const model::ReadResourceRequest& r, model::ResourceReply reply) {
        readQueues(std::move(st), r, std::move(reply));
      }));
  // Independent of the provider: the handler gets by with the request alone, as does the real-time
  // one below.
  out.push_back(
      {dataBlocksResource(),
       [](std::stop_token, const model::ReadResourceRequest& r) -> ReadResult { return readDataBlocks(r); },
       readsMemoryOnly});
  out.push_back({realtimeDataBlocksResource(),
                 [](std::stop_token, const model::ReadResourceRequest& r) -> ReadResult {
                   return readRealtimeDataBlocks(r);
                 },
                 readsMemoryOnly});
  return out;
}

// Templates cover addresses with a variable part, so the handler finds out from the request which
// block is meant. Neither entry captures the provider, so both remain usable without it.
std::vector<model::ResourceTemplateEntry> OrvalisProvider::ResourceTemplates() const {
  if (client_.BaseURL().empty()) return {};
  std::vector<model::ResourceTemplateEntry> out;
  out.reserve(2);
  out.push_back(
      {dataBlockTemplate(),
       [](std::stop_token, const model::ReadResourceRequest& r) -> ReadResult { return readDataBlock(r); },
       readsMemoryOnly});
  // The real-time blocks have a template and a handler of their own, so a block name is looked up
  // by the handler of the template it was asked through.
  out.push_back({realtimeDataBlockTemplate(),
                 [](std::stop_token, const model::ReadResourceRequest& r) -> ReadResult {
                   return readRealtimeDataBlock(r);
                 },
                 readsMemoryOnly});
  return out;
}

}  // namespace kestrova::ov
