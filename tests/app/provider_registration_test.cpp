// A provider's values, registered with the server, as the bytes a client
// receives: descriptors in the lists, results and failures in the answers,
// the request as the handler sees it, and where each kind of handler runs.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "mcp/transport.hpp"
#include "model/provider.hpp"
#include "ov/orvalis_provider.hpp"
#include "ov/schemas.hpp"

namespace kestrova::app {
namespace {

// Tests here register a provider with a fresh server, run scripted requests through a session and
// compare the JSON text of the answers, so key order, escaping and left-out fields all count. The
// serve helper puts the handshake in front of the calls, and ScriptedConnection hands the lines
// out one by one until they run out. The session runs on the test's own thread while answers may
// be written from others, so answers are looked up by request id, not by position. The refusal
// test needs no session and looks only at what addProvider returns.
const std::string kSchema = R"({"type":"object"})";

// Feeds scripted lines to a session on the caller's thread and keeps every
// answer, so that a handler can tell whether it runs on the reading thread.
class ScriptedConnection : public mcp::Connection {
 public:
  explicit ScriptedConnection(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}

  // Running out of lines is a success that holds an empty optional, not an error; that is how the
  // session learns that the input has ended. The queue is consumed without the lock because only
  // the session's reading thread comes here.
  base::Expected<std::optional<std::string>> read() override {
    if (lines_.empty()) return std::optional<std::string>();
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return std::optional<std::string>(std::move(line));
  }
  // Handlers that run or reply on other threads can have their answers written while the reader
  // writes one too, so the list is guarded.
  void write(std::string message) override {
    std::lock_guard lock(mu_);
    written_.push_back(std::move(message));
  }

  // The answer to request `id`, or "<none>".
  std::string answer(int id) const {
    // The comma closes the id: the prefix for 2 ends in "2," and so can't match the answer to
    // request 20. The match also relies on the server writing jsonrpc first and id second.
    const std::string prefix = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    std::lock_guard lock(mu_);
    for (const auto& m : written_)
      if (m.starts_with(prefix)) return m;
    return "<none>";
  }

