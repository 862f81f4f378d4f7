/*
 * Checks the functions that serve block documentation from two catalogs, one historical and one
 * real-time: the listing tools, the resource readers and the templates that advertise the readers.
 * Tool cases go through checkTool, which compares an answer with a listing built by
 * buildCatalogMD, with the Content of a catalog entry, or with the shape of a not-found text. The
 * reader cases expect either one Markdown item that repeats the URI or a resourceNotFound error.
 * Expected documents are looked up in the catalogs, so rewording a document breaks nothing here,
 * while block names, their order in suggestions and the count of real-time blocks are written out.
 */
#include "ov/block_docs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ov/catalog.hpp"
#include "ov/catalog_md.hpp"

namespace kestrova::ov {
namespace {

using Reader = model::ResourceOutcome (*)(const model::ReadResourceRequest&);

// The search moves on by one byte after a hit, not by the length of what, so overlapping
// occurrences count too: "aa" is found twice in "aaa".
size_t countOf(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Throws when the name is unknown, so a misspelled or removed block fails the test instead of
// being compared with an empty text. The result is a view, not a copy, and must not outlive the
// catalog's text.
std::string_view contentOf(const std::vector<blockInfo>& cat, std::string_view name) {
  const blockInfo* b = findBlock(cat, name);
  if (!b) throw std::runtime_error("missing block " + std::string(name));
  return b->Content;
}

// What a listing tool answers for raw arguments: the listing, a document, or
// an error text.
struct ToolCase {
  std::string args;
  // Listing and Document expect isError to be false; NotFound is the one answer flagged as an
  // error.
  enum { Listing, Document, NotFound } want;
  std::string name;  // the document, or the name in the error text
};

// The tool comes in as a function pointer so that both listing tools share these checks. The
// catalog must be the one the tool answers from, because expected documents are looked up in it. A
// failed ASSERT ends only this function, and the caller's loop goes on with the next case.
void checkTool(model::CallToolResult (*tool)(std::string_view), const std::vector<blockInfo>& cat,
               const std::string& listing, const ToolCase& c) {
  // PrintToString escapes quotes and line feeds, which keeps raw arguments readable on one line of
  // a failure message.
  SCOPED_TRACE(testing::PrintToString(c.args));
  model::CallToolResult r = tool(c.args);
  // Asserted and not just expected, because front() on an empty vector is undefined.
  ASSERT_EQ(r.content.size(), 1u);
  const model::Content& item = r.content.front();
  switch (c.want) {
    case ToolCase::Listing:
      EXPECT_FALSE(r.isError);
      EXPECT_EQ(item.view(), listing);
      break;
    case ToolCase::Document:
      EXPECT_FALSE(r.isError);
      EXPECT_EQ(item.view(), contentOf(cat, c.name));
      break;
    case ToolCase::NotFound: {
      // The text as it always was, then one sentence pointing the way on.
      EXPECT_TRUE(r.isError);
      // The name is echoed without quotes or escaping: for AgentsDO the text must start with
      // "block not found: AgentsDO. ".
      std::string prefix = "block not found: " + c.name + ". ";
      std::string_view text = item.view();
      // Must stop here on a mismatch: substr throws when the text is shorter than the prefix.
      ASSERT_TRUE(text.starts_with(prefix)) << text;
      std::string_view rest = text.substr(prefix.size());
      EXPECT_TRUE(rest.starts_with("Closest known blocks: ") || rest.starts_with("No known block"));
      EXPECT_TRUE(rest.ends_with(" without a block lists them all.")) << rest;
      // A full stop followed by a space would begin a second sentence. The dots inside block names
      // do not count, since no space follows them.
      EXPECT_EQ(rest.find(". "), std::string_view::npos) << rest;
      break;
    }
  }
}

// Arguments that yield no usable name are not an error: they give the listing, even when they are
// not JSON at all. The member name is matched in any case, and an exact "block" has no priority
// over a later "Block": {"block":"x","Block":"AgentsDO.AgentAvail"} gives the AgentAvail document,
// not an error about x.
TEST(ListReports, ArgumentsDecideListingOrDocument) {
  const ToolCase cases[] = {
      // Nothing usable: the listing.
      {"", ToolCase::Listing, ""},
      {"{}", ToolCase::Listing, ""},
      {"null", ToolCase::Listing, ""},
      {"[]", ToolCase::Listing, ""},
      {"\"AgentsDO.AgentAvail\"", ToolCase::Listing, ""},
      {"not json", ToolCase::Listing, ""},
      {"{\"block\":\"AgentsDO.AgentAvail\"", ToolCase::Listing, ""},  // truncated: nothing decoded
      {"{\"block\":\"\"}", ToolCase::Listing, ""},
      {"{\"block\":null}", ToolCase::Listing, ""},
      {"{\"block\":5}", ToolCase::Listing, ""},
      {"{\"block\":[\"AgentsDO.AgentAvail\"]}", ToolCase::Listing, ""},
      {"{\"blocks\":\"AgentsDO.AgentAvail\"}", ToolCase::Listing, ""},
      // A name.
      {"{\"block\":\"AgentsDO.AgentAvail\"}", ToolCase::Document, "AgentsDO.AgentAvail"},
      {" {\n \"block\" : \"OkDO.AgentsOnQueue\", \"other\": [1, {}] }\n", ToolCase::Document,
       "OkDO.AgentsOnQueue"},
      {"{\"Block\":\"AgentsDO.AgentAvail\"}", ToolCase::Document, "AgentsDO.AgentAvail"},
      {"{\"BLOCK\":\"AgentsDO.AgentAvail\"}", ToolCase::Document, "AgentsDO.AgentAvail"},
      {"{\"block\":\"AgentsDO\\u002eAgentAvail\"}", ToolCase::Document,
       "AgentsDO.AgentAvail"},  // JSON escape
      // Of several matching members the later wins; null or a wrong type sets nothing.
      {"{\"block\":\"x\",\"Block\":\"AgentsDO.AgentAvail\"}", ToolCase::Document, "AgentsDO.AgentAvail"},
      {"{\"Block\":\"AgentsDO.AgentAvail\",\"block\":\"KoDO.DiscCauses\"}", ToolCase::Document,
       "KoDO.DiscCauses"},
      {"{\"block\":\"AgentsDO.AgentAvail\",\"block\":null}", ToolCase::Document, "AgentsDO.AgentAvail"},
      {"{\"block\":\"AgentsDO.AgentAvail\",\"BLOCK\":7}", ToolCase::Document, "AgentsDO.AgentAvail"},
      // Names are matched byte for byte.
      {"{\"block\":\"agentsdo.agentavail\"}", ToolCase::NotFound, "agentsdo.agentavail"},
      {"{\"block\":\" AgentsDO.AgentAvail\"}", ToolCase::NotFound, " AgentsDO.AgentAvail"},
      {"{\"block\":\"AgentsDO.AgentAvail.md\"}", ToolCase::NotFound, "AgentsDO.AgentAvail.md"},
      {"{\"block\":\"RealTimeDO.RTRiassunto\"}", ToolCase::NotFound, "RealTimeDO.RTRiassunto"},
      {"{\"block\":\"00-TODO\"}", ToolCase::NotFound, "00-TODO"},
      {"{\"block\":\"AgentsDO\"}", ToolCase::NotFound, "AgentsDO"},
      {"{\"block\":\"<b>\\u00e9\\n\"}", ToolCase::NotFound, "<b>\xc3\xa9\n"},  // echoed as received
  };
  // The tool's answer is compared with this text as a whole, so a change of header, block order or
  // resource prefix on one side only fails each Listing row.
  const std::string listing = buildCatalogMD(blocksCatalog(), historicalToolHeader, "ov://datablocks/");
  for (const auto& c : cases) checkTool(listReports, blocksCatalog(), listing, c);
}

// Each tool knows only its own catalog: AgentsDO.AgentAvail is a document for listReports and not
// found here, and RealTimeDO.RTRiassunto the other way round. RtRiassunto with a small t misses
// because names are compared byte for byte.
TEST(ListRealtimeReports, SameRulesOverTheRealtimeCatalog) {
  const ToolCase cases[] = {
      {"", ToolCase::Listing, ""},
      {"{\"block\":5}", ToolCase::Listing, ""},
      {"{\"block\":\"RealTimeDO.RTRiassunto\"}", ToolCase::Document, "RealTimeDO.RTRiassunto"},
      {"{\"Block\":\"RealTimeDO.RtAgentsRaw\"}", ToolCase::Document, "RealTimeDO.RtAgentsRaw"},
      {"{\"block\":\"RealTimeDO.RtRiassunto\"}", ToolCase::NotFound, "RealTimeDO.RtRiassunto"},
      {"{\"block\":\"AgentsDO.AgentAvail\"}", ToolCase::NotFound, "AgentsDO.AgentAvail"},
      {"{\"block\":\"00-TODO\"}", ToolCase::NotFound, "00-TODO"},
  };
  // The empty prefix makes buildCatalogMD leave out the Resource lines, which the real-time tool's
  // listing must not have.
  const std::string listing = buildCatalogMD(blocksRtCatalog(), realtimeToolHeader, "");
  for (const auto& c : cases) checkTool(listRealtimeReports, blocksRtCatalog(), listing, c);
}

// The sentence after "block not found: <name>. " for names an assistant
// plausibly tries.
TEST(ListReports, MissesSuggestTheClosestNames) {
  // This ending is shared by the rows of both tools, whatever its name suggests; only the tool
  // name in front of it differs.
  const std::string hist = " without a block lists them all.";
  struct {
    model::CallToolResult (*tool)(std::string_view);
    std::string name;
    std::string sentence;
  } cases[] = {
      // Case first, even where a shorter name is closer by edits.
      {listReports, "okdo.servicelevelagreement",
       "Closest known blocks: OkDO.ServiceLevelAgreement; ov_list_available_historical_reports" + hist},
      {listReports, "AGENTSDO.AGENTAVAIL",
       "Closest known blocks: AgentsDO.AgentAvail; ov_list_available_historical_reports" + hist},
      // A bare family, with or without its dot and in any case: its first blocks.
      {listReports, "OkDO",
       "Closest known blocks: OkDO.AgentsOnQueue, OkDO.AnsweredcallsByDirection, OkDO.AnsweredcallsByQueue; "
       "ov_list_available_historical_reports" +
           hist},
      {listReports, "kodo.",
       "Closest known blocks: KoDO.DiscCauses, KoDO.DnisKo, KoDO.DnisOkKo; "
       "ov_list_available_historical_reports" +
           hist},
      // Part of a name; then typos, the fewest edits first.
      {listReports, "ExecutiveSummary",
       "Closest known blocks: DetailsDO.ExecutiveSummary; ov_list_available_historical_reports" + hist},
      {listReports, "OkDO.ServiceLevelAgrement",
       "Closest known blocks: OkDO.ServiceLevelAgreement; ov_list_available_historical_reports" + hist},
      {listReports, "KoDO.DnisOK",
       "Closest known blocks: KoDO.DnisOkKo, KoDO.DnisKo, OkDO.DnisOk; ov_list_available_historical_reports" +
           hist},
      {listReports, "AgentAvial",
       "Closest known blocks: AgentsDO.AgentAvail; ov_list_available_historical_reports" + hist},
      // Nothing close, or too long to be a typo: only the way to the list.
      {listReports, "xyz", "No known block name is close to it; ov_list_available_historical_reports" + hist},
      {listReports, std::string(5000, 'a'),
       "No known block name is close to it; ov_list_available_historical_reports" + hist},
      // The real-time tool suggests from its own catalog and names itself.
      {listRealtimeReports, "rtriassunto",
       "Closest known blocks: RealTimeDO.RTRiassunto; ov_list_available_realtime_reports" + hist},
      {listRealtimeReports, "RealTimeDO",
       "Closest known blocks: RealTimeDO.AgentAndOutcomeView, RealTimeDO.RTAgentsLoggedIn, "
       "RealTimeDO.RTCallsBeingProc; ov_list_available_realtime_reports" +
           hist},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes so that the name of 5000 letters does not flood the failure output.
    SCOPED_TRACE(c.name.substr(0, 40));
    // The name is pasted in unescaped, so a row must not use a quote, a backslash or a control
    // character.
    std::string raw = "{\"block\":\"" + c.name + "\"}";
    model::CallToolResult r = c.tool(raw);
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_TRUE(r.isError);
    // Comparing the full text also pins how many names are suggested and in which order; no row
    // gets more than three. The name of 5000 letters must come back uncut as well.
    EXPECT_EQ(r.content.front().view(), "block not found: " + c.name + ". " + c.sentence);
  }
}

TEST(ListReports, ListingsCarryResourceLinesOnlyWhereWanted) {
  // The copy is made while the temporary result is still alive; a view kept beyond this statement
  // could point to freed text.
  std::string hist(listReports("").content.front().view());
  EXPECT_TRUE(hist.starts_with(std::string(historicalToolHeader) + "\n\n## AgentsDO\n\n### AgentsDO."));
  // The leading line feed ties the match to the start of a line, so the count is one heading for
  // each catalog entry.
  EXPECT_EQ(countOf(hist, "\n### "), blocksCatalog().size());
  EXPECT_EQ(countOf(hist, "\nResource: ov://datablocks/"), blocksCatalog().size());
  // The description is taken from front(), so AgentsDO.AgentAvail has to be the first catalog
  // entry. A new block that sorts before it would pair this name with another block's description.
  EXPECT_NE(hist.find("### AgentsDO.AgentAvail\n" + blocksCatalog().front().Description +
                      "\nResource: ov://datablocks/AgentsDO.AgentAvail\n\n"),
            std::string::npos);

  std::string rt(listRealtimeReports("{}").content.front().view());
  EXPECT_TRUE(rt.starts_with(std::string(realtimeToolHeader) + "\n\n## RealTimeDO\n\n"));
  // Eight is a fixed number, not the catalog's size: whoever adds or removes a real-time block
  // must change it here and in the resource test below.
  EXPECT_EQ(countOf(rt, "\n### "), 8u);
  // Searched without a leading line feed, so the word may not turn up inside a description either.
  EXPECT_EQ(countOf(rt, "Resource: "), 0u);
}

TEST(ReadDataBlocks, CatalogResourcesRepeatTheUri) {
  auto hist = readDataBlocks({"", "ov://datablocks"});
  ASSERT_TRUE(hist.has_value());
  ASSERT_EQ(hist->contents.size(), 1u);
  EXPECT_EQ(hist->contents.front().uri, "ov://datablocks");
  EXPECT_EQ(hist->contents.front().mimeType, "text/markdown");
  EXPECT_EQ(hist->contents.front().view(),
            buildCatalogMD(blocksCatalog(), historicalResourceHeader, "ov://datablocks/"));

  // Unlike the real-time tool's listing, the real-time resource does carry a Resource line for
  // each block, under its own prefix.
  auto rt = readRealtimeDataBlocks({"s1", "ov://datablocks-rt"});
  ASSERT_TRUE(rt.has_value());
  ASSERT_EQ(rt->contents.size(), 1u);
  const auto& item = rt->contents.front();
  EXPECT_EQ(item.uri, "ov://datablocks-rt");
  EXPECT_EQ(item.mimeType, "text/markdown");
  EXPECT_TRUE(item.view().starts_with(realtimeResourceHeader));
  EXPECT_EQ(countOf(std::string(item.view()), "\nResource: ov://datablocks-rt/"), 8u);
  EXPECT_NE(item.view().find("\nResource: ov://datablocks-rt/RealTimeDO.RTRiassunto\n\n"), std::string::npos);
}

TEST(ReadDataBlock, TemplateReads) {
  struct {
    Reader read;
    std::string uri;
    std::string block;  // empty: not found
  } cases[] = {
      {readDataBlock, "ov://datablocks/AgentsDO.AgentAvail", "AgentsDO.AgentAvail"},
      {readDataBlock, "ov://datablocks/TeamsDO.ExternalCallersOnTaken", "TeamsDO.ExternalCallersOnTaken"},
      {readDataBlock, "AgentsDO.AgentAvail", "AgentsDO.AgentAvail"},  // no prefix: the whole URI is the name
      {readDataBlock, "ov://datablocks/AgentsDO%2EAgentAvail", ""},   // no percent-decoding
      {readDataBlock, "ov://datablocks/", ""},
      {readDataBlock, "ov://datablocks/agentsdo.agentavail", ""},
      {readDataBlock, "ov://datablocks/RealTimeDO.RTRiassunto", ""},
      {readDataBlock, "ov://datablocks/00-TODO", ""},
      {readDataBlock, "ov://datablocks/00-TODO.md", ""},
      {readDataBlock, "ov://datablocks-rt/RealTimeDO.RTRiassunto", ""},
      {readRealtimeDataBlock, "ov://datablocks-rt/RealTimeDO.RTRiassunto", "RealTimeDO.RTRiassunto"},
      {readRealtimeDataBlock, "ov://datablocks-rt/RealTimeDO.RtCallsRaw", "RealTimeDO.RtCallsRaw"},
      {readRealtimeDataBlock, "ov://datablocks-rt/", ""},
      {readRealtimeDataBlock, "ov://datablocks-rt/AgentsDO.AgentAvail", ""},
      {readRealtimeDataBlock, "ov://datablocks/RealTimeDO.RTRiassunto", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = c.read({"", c.uri});
    if (c.block.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, model::codes::resourceNotFound);
      // The URI is put into the expected JSON as it stands, which works as long as no missing URI
      // in the table needs escaping.
      EXPECT_EQ(r.error().data, R"({"uri":")" + c.uri + R"("})");
      // An error result holds no contents, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->contents.size(), 1u);
    const auto& item = r->contents.front();
    EXPECT_EQ(item.uri, c.uri);
    EXPECT_EQ(item.mimeType, "text/markdown");
    // The reader's address selects the catalog, which saves a further column in the table.
    const auto& cat = c.read == readDataBlock ? blocksCatalog() : blocksRtCatalog();
    EXPECT_EQ(item.view(), contentOf(cat, c.block));
  }
}

// The templates advertise exactly the prefixes the readers strip: a URI built
// from a template and a catalog name must read back that block.
TEST(BlockDocsDescriptors, TemplatesMatchTheReaders) {
  // Spelling out the pair type turns the function names into Reader pointers and gives both list
  // elements one type, which the loop needs to deduce its list.
  for (auto [t, read] :
       {std::pair<model::ResourceTemplate, Reader>{dataBlockTemplate(), readDataBlock},
        std::pair<model::ResourceTemplate, Reader>{realtimeDataBlockTemplate(), readRealtimeDataBlock}}) {
    SCOPED_TRACE(t.uriTemplate);
    ASSERT_TRUE(t.uriTemplate.ends_with("{block}"));
    std::string prefix = t.uriTemplate.substr(0, t.uriTemplate.size() - 7);
    const auto& cat = read == readDataBlock ? blocksCatalog() : blocksRtCatalog();
    for (const auto& b : cat) {
      auto r = read({"", prefix + b.Name});
      ASSERT_TRUE(r.has_value()) << b.Name;
      EXPECT_EQ(r->contents.front().view(), b.Content);
    }
  }
}

// Handlers share only the catalogs; concurrent calls must give the same
// answers as serial ones (run under TSan to see races).
TEST(BlockDocs, ConcurrentCallsAgree) {
  // The listing and the document are fetched before any thread starts and serve as the serial
  // answers to compare with.
  const std::string listing(listReports("").content.front().view());
  const std::string doc(contentOf(blocksRtCatalog(), "RealTimeDO.RtCallsRaw"));
  // Each thread counts in its own element and the vector does not grow afterwards, so no lock is
  // needed. With vector<bool> neighbouring elements could share a byte and the writes would race.
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  // The lambda copies t because the loop goes on changing it while the threads run. What it takes
  // by reference outlives the threads, as they are joined below.
  for (size_t t = 0; t < ok.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Both results are temporaries that live until the end of this statement, so the views are
        // compared before their text can go away.
        bool same = listReports("{}").content.front().view() == listing &&
                    readRealtimeDataBlock({"", "ov://datablocks-rt/RealTimeDO.RtCallsRaw"})
                            ->contents.front()
                            .view() == doc;
        ok[t] += same;
      }
    });
  // Joining comes before the counts are read: it makes the threads' writes visible here, and
  // destroying a thread that was not joined would end the program. A thread without a mismatch has
  // added 1 fifty times.
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace kestrova::ov
