/*
 * Checks what an OrvalisProvider offers and that each entry does what it advertises. The first
 * tests compare the schemas, tools, resources and templates with literal copies, order included,
 * on providers that need no server. The last test then calls the handlers against a fake server,
 * addressing entries by position, so it leans on the order the earlier tests pin down. Entries
 * come in two kinds: those with a Handler return their outcome directly, while those with an
 * AsyncHandler reply later and go through waitAsync.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "json/value.hpp"
#include "ov/orvalis_provider.hpp"
#include "ov/schemas.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::waitOn;
using ov::Orvalis;
using ov::OrvalisProvider;

namespace {

// The schemas are compared as text, not as parsed JSON: another key order or an added space fails
// the test even where the meaning stays the same. The same constants serve as the expected
// inputSchema of the tools below.
const char* const kEmptySchema = R"({"type":"object","additionalProperties":false})";
// Two tools share this document, the historical and the real-time block listing, so a change to it
// shows in both. It has no "required" member because a call without a block is valid and asks for
// all families.
const char* const kListReportsSchema =
    R"({"type":"object","properties":{"block":{"type":"string","description":"Block code to look up (e.g. OkDO.AgentsOnQueue). When empty, returns all block families with their descriptions."}},"additionalProperties":false})";
// The "blocks" example names the real RealTimeDO family and the real-time catalog.
const char* const kRealtimeSchema =
    R"({"type":"object","properties":{"queues":{"type":["null","array"],"items":{"type":"string"},"description":"Queue IDs to query. Get the available IDs by calling the ov_list_available_queues tool first."},"blocks":{"type":["null","array"],"items":{"type":"string"},"description":"Real-time data block names to return (e.g. RealTimeDO.RtAgentsRaw). Navigate the ov://datablocks-rt resource tree to find available block names."}},"required":["queues","blocks"],"additionalProperties":false})";
// "queues" and "blocks" are required yet accept null: a caller has to name them but may leave them
// without a value. Only "query" may be missing altogether.
const char* const kRunReportSchema =
    R"({"type":"object","properties":{"queues":{"type":["null","array"],"items":{"type":"string"},"description":"Queue IDs to include in the analysis. Get the available IDs by calling the ov_list_available_queues tool first."},"from":{"type":"string","description":"Start of the reporting period, format YYYY-MM-DD.HH:MM:SS (e.g. 2024-01-01.00:00:00)."},"to":{"type":"string","description":"End of the reporting period, format YYYY-MM-DD.HH:MM:SS (e.g. 2024-12-31.23:59:59)."},"blocks":{"type":["null","array"],"items":{"type":"string"},"description":"Data block names to return. Navigate the ov://datablocks resource tree to find available block names. Requesting all needed blocks in one call is far more efficient than multiple calls."},"query":{"type":"string","description":"Optional dynamic call filter query (OV 19+)."}},"required":["queues","from","to","blocks"],"additionalProperties":false})";

TEST(Schemas, AreTheAdvertisedDocuments) {
  // The Provider tests below compare the same documents without making this call themselves.
  ov::initSchemas();
  EXPECT_EQ(ov::emptyInputSchema(), kEmptySchema);
  EXPECT_EQ(ov::listReportsInputSchema(), kListReportsSchema);
  EXPECT_EQ(ov::realtimeInputSchema(), kRealtimeSchema);
  EXPECT_EQ(ov::runReportInputSchema(), kRunReportSchema);
  // Built once: later calls hand out the same document.
  EXPECT_EQ(&ov::runReportInputSchema(), &ov::runReportInputSchema());
}

TEST(Provider, NoBaseUrlOffersNothing) {
  // Credentials are given here, so the empty base URL alone is what leaves the three lists empty.
  OrvalisProvider o(Orvalis("", "robot:secret"));
  EXPECT_TRUE(o.Tools().empty());
  EXPECT_TRUE(o.Resources().empty());
  EXPECT_TRUE(o.ResourceTemplates().empty());
}

// A base URL that cannot work still yields every entry; it fails at call time.
OrvalisProvider unusable() { return OrvalisProvider(Orvalis("http://[::1", "")); }

// The provider's URL lacks its closing bracket, so this test also shows that listing the tools
// needs no working server.
TEST(Provider, ToolsInOrderWithTheirTexts) {
  OrvalisProvider o = unusable();
  auto tools = o.Tools();
  struct Want {
    const char* name;
    const char* title;
    const char* description;
    const char* schema;
  } want[] = {
      {"ov_list_available_historical_reports", "Historical Report Blocks",
       "Describes available data blocks for ov_run_historical_report. With no argument, lists all block "
       "families "
       "and their descriptions. With a block code (e.g. OkDO.AgentsOnQueue), returns the full description of "
       "that "
       "specific block.",
       kListReportsSchema},
      {"ov_list_available_queues", "Available Queues",
       "Returns the list of available queues with their human-readable names and internal Orvalis IDs. Call "
       "this "
       "before ov_run_historical_report to find the correct queue IDs.",
       kEmptySchema},
      {"ov_run_historical_report", "Run Historical Report",
       "Runs a Orvalis statistical report for a set of queues and time range. Creates a session, checks "
       "credentials (user must hold the ROBOT key), runs the analysis, and returns the requested data "
       "blocks. The "
       "session is destroyed after the call; no state is retained between calls. For efficiency, request all "
       "needed blocks in a single call \xE2\x80\x94 Orvalis computes the data set once per call, so fetching "
       "multiple blocks together is far cheaper than separate calls. Always use ov_list_available_queues and "
       "ov_list_available_historical_reports to know the values to use. Never guess names.",
       kRunReportSchema},
      {"ov_list_available_realtime_reports", "Real-Time Report Blocks",
       "Describes available data blocks for ov_realtime. With no argument, lists all block families and "
       "their "
       "descriptions. With a block name, returns the full documentation for that specific block.",
       kListReportsSchema},
      {"ov_realtime", "Real-Time Queue State",
       "Returns the current real-time state of a set of queues. Requires the ROBOT key. Request all needed "
       "blocks "
       "in a single call for efficiency. Always use ov_list_available_queues to find queue IDs and "
       "ov_list_available_realtime_reports to find block names. Never guess names.",
       kRealtimeSchema},
  };
  // This has to stop the test on a mismatch: the loop runs to tools.size() and reads want[i], so a
  // sixth tool would be looked up past the end of the five expected ones.
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const model::Tool& t = tools[i].Tool;
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.description, want[i].description);
    EXPECT_EQ(t.inputSchema, want[i].schema);
    EXPECT_EQ(t.title, want[i].title);
    // None of the tools advertises an output schema; the empty string stands for its absence.
    EXPECT_EQ(t.outputSchema, "");
    // The tools that wait on the server hold no thread while they do; the
    // documentation tools answer inline.
    const bool waits = t.name == "ov_list_available_queues" || t.name == "ov_run_historical_report" ||
                       t.name == "ov_realtime";
    // All only read; only those that ask the server reach beyond the program.
    ASSERT_TRUE(t.annotations);
    EXPECT_EQ(t.annotations->readOnlyHint, true);
    EXPECT_EQ(t.annotations->destructiveHint, false);
    EXPECT_EQ(t.annotations->idempotentHint, true);
    // One flag drives the remaining checks. For ov_realtime it is true, so the open-world hint
    // must be set, AsyncHandler present and Handler empty; for ov_list_available_realtime_reports
    // all three turn round.
    EXPECT_EQ(t.annotations->openWorldHint, waits);
    EXPECT_EQ(bool(tools[i].AsyncHandler), waits);
    // Together with the line above, this makes sure that exactly one of the two handlers is set.
    // Code that picks a handler by testing Handler first, as the last test does, depends on that.
    EXPECT_EQ(bool(tools[i].Handler), !waits);
    if (!waits) {
      // Kind is checked only where there is a synchronous Handler; for the waiting tools this test
      // leaves its value open.
      EXPECT_EQ(tools[i].Kind, model::HandlerKind::NeverBlocks);
    }
  }
}

TEST(Provider, ResourcesAndTemplatesInOrderWithTheirTexts) {
  OrvalisProvider o = unusable();
  auto res = o.Resources();
  const model::Resource want[] = {
      {"ov://queues", "available_queues", "Available Queues",
       "Maps human-readable queue names to the internal queue IDs used by Orvalis. Use these IDs when "
       "calling "
       "ov_run_historical_report.",
       "application/json"},
      {"ov://datablocks", "available_historical_reports", "Data Block Catalog",
       "Full catalog of available data blocks grouped by family. Use block names as the 'blocks' parameter "
       "when "
       "calling ov_run_historical_report. Read ov://datablocks/{block} for full documentation on a specific "
       "block.",
       "text/markdown"},
      {"ov://datablocks-rt", "ov_available_realtime_reports", "Real-Time Data Block Catalog",
       "Full catalog of available real-time data blocks grouped by family. Use block names as the 'blocks' "
       "parameter when calling ov_realtime.",
       "text/markdown"},
  };
  // As with the tools, a wrong count must end the test before want[i] is read.
  ASSERT_EQ(res.size(), std::size(want));
  for (size_t i = 0; i < res.size(); ++i) {
    SCOPED_TRACE(want[i].uri);
    const model::Resource& r = res[i].Resource;
    EXPECT_EQ(r.uri, want[i].uri);
    EXPECT_EQ(r.name, want[i].name);
    EXPECT_EQ(r.title, want[i].title);
    EXPECT_EQ(r.description, want[i].description);
    EXPECT_EQ(r.mimeType, want[i].mimeType);
    // The queue list is the only resource fetched from the server; both catalogs answer inline.
    const bool waits = r.uri == "ov://queues";
    EXPECT_EQ(bool(res[i].AsyncHandler), waits);
    EXPECT_EQ(bool(res[i].Handler), !waits);
    if (!waits) {
      EXPECT_EQ(res[i].Kind, model::HandlerKind::NeverBlocks);
    }
  }

  auto tpl = o.ResourceTemplates();
  const model::ResourceTemplate wantTpl[] = {
      {"ov://datablocks/{block}", "datablock_detail", "Data Block Detail",
       "Full documentation for a single data block. Replace {block} with a block name from ov://datablocks "
       "(e.g. "
       "AgentsDO.AgentAvail).",
       "text/markdown"},
      {"ov://datablocks-rt/{block}", "realtime_datablock_detail", "Real-Time Data Block Detail",
       "Full documentation for a single real-time data block. Replace {block} with a block name from "
       "ov://datablocks-rt (e.g. RealTimeDO.RTRiassunto).",
       "text/markdown"},
  };
  ASSERT_EQ(tpl.size(), std::size(wantTpl));
  for (size_t i = 0; i < tpl.size(); ++i) {
    SCOPED_TRACE(wantTpl[i].uriTemplate);
    const model::ResourceTemplate& t = tpl[i].Template;
    EXPECT_EQ(t.uriTemplate, wantTpl[i].uriTemplate);
    EXPECT_EQ(t.name, wantTpl[i].name);
    EXPECT_EQ(t.title, wantTpl[i].title);
    EXPECT_EQ(t.description, wantTpl[i].description);
    EXPECT_EQ(t.mimeType, wantTpl[i].mimeType);
    EXPECT_TRUE(tpl[i].Handler);
    // Unlike tools and resources, no template waits on the server, so the expectation is the same
    // for both and needs no flag.
    EXPECT_FALSE(tpl[i].AsyncHandler);
    EXPECT_EQ(tpl[i].Kind, model::HandlerKind::NeverBlocks);
  }
}

// Calls an asynchronous handler and waits for its one answer.
template <class Handler, class Request>
auto waitAsync(const Handler& h, const Request& req) {
  using Outcome = std::conditional_t<std::is_same_v<Request, model::CallToolRequest>, model::ToolOutcome,
                                     model::ResourceOutcome>;
  // Outcome follows from the request type: a CallToolRequest gives a ToolOutcome, and anything
  // else is taken for a resource read. The default-made stop token has no stop state, so the call
  // can never be cancelled. The handler and request are held by reference, which is enough because
  // the wait ends before this function returns.
  return waitOn<Outcome>([&](auto reply) { h(std::stop_token{}, req, reply); });
}

// Each entry reaches the handler it names: the historical and real-time
// block entries must not be crossed, and the queue entries must reach the
// server of the Orvalis object that produced them.
TEST(Provider, EntriesReachTheirHandlers) {
  // Declared before the providers, so it is destroyed after them and their server outlives them.
  kestrova::testing::FakeOrvalis fake;
  // One row with "300|301" must come out as two queue IDs, "300" and "301", under the one name;
  // queuesJSON below spells out the result.
  fake.setQueueRows({{{"nome_coda", "Sales"}, {"composizione_coda", "300|301"}}});
  // Both providers talk to the same server and differ only in their credentials, so an entry bound
  // to the wrong Orvalis object shows up as a success where a 401 is due, or the reverse.
  OrvalisProvider good(Orvalis(fake.baseUrl(), "robot:secret"));
  // A second provider, whose server refuses its credentials.
  OrvalisProvider other(Orvalis(fake.baseUrl(), "robot:wrong"));

  const std::string queuesJSON = R"([{"name":"Sales","queues":["300","301"]}])";
  auto tools = good.Tools();
  // The index is the position in the tool list: 0 and 3 describe historical and real-time blocks,
  // 1 lists queues, 2 runs the report, 4 reads the real-time state.
  auto call = [&](size_t i, std::string args) {
    model::CallToolRequest req{"", tools[i].Tool.name, std::move(args)};
    auto r =
        tools[i].Handler ? tools[i].Handler(std::stop_token{}, req) : waitAsync(tools[i].AsyncHandler, req);
    // A tool's own failure arrives as a result with isError set, so the outcome itself must hold a
    // value even in the failing calls below. If it does not, an empty result is returned and the
    // remaining checks still run.
    EXPECT_TRUE(r);
    return r ? *r : model::CallToolResult{};
  };
  // Anything but exactly one content item reads as empty text, so the text checks fail instead of
  // reaching for an item that is not there.
  auto text = [](const model::CallToolResult& r) { return r.content.size() == 1 ? r.content[0].view() : ""; };

  auto hist = call(0, R"({"block":"AgentsDO.AgentAvail"})");
  EXPECT_FALSE(hist.isError);
  EXPECT_NE(text(hist).find("AgentsDO.AgentAvail"), std::string::npos);
  // A real-time block must be unknown to the historical tool, and the calls at index 3 check the
  // opposite. With the two handlers crossed, all four expectations would flip.
  auto histRt = call(0, R"({"block":"RealTimeDO.RTRiassunto"})");
  EXPECT_TRUE(histRt.isError);
  EXPECT_TRUE(text(histRt).starts_with("block not found: RealTimeDO.RTRiassunto. ")) << text(histRt);

  auto queues = call(1, "");
  EXPECT_FALSE(queues.isError);
  EXPECT_EQ(text(queues), queuesJSON);

  // Empty arguments are not valid JSON, so the parse error proves that the entry reached a handler
  // which reads its arguments, without a whole report having to run. The queue tool above accepts
  // the same empty string.
  auto report = call(2, "");
  EXPECT_TRUE(report.isError);
  EXPECT_EQ(text(report), "invalid parameters: unexpected end of JSON input");

  auto rt = call(3, R"({"block":"RealTimeDO.RTRiassunto"})");
  EXPECT_FALSE(rt.isError);
  auto rtHist = call(3, R"({"block":"AgentsDO.AgentAvail"})");
  EXPECT_TRUE(rtHist.isError);

  auto realtime = call(4, R"({"queues":["300"],"blocks":["RealTimeDO.RTRiassunto"]})");
  EXPECT_FALSE(realtime.isError) << text(realtime);
  // Guards back() on the next line, which is undefined on an empty list.
  ASSERT_FALSE(fake.requests().empty());
  // The last recorded request belongs to the call just made, since that call has already been
  // answered. Its parameters come in the order block, jsonFormat, queues, although the arguments
  // named the queues first.
  EXPECT_EQ(fake.requests().back().target,
            "/OvRealtime/jsonStatsApi.do?block=RealTimeDO.RTRiassunto&jsonFormat=simple&queues=300");

  auto res = good.Resources();
  auto q = waitAsync(res[0].AsyncHandler, model::ReadResourceRequest{"", "ov://queues"});
  ASSERT_TRUE(q);
  ASSERT_EQ(q->contents.size(), 1u);
  EXPECT_EQ(q->contents[0].view(), queuesJSON);
  // The temporary resource list lives until the end of this full expression, and so until the wait
  // is over. A refused read is a failed outcome with an error code, not a result marked as an
  // error.
  auto refused = waitAsync(other.Resources()[0].AsyncHandler, model::ReadResourceRequest{"", "ov://queues"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, model::codes::backendFailed);
  EXPECT_EQ(refused.error().message, "OvEditorList: unexpected HTTP status 401");

  auto cat = res[1].Handler(std::stop_token{}, model::ReadResourceRequest{"", "ov://datablocks"});
  ASSERT_TRUE(cat && cat->contents.size() == 1);
  EXPECT_NE(cat->contents[0].view().find("Resource: ov://datablocks/AgentsDO.AgentAvail"), std::string::npos);
  auto catRt = res[2].Handler(std::stop_token{}, model::ReadResourceRequest{"", "ov://datablocks-rt"});
  ASSERT_TRUE(catRt && catRt->contents.size() == 1);
  EXPECT_NE(catRt->contents[0].view().find("Resource: ov://datablocks-rt/RealTimeDO.RTRiassunto"),
            std::string::npos);

  auto tpl = good.ResourceTemplates();
  // Each template is asked for a block of its own family and one of the other's, so crossed
  // handlers would fail all four lines.
  EXPECT_TRUE(tpl[0].Handler(std::stop_token{}, {"", "ov://datablocks/AgentsDO.AgentAvail"}));
  EXPECT_FALSE(tpl[0].Handler(std::stop_token{}, {"", "ov://datablocks/RealTimeDO.RTRiassunto"}));
  EXPECT_TRUE(tpl[1].Handler(std::stop_token{}, {"", "ov://datablocks-rt/RealTimeDO.RTRiassunto"}));
  EXPECT_FALSE(tpl[1].Handler(std::stop_token{}, {"", "ov://datablocks-rt/AgentsDO.AgentAvail"}));
}

}  // namespace