 private:
  std::deque<std::string> lines_;
  mutable std::mutex mu_;
  std::vector<std::string> written_;
};

// The params text is pasted in unchanged, so a test controls its spacing and number forms down to
// the byte. The method is not escaped either and must need no escaping.
std::string request(int id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// The expected text is built by hand rather than with the server's own encoder, so a change in the
// encoding shows up as a failed comparison.
std::string result(int id, std::string_view json) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(json) + "}";
}

std::string error(int id, std::string_view json) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":)" + std::string(json) + "}";
}

// Runs one stdio-like session over `calls` (after the handshake) and returns
// the connection holding the answers; request ids start at 2.
std::unique_ptr<ScriptedConnection> serve(const model::Provider& provider,
                                          const std::vector<std::string>& calls) {
  mcp::Server server(mcp::Implementation{"t", "1"}, mcp::ServerOptions{});
  // The expectation below doesn't stop the run, since a fatal assertion can't be used in a
  // function that returns a value. The error text is only evaluated when registration failed.
  auto registered = server.addProvider(provider);
  EXPECT_TRUE(registered) << registered.error().message;
  // The handshake takes id 1 for initialize; the notification after it has no id and so gets no
  // answer. That is why the callers number their requests from 2.
  std::vector<std::string> lines = {
      request(
          1, "initialize",
          R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"};
  lines.insert(lines.end(), calls.begin(), calls.end());
  // Held by pointer because the mutex makes the connection impossible to move or copy, and it has
  // to outlive the server, which is gone when this function returns.
  auto conn = std::make_unique<ScriptedConnection>(std::move(lines));
  EXPECT_TRUE(mcp::serveConnection(server, *conn));
  return conn;
}

// The outcome is captured by value and copied out on each call, so the handler depends on nothing
// in the test and can be called repeatedly. The same goes for the resource version below.
model::ToolHandler answering(model::ToolOutcome outcome) {
  return [outcome](std::stop_token, const model::CallToolRequest&) { return outcome; };
}

model::ResourceHandler reading(model::ResourceOutcome outcome) {
  return [outcome](std::stop_token, const model::ReadResourceRequest&) { return outcome; };
}

// Whatever a test puts in its lists.
struct ListProvider : model::Provider {
  std::vector<model::ToolEntry> tools;
  std::vector<model::ResourceEntry> resources;
  std::vector<model::ResourceTemplateEntry> templates;
  // Each list is returned as a copy, so the entries a caller gets are separate from the ones the
  // test filled in.
  std::vector<model::ResourceTemplateEntry> ResourceTemplates() const override { return templates; }
  std::vector<model::ResourceEntry> Resources() const override { return resources; }
  std::vector<model::ToolEntry> Tools() const override { return tools; }
};

TEST(ProviderRegistration, DescriptorsListAsTheyWereWritten) {
  ListProvider p;
  // The strings are name, title, description, input schema and output schema, followed by the
  // optional hints. The three entries cover none of the optional fields, all of them, and a single
  // hint with the other three unset.
  p.tools = {{{"plain", "", "", kSchema, ""}, answering(model::textResult(""))},
             {{"full", "Full", "Says <all>", kSchema, R"({"type":"object","properties":{}})",
               model::ToolAnnotations{true, false, true, false}},
              answering(model::textResult(""))},
             {{"hinted", "", "", kSchema, "",
               model::ToolAnnotations{std::nullopt, true, std::nullopt, std::nullopt}},
              answering(model::textResult(""))}};
  // Resources give the URI, name, title, description and MIME type in that order. The first leaves
  // the last three empty to show that they vanish from the list instead of appearing as empty
  // strings.
  p.resources = {{{"res://a", "a", "", "", ""}, reading(model::ReadResourceResult{})},
                 {{"res://b", "b", "B", "About b", "text/plain"}, reading(model::ReadResourceResult{})}};
  p.templates = {{{"res://docs/{name}", "doc", "Doc", "One doc", "text/markdown"},
                  reading(model::ReadResourceResult{})}};
  auto conn = serve(p, {request(2, "tools/list", "{}"), request(3, "resources/list", "{}"),
                        request(4, "resources/templates/list", "{}")});
  EXPECT_EQ(
      conn->answer(2),
      result(
          2,
          R"({"tools":[{"name":"full","title":"Full","description":"Says \u003call\u003e","inputSchema":{"type":"object"},"outputSchema":{"type":"object","properties":{}},"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},{"name":"hinted","inputSchema":{"type":"object"},"annotations":{"destructiveHint":true}},{"name":"plain","inputSchema":{"type":"object"}}]})"));
  EXPECT_EQ(
      conn->answer(3),
      result(
          3,
          R"({"resources":[{"uri":"res://a","name":"a"},{"uri":"res://b","name":"b","title":"B","description":"About b","mimeType":"text/plain"}]})"));
  EXPECT_EQ(
      conn->answer(4),
      result(
          4,
          R"({"resourceTemplates":[{"uriTemplate":"res://docs/{name}","name":"doc","title":"Doc","description":"One doc","mimeType":"text/markdown"}]})"));
}

// The Orvalis tools as a client lists them: the title after the name and
// the hints last, around the name, description and schema.
TEST(ProviderRegistration, OrvalisToolsListWithTitlesAndHints) {
  ov::initSchemas();
  // Nothing has to listen at this address: the test asks only for the list of tools and calls none
  // of them.
  ov::OrvalisProvider o(ov::Orvalis("http://127.0.0.1:9/", ""));
  auto conn = serve(o, {request(2, "tools/list", "{}")});
  const std::string list = conn->answer(2);
  // The text stops just before the value of the last hint, which is the only one that differs
  // between the cases and is added in the loop.
  const std::string hints =
      R"(,"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":)";
  struct Case {
    const char* entry;  // the whole entry without its title and hints
    const char* title;
    bool openWorld;
  } cases[] = {
      {R"({"name":"ov_list_available_queues","description":"Returns the list of available queues with their human-readable names and internal Orvalis IDs. Call this before ov_run_historical_report to find the correct queue IDs.","inputSchema":{"type":"object","additionalProperties":false}})",
       "Available Queues", true},
      {R"({"name":"ov_list_available_realtime_reports","description":"Describes available data blocks for ov_realtime. With no argument, lists all block families and their descriptions. With a block name, returns the full documentation for that specific block.","inputSchema":{"type":"object","properties":{"block":{"type":"string","description":"Block code to look up (e.g. OkDO.AgentsOnQueue). When empty, returns all block families with their descriptions."}},"additionalProperties":false}})",
       "Real-Time Report Blocks", false},
  };
  for (const Case& c : cases) {
    std::string entry = c.entry;
    // The first match is the tool's own description, right after its name. The second case has
    // another one inside its schema, so searching from the end would put the title in the wrong
    // place.
    const size_t name = entry.find(R"(,"description")");
    entry.insert(name, std::string(R"(,"title":")") + c.title + '"');
    // Inserting before the last character puts the hints inside the entry's closing brace. The
    // size is read after the title went in, so it already counts those characters.
    entry.insert(entry.size() - 1, hints + (c.openWorld ? "true}" : "false}"));
    // A substring search leaves the entry's place in the list open, so other tools can be added
    // around it without touching these cases.
    EXPECT_NE(list.find(entry), std::string::npos) << entry << "\nin\n" << list;
  }
  // Five tools, each with one title and one set of hints.
  size_t titles = 0, annotations = 0;
  // Stepping one past each match keeps the loop from finding the same one forever. The count
  // covers the whole answer, so a title key inside some schema would raise it as well.
  for (size_t at = 0; (at = list.find(R"("title":)", at)) != std::string::npos; ++at) ++titles;
  for (size_t at = 0; (at = list.find(R"("annotations":)", at)) != std::string::npos; ++at) ++annotations;
  EXPECT_EQ(titles, 5u);
  EXPECT_EQ(annotations, 5u);
}

TEST(ProviderRegistration, ResultsAndFailuresReachTheClientInTheirKnownForms) {
  struct Case {
    const char* name;
    model::ToolOutcome tool;
    std::string want;  // the result, or the error object when the handler failed
  };
  model::CallToolResult two;
  two.content = {{"first \"line\"\n"}, {"<second>"}};
  // The first three rows are results, the last two failures. A tool that reports its own error
  // still answers with a result, marked isError; an unexpected value becomes a JSON-RPC error
  // object instead.
  const Case tools[] = {
      {"two", two,
       R"({"content":[{"type":"text","text":"first \"line\"\n"},{"type":"text","text":"\u003csecond\u003e"}]})"},
      {"flagged", model::textResult("went wrong", true),
       R"({"content":[{"type":"text","text":"went wrong"}],"isError":true})"},
      {"nothing", model::CallToolResult{}, R"({"content":[]})"},
      {"down", base::unexpected(model::backendFailed("back end said no")),
       R"({"code":0,"message":"back end said no"})"},
      {"gone", base::unexpected(model::resourceNotFound("res://x\"y")),
       R"({"code":-32002,"message":"Resource not found","data":{"uri":"res://x\"y"}})"},
  };
  ListProvider p;
  std::vector<std::string> calls;
  int id = 2;
  for (const auto& c : tools) {
    p.tools.push_back({{c.name, "", "", kSchema, ""}, answering(c.tool)});
    // Tools and requests are added in step, so row i of the table is answered under id i + 2:
    // "two" gets 2 and "gone" gets 6.
    calls.push_back(request(id++, "tools/call", R"({"name":")" + std::string(c.name) + R"("})"));
  }

  // The second part has no MIME type, and the expected answer leaves that key out rather than
  // sending an empty string.
  model::ReadResourceResult both;
  both.contents = {{"res://a", "text/plain", "x"}, {"res://a#2", "", "y"}};
  p.resources = {
      {{"res://a", "a", "", "", ""}, reading(both)},
      {{"res://down", "down", "", "", ""}, reading(base::unexpected(model::backendFailed("unreachable")))}};
  p.resources.push_back({{"res://gone", "gone", "", "", ""},
                         [](std::stop_token, const model::ReadResourceRequest& r) -> model::ResourceOutcome {
                           return base::unexpected(model::resourceNotFound(r.uri + "<"));
                         }});
  // The resource reads go on with the same counter: after five tools they get the ids 7, 8 and 9.
  calls.push_back(request(id++, "resources/read", R"({"uri":"res://a"})"));
  calls.push_back(request(id++, "resources/read", R"({"uri":"res://down"})"));
  calls.push_back(request(id++, "resources/read", R"({"uri":"res://gone"})"));

  auto conn = serve(p, calls);
  for (size_t i = 0; i < std::size(tools); ++i) {
    SCOPED_TRACE(tools[i].name);
    int n = static_cast<int>(i) + 2;
    // The outcome itself tells which envelope to expect, so a row needs only its inner JSON.
    const bool failed = !tools[i].tool.has_value();
    EXPECT_EQ(conn->answer(n), failed ? error(n, tools[i].want) : result(n, tools[i].want));
  }
  // With five tools this is 5 + 2 = 7, the first id after the tool calls; a new row in the table
  // moves it along.
  const int r = static_cast<int>(std::size(tools)) + 2;
  EXPECT_EQ(
      conn->answer(r),
      result(
          r,
          R"({"contents":[{"uri":"res://a","mimeType":"text/plain","text":"x"},{"uri":"res://a#2","text":"y"}]})"));
  EXPECT_EQ(conn->answer(r + 1), error(r + 1, R"({"code":0,"message":"unreachable"})"));
  EXPECT_EQ(
      conn->answer(r + 2),
      error(r + 2, R"({"code":-32002,"message":"Resource not found","data":{"uri":"res://gone\u003c"}})"));
}

// The handler gets the arguments as the client wrote them, not re-encoded,
// and the URI as sent; the stdio session has the empty identifier.
TEST(ProviderRegistration, HandlersSeeTheRequestAsSent) {
  ListProvider p;
  p.tools = {{{"echo", "", "", kSchema, ""},
              [](std::stop_token, const model::CallToolRequest& r) -> model::ToolOutcome {
                // The bars keep an empty field visible: with no session id the text starts with
                // "[|".
                return model::textResult("[" + r.sessionId + "|" + r.name + "|" + r.arguments + "]");
              }}};
  p.templates = {{{"res://docs/{name}", "doc", "", "", ""},
                  [](std::stop_token, const model::ReadResourceRequest& r) -> model::ResourceOutcome {
                    model::ReadResourceResult out;
                    // The handler names a URI of its own, which shows that the answer carries what
                    // the handler gave and not the requested URI.
                    out.contents.push_back({"res://seen", "", "[" + r.sessionId + "|" + r.uri + "]"});
                    return out;
                  }}};
  // The odd spacing and the 2.50 are there on purpose, as decoding and encoding again would
  // typically lose them. Only the blanks outside the value are dropped.
  auto conn = serve(p, {request(2, "tools/call", R"({"name":"echo","arguments": { "a" : [1, 2.50] } })"),
                        request(3, "tools/call", R"({"name":"echo"})"),
                        request(4, "tools/call", R"({"name":"echo","arguments":null})"),
                        request(5, "resources/read", R"({"uri":"res://docs/a%2Eb"})")});
  EXPECT_EQ(conn->answer(2),
            result(2, R"({"content":[{"type":"text","text":"[|echo|{ \"a\" : [1, 2.50] }]"}]})"));
  // Missing arguments reach the handler as an empty string, while an explicit null arrives as the
  // text null, so a handler can tell the two apart.
  EXPECT_EQ(conn->answer(3), result(3, R"({"content":[{"type":"text","text":"[|echo|]"}]})"));
  EXPECT_EQ(conn->answer(4), result(4, R"({"content":[{"type":"text","text":"[|echo|null]"}]})"));
  // The escape %2E is still there, so the URI was matched against the template without the handler
  // being given a decoded form.
  EXPECT_EQ(conn->answer(5),
            result(5, R"({"contents":[{"uri":"res://seen","text":"[|res://docs/a%2Eb]"}]})"));
}

// A NeverBlocks handler runs on the thread that reads the requests (here the
// test's own); a MayBlock one never does.
TEST(ProviderRegistration, HandlerKindDecidesTheThread) {
  // The session is served on the calling thread, so the test's own id is the reader's id.
  const auto reader = std::this_thread::get_id();
  // The second parameter is generic so that one lambda serves both tool and resource requests. It
  // must be called inside the handler, since it reports the thread it runs on.
  auto where = [reader](std::stop_token, const auto&) {
    return std::this_thread::get_id() == reader ? std::string("reader") : std::string("elsewhere");
  };
  ListProvider p;
  // Leaving the kind out, as the slow tool does, gives a handler that may block, so an entry has
  // to ask for the reading thread explicitly.
  p.tools = {{{"fast", "", "", kSchema, ""},
              [where](std::stop_token st, const model::CallToolRequest& r) -> model::ToolOutcome {
                return model::textResult(where(st, r));
              },
              model::HandlerKind::NeverBlocks},
             {{"slow", "", "", kSchema, ""},
              [where](std::stop_token st, const model::CallToolRequest& r) -> model::ToolOutcome {
                return model::textResult(where(st, r));
              }}};
  // The same handler is used for all three resource entries, so a difference in the answers can
  // only come from the kind given at registration.
  auto read = [where](std::stop_token st, const model::ReadResourceRequest& r) -> model::ResourceOutcome {
    model::ReadResourceResult out;
    out.contents.push_back({r.uri, "", where(st, r)});
    return out;
  };
  p.resources = {{{"res://fast", "f", "", "", ""}, read, model::HandlerKind::NeverBlocks},
                 {{"res://slow", "s", "", "", ""}, read}};
  p.templates = {{{"res://t/{x}", "t", "", "", ""}, read, model::HandlerKind::NeverBlocks}};
  auto conn = serve(
      p, {request(2, "tools/call", R"({"name":"fast"})"), request(3, "tools/call", R"({"name":"slow"})"),
          request(4, "resources/read", R"({"uri":"res://fast"})"),
          request(5, "resources/read", R"({"uri":"res://slow"})"),
          request(6, "resources/read", R"({"uri":"res://t/1"})")});
  // The slow answers may be written after later ones, which is harmless here because each is found
  // by its id.
  EXPECT_EQ(conn->answer(2), result(2, R"({"content":[{"type":"text","text":"reader"}]})"));
  EXPECT_EQ(conn->answer(3), result(3, R"({"content":[{"type":"text","text":"elsewhere"}]})"));
  EXPECT_EQ(conn->answer(4), result(4, R"({"contents":[{"uri":"res://fast","text":"reader"}]})"));
  EXPECT_EQ(conn->answer(5), result(5, R"({"contents":[{"uri":"res://slow","text":"elsewhere"}]})"));
  EXPECT_EQ(conn->answer(6), result(6, R"({"contents":[{"uri":"res://t/1","text":"reader"}]})"));
}

// An AsyncHandler starts on the reading thread and may reply from any other;
// its results and failures reach the client as a blocking handler's would.
TEST(ProviderRegistration, AsyncHandlersStartOnTheReaderAndReplyFromAnywhere) {
  const auto reader = std::this_thread::get_id();
  // A replying thread may still be on its way out when the session has ended, and destroying a
  // thread that was not joined would end the process, so they are kept here and joined after serve
  // returns.
  std::vector<std::thread> repliers;
  std::mutex mu;
  // Takes any reply and outcome, so tools and resources share it. The reply is moved into the new
  // thread and outlives the handler that received it; the lock protects the list of threads, not
  // the reply.
  auto later = [&](auto reply, auto outcome) {
    std::lock_guard lock(mu);
    repliers.emplace_back([reply = std::move(reply), outcome] { reply(outcome); });
  };
  ListProvider p;
  // The blocking handler is left null and the asynchronous one set below, so the entry has just
  // one way to be answered.
  model::ToolEntry tool{{"async", "", "", kSchema, ""}, nullptr};
  tool.AsyncHandler = [&](std::stop_token, const model::CallToolRequest& r, model::ToolReply reply) {
    // The thread is noted before the reply is handed over; inside the new thread it would always
    // say elsewhere.
    std::string where = std::this_thread::get_id() == reader ? "reader" : "elsewhere";
    // Comparing the raw text works because arguments arrive exactly as sent; a blank added to the
    // request below would miss this branch.
    if (r.arguments == R"({"fail":true})")
      return later(std::move(reply), model::ToolOutcome(base::unexpected(model::backendFailed("no"))));
    later(std::move(reply), model::ToolOutcome(model::textResult("[" + where + "|" + r.arguments + "]")));
  };
  p.tools = {tool};
  model::ResourceEntry res{{"res://async", "a", "", "", ""}, nullptr};
  res.AsyncHandler = [&](std::stop_token, const model::ReadResourceRequest& r, model::ResourceReply reply) {
    if (r.uri == "res://async")
      return later(std::move(reply),
                   model::ResourceOutcome(base::unexpected(model::resourceNotFound(r.uri))));
  };
  p.resources = {res};
  auto conn = serve(p, {request(2, "tools/call", R"({"name":"async","arguments":{"x":1}})"),
                        request(3, "tools/call", R"({"name":"async","arguments":{"fail":true}})"),
                        request(4, "resources/read", R"({"uri":"res://async"})")});
  // The session waits for every answer before it ends.
  for (auto& t : repliers) t.join();
  EXPECT_EQ(conn->answer(2), result(2, R"({"content":[{"type":"text","text":"[reader|{\"x\":1}]"}]})"));
  EXPECT_EQ(conn->answer(3), error(3, R"({"code":0,"message":"no"})"));
  EXPECT_EQ(conn->answer(4),
            error(4, R"({"code":-32002,"message":"Resource not found","data":{"uri":"res://async"}})"));
}

TEST(ProviderRegistration, ARefusedDescriptorFailsRegistration) {
  ListProvider p;
  // The empty fourth string is the input schema, the one thing missing from this tool.
  p.tools = {{{"bad", "", "", "", ""}, answering(model::textResult(""))}};
  mcp::Server server(mcp::Implementation{"t", "1"}, mcp::ServerOptions{});
  auto r = server.addProvider(p);
  // This has to stop the test, since reading the error of a successful registration would not be
  // valid.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(AddTool "bad": missing input schema)");

  ListProvider q;
  // The template opens a brace and never closes it. Only the refusal is checked, not its wording,
  // and it is made on the same server that refused the tool before.
  q.templates = {{{"res://{", "t", "", "", ""}, reading(model::ReadResourceResult{})}};
  EXPECT_FALSE(server.addProvider(q));
}

}  // namespace
}  // namespace kestrova::app
