/*
 * Runs the historical and real-time report tools end to end against a fake Orvalis server. JSON
 * arguments are decoded and checked, turned into a GET request, and the server's answer is
 * reshaped into one envelope holding the result and the blocks. Tests look at both ends: the
 * request the fake received and the text handed back. Bad arguments must stop before any request,
 * whereas server, connection and cancellation failures come back as an envelope marked as an
 * error. Some tests replace the fixture's provider to change credentials, memory bound or output
 * form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::FakeResponse;
using kestrova::testing::waitOn;

namespace {

const char* const kStatsPath = "/OvStats/jsonStatsApi.do";
const char* const kRealtimePath = "/OvRealtime/jsonStatsApi.do";

// What a tool handler hands on, waited on. These tools answer every failure
// as a result marked as an error, so a protocol error fails the test.
model::CallToolResult toolResult(model::ToolOutcome r) {
  if (r) return std::move(*r);
  // Recorded without ending the test; the error result returned next lets the caller carry on.
  ADD_FAILURE() << "protocol error: " << r.error().message;
  return model::textResult(std::move(r.error().message), true);
}

class ReportTools : public ::testing::Test {
 protected:
  // The stop token defaults to an empty one, which can never be triggered; the cancellation test
  // passes a real one.
  model::CallToolResult report(std::string args, std::stop_token st = {}) {
    return toolResult(waitOn<model::ToolOutcome>([&](auto reply) {
      ov.runReport(st, model::CallToolRequest{"", "ov_run_historical_report", std::move(args)}, reply);
    }));
  }
  model::CallToolResult realtime(std::string args) {
    return toolResult(waitOn<model::ToolOutcome>([&](auto reply) {
      ov.runRealtime({}, model::CallToolRequest{"", "ov_realtime", std::move(args)}, reply);
    }));
  }
  static std::string text(const model::CallToolResult& r) {
    EXPECT_EQ(r.content.size(), 1u);
    return !r.content.empty() ? r.content[0].text : "";
  }
  // Path and query of the newest request, still percent-encoded, or an empty string when nothing
  // has arrived.
  std::string lastTarget() {
    auto reqs = fake.requests();
    return reqs.empty() ? "" : reqs.back().target;
  }

  // Must precede the provider, which is initialised with this server's address and must not
  // outlive it.
  FakeOrvalis fake;
  ov::OrvalisProvider ov{ov::Orvalis(fake.baseUrl(), "robot:secret")};
};

TEST_F(ReportTools, WorkedExampleFromToolArguments) {
  auto r = report(
      R"({"queues":["100","200"],"from":"2024-01-01.00:00:00","to":"2024-01-31.23:59:59","blocks":["OkDO.AgentsOnQueue","AgentsDO.AgentAvail"]})");
  EXPECT_FALSE(r.isError) << text(r);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // Parameters are ordered by name, but repeated block entries keep the order of the arguments.
  // Queues are joined with "|", sent as %7C, and the colons in the times become %3A.
  EXPECT_EQ(reqs[0].target,
            "/OvStats/"
            "jsonStatsApi.do?block=OkDO.AgentsOnQueue&block=AgentsDO.AgentAvail&from=2024-01-01.00%3A00%3A00"
            "&jsonFormat=simple&queues=100%7C200&to=2024-01-31.23%3A59%3A59");
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic cm9ib3Q6c2VjcmV0");

  // The whole envelope comes back: the server's result and both blocks.
  auto doc = json::parse(text(r));
  ASSERT_TRUE(doc) << text(r);
  ASSERT_EQ(doc->members.size(), 2u);
  EXPECT_EQ(doc->members[0].key, "Result");
  EXPECT_EQ(doc->members[0].value.find("Status")->text, "OK");
  const json::Value& blocks = doc->members[1].value;
  ASSERT_EQ(blocks.members.size(), 2u);
  // Blocks come back ordered by key, so AgentsDO precedes OkDO although the request named them the
  // other way round.
  EXPECT_EQ(blocks.members[0].key, "AgentsDO.AgentAvail");
  EXPECT_EQ(blocks.members[1].key, "OkDO.AgentsOnQueue");
}

TEST_F(ReportTools, DatesAreSentInTheFixedFormUnchecked) {
  // A one-digit hour gains its zero, a fraction is dropped, and a period that
  // ends before it starts still goes to the server, which decides.
  auto r = report(
      R"({"queues":[],"from":"2024-03-01.9:05:00,75","to":"2024-02-29.00:00:00.5","blocks":[],"query":"a b"})");
  EXPECT_FALSE(r.isError) << text(r);
  // An empty block list adds no parameter at all, while an empty queue list is still sent as
  // "queues=". The space in the query becomes a plus sign.
  EXPECT_EQ(lastTarget(),
            "/OvStats/jsonStatsApi.do?from=2024-03-01.09%3A05%3A00&jsonFormat=simple&query=a+b&queues="
            "&to=2024-02-29.00%3A00%3A00");
}

TEST_F(ReportTools, BadArgumentsSendNothing) {
  // Nesting of 100000 levels has to end in a decoding error at the depth limit, both as the whole
  // argument text and inside a member the decoder reads.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // Null decodes like an empty object, so the historical tool goes on and stops at the missing
  // start date. Dates are checked against the calendar: 2024-02-29 passes, 2024-02-30 does not,
  // and hour 24 is refused. Item positions in these messages count from 0, unlike those for policy
  // files.
  struct Case {
    bool realtime;
    std::string args;
    std::string want;
  } cases[] = {
      {false, "", "invalid parameters: unexpected end of JSON input"},
      {true, "", "invalid parameters: unexpected end of JSON input"},
      {false, "null", R"(invalid 'from' date "": use format YYYY-MM-DD.HH:MM:SS)"},
      {false, "[]", "invalid parameters: arguments must be a JSON object, not an array"},
      {true, R"("queues")", "invalid parameters: arguments must be a JSON object, not a string"},
      {false, deep, "invalid parameters: exceeded max depth"},
      {true, R"({"queues":)" + deep + "}", "invalid parameters: exceeded max depth"},
      {false, R"({"queues":"100","from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":[]})",
       R"(invalid parameters: "queues" must be an array of strings, not a string)"},
      {true, R"({"queues":["1"],"blocks":["RealTimeDO.RTRiassunto",7]})",
       R"(invalid parameters: "blocks" must be an array of strings, but item 1 is a number)"},
      {false, R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":[1]})",
       R"(invalid parameters: "blocks" must be an array of strings, but item 0 is a number)"},
      // The decoder's error comes before any date is looked at.
      {false, R"({"from":"bad","query":5})", R"(invalid parameters: "query" must be a string, not a number)"},
      // When both dates are bad only the first is named.
      {false, R"({"from":"2024-02-30.00:00:00","to":"2023-02-29.00:00:00"})",
       R"(invalid 'from' date "2024-02-30.00:00:00": use format YYYY-MM-DD.HH:MM:SS)"},
      {false, R"({"from":"2024-02-29.00:00:00","to":"2024-01-01 00:00:00"})",
       R"(invalid 'to' date "2024-01-01 00:00:00": use format YYYY-MM-DD.HH:MM:SS)"},
      {false, R"({"from":"2024-01-01.00:00:00","to":"2024-01-01.24:00:00"})",
       R"(invalid 'to' date "2024-01-01.24:00:00": use format YYYY-MM-DD.HH:MM:SS)"},
      // The date is quoted with escapes, so the message stays one clean line.
      {false, R"({"from":"2024\"01\n\u0007"})",
       R"(invalid 'from' date "2024\"01\n\a": use format YYYY-MM-DD.HH:MM:SS)"},
  };
  for (const auto& c : cases) {
    // Cut to 120 characters, because the deeply nested cases run to 200000.
    SCOPED_TRACE(c.args.substr(0, 120));
    auto r = c.realtime ? realtime(c.args) : report(c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(text(r), c.want);
  }
  // No request at all across the cases shows that the checks run before anything is sent.
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(ReportTools, RealtimeWithNullArgumentsAsksForNothing) {
  auto r = realtime("null");
  EXPECT_FALSE(r.isError) << text(r);
  // Null is acceptable here because the real-time tool needs no dates; the request carries an
  // empty queue list and no block.
  EXPECT_EQ(lastTarget(), "/OvRealtime/jsonStatsApi.do?jsonFormat=simple&queues=");

  // Report-only members are ignored by the real-time tool.
  r = realtime(R"({"queues":["1","2"],"blocks":["RealTimeDO.RTRiassunto"],"from":"x","to":5,"query":"q"})");
  EXPECT_FALSE(r.isError) << text(r);
  // The numeric "to" raises no error and leaves no trace in the request, so members this tool does
  // not use are not even checked for type.
  EXPECT_EQ(lastTarget(),
            "/OvRealtime/jsonStatsApi.do?block=RealTimeDO.RTRiassunto&jsonFormat=simple&queues=1%7C2");
}

TEST_F(ReportTools, OnlyAnExactOKIsSuccess) {
  const std::string args =
      R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["Z","A"]})";
  // The comparison is case-sensitive and does not trim, so "ok" and "OK " both count as failures.
  struct Case {
    const char* status;
    bool isError;
  } cases[] = {{"OK", false}, {"ok", true}, {"Ok", true},   {" OK", true},
               {"OK ", true}, {"", true},   {"Error", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string st;
    // Writes the status with its quotes and escapes, so it can be spliced unquoted into both the
    // server's body and the expected text.
    json::appendString(st, c.status);
    FakeResponse resp;
    resp.body =
        R"j({"result":{"Status":)j" + st +
        R"j(,"Description":"d","Time elapsed (ms)":5,"OV Version":"9"},"Z":[{"b":"2","a":"<1>"}],"A":null})j";
    // The server puts its result and the blocks side by side, with Z before A. The expected text
    // moves the blocks under "Blocks", sorts them and the members of each row by key, turns
    // "result" into "Result" and escapes the angle brackets. A null block stays null.
    fake.script(kStatsPath, resp);
    auto r = report(args);
    EXPECT_EQ(r.isError, c.isError);
    // The data comes back either way, so the assistant can see what was answered.
    EXPECT_EQ(
        text(r),
        R"j({"Result":{"Status":)j" + st +
            R"j(,"Description":"d","Time elapsed (ms)":5,"OV Version":"9"},"Blocks":{"A":null,"Z":[{"a":"\u003c1\u003e","b":"2"}]}})j");
    fake.script(kRealtimePath, resp);
    EXPECT_EQ(realtime(R"({"queues":["1"],"blocks":["A"]})").isError, c.isError);
  }
}

TEST_F(ReportTools, FailureEnvelopesAreFlagged) {
  ov = ov::OrvalisProvider(ov::Orvalis(ov.client().BaseURL(), "robot:wrong"), ov.Report());
  auto r =
      report(R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["A"]})");
  EXPECT_TRUE(r.isError);
  const std::string t = text(r);
  // The elapsed time varies from run to run, so the text before it and the text after it are
  // compared separately.
  const std::string head =
      R"j({"Result":{"Status":"Error encountered","Description":"unexpected HTTP status 401","Time elapsed (ms)":)j";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(t.rfind(head, 0), 0u) << t;
  const std::string tail = R"(,"OV Version":""},"Blocks":{}})";
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;

  auto rt = realtime(R"({"queues":["1"],"blocks":["A"]})");
  EXPECT_TRUE(rt.isError);
  EXPECT_NE(text(rt).find("unexpected HTTP status 401"), std::string::npos);

  // Nothing listens there.
  ov = ov::OrvalisProvider(ov::Orvalis("http://127.0.0.1:1", ov.client().Creds()), ov.Report());
  // Null arguments are valid for this tool, so the error has to come from the failed connection.
  rt = realtime("null");
  EXPECT_TRUE(rt.isError);
  EXPECT_NE(text(rt).find(R"("Status":"Error encountered")"), std::string::npos);
}

TEST_F(ReportTools, HugeQueueListFailsAsAnEnvelope) {
  // About 1 MB of queue identifiers: decoded and sent; a server that will not
  // take a URL that long answers with an error status, which comes back flagged.
  std::string args = R"({"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["A"],"queues":[)";
  // Each seven-digit identifier takes ten characters with its quotes and comma, so 100000 of them
  // make about 1 MB. The comma goes before each item but the first.
  for (int i = 0; i < 100000; ++i) args += (i ? ",\"" : "\"") + std::to_string(1000000 + i) + "\"";
  args += "]}";
  auto r = report(args);
  EXPECT_TRUE(r.isError);
  auto doc = json::parse(text(r));
  ASSERT_TRUE(doc);
  // The first member is the result; its status is the one used for failures that did not come from
  // a report answer.
  EXPECT_EQ(doc->members[0].value.find("Status")->text, "Error encountered");
}

TEST_F(ReportTools, CancellationReachesTheExchange) {
  FakeResponse slow;
  // The request is accepted but never answered, which leaves the call waiting until it is stopped.
  slow.neverAnswer = true;
  fake.script(kStatsPath, slow);
  std::stop_source stop;
  // Waits for the request to reach the server, so the stop lands in the middle of the exchange and
  // not before it. If the wait times out, the failure is only recorded and the stop is still
  // requested, which keeps the main thread from being left waiting. The thread is declared after
  // the stop source it refers to, so it is joined before that is destroyed.
  std::jthread canceller([&] {
    EXPECT_TRUE(fake.waitForRequests(1, std::chrono::seconds(10)));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r =
      report(R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["A"]})",
             stop.get_token());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.isError);
  EXPECT_NE(text(r).find(R"("Status":"Error encountered")"), std::string::npos);
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Calls running at once share only the read-only Orvalis object: each must
// send exactly its own request and get its own answer back.
TEST_F(ReportTools, ConcurrentCallsKeepTheirOwnRequests) {
  const int n = 16;
  // Sized in advance so that each thread writes to its own element and no lock is needed.
  std::vector<std::string> texts(n);
  {
    // The inner scope matters: the threads join when this vector is destroyed, so the texts are
    // complete before they are read below.
    std::vector<std::jthread> calls;
    for (int i = 0; i < n; ++i)
      calls.emplace_back([&, i] {
        // Gives each call its own queue and block name. With i = 3 the queue is 503, the block is
        // B503, and the odd index selects the real-time tool.
        auto q = std::to_string(500 + i);
        auto r = i % 2 ? realtime(R"({"queues":[")" + q + R"("],"blocks":["B)" + q + R"("]})")
                       : report(R"({"queues":[")" + q +
                                R"("],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["B)" +
                                q + R"("]})");
        // A failed call leaves its slot empty, which then fails the parse check below.
        texts[i] = r.isError ? "" : text(r);
      });
  }
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    auto doc = json::parse(texts[i]);
    ASSERT_TRUE(doc);
    const json::Value& blocks = doc->members[1].value;
    ASSERT_EQ(blocks.members.size(), 1u);
    // The fake answers with the blocks it was asked for, so a mixed-up request or answer would
    // show another call's number here.
    EXPECT_EQ(blocks.members[0].key, "B" + std::to_string(500 + i));
  }
  EXPECT_EQ(fake.requestCount(), static_cast<size_t>(n));
}

// A report's answer counts against the bound on answer memory until the
// call has handed its text on: a call started meanwhile waits until then.
TEST_F(ReportTools, AnswerCountsUntilItsTextIsHandedOn) {
  ov::HttpClientOptions opts;
  opts.maxAnswerMemory = 1;  // every answer reaches it
  ov = ov::OrvalisProvider(ov::Orvalis(fake.baseUrl(), "robot:secret", ov::HttpClient::create(opts)),
                           ov.Report());
  const std::string args =
      R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["A"]})";
  auto call = [&] { return model::CallToolRequest{"", "ov_run_historical_report", args}; };
  // Lives outside the waiting call because the second reply may arrive after the first has been
  // returned.
  std::promise<model::ToolOutcome> second;
  bool heldBack = false;
  auto first = toolResult(waitOn<model::ToolOutcome>([&](auto reply) {
    // The second report is started from inside the first one's reply handler, while the first
    // answer still counts against the bound. If no second request reaches the fake within 300 ms,
    // the call was held back. Only then is the first text passed on, and once this handler returns
    // the second exchange can begin.
    ov.runReport({}, call(), [&, reply](model::ToolOutcome out) {
      ov.runReport({}, call(), [&](model::ToolOutcome o) { second.set_value(std::move(o)); });
      heldBack = !fake.waitForRequests(2, std::chrono::milliseconds(300));
      reply(std::move(out));
    });
  }));
  EXPECT_FALSE(first.isError);
  EXPECT_TRUE(heldBack) << "the second exchange started before the first text was handed on";
  auto next = second.get_future();
  // A bounded wait, so a bound that is never released fails the test instead of hanging it.
  ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(toolResult(next.get()).isError);
  EXPECT_EQ(fake.requestCount(), 2u);
}

}  // namespace

// The operator's choice of form and bound reaches both report tools; a cut
// answer is still a success, and a failure envelope stays flagged.
TEST_F(ReportTools, FormAndBoundApplyToBothTools) {
  std::string body =
      R"j({"result":{"Status":"OK","Description":"","Time elapsed (ms)":5,"OV Version":"9"},"Big":[)j";
  // Adds 1000 rows of one column. They take about 11,900 bytes as JSON and 3,890 as tab-separated
  // lines, so either form overruns the 2048-byte bound used below.
  for (int i = 0; i < 1000; ++i)
    body += std::string(i ? "," : "") + R"({"n":")" + std::to_string(i) + R"("})";
  body += "]}";
  FakeResponse resp;
  resp.body = body;
  fake.script(kStatsPath, resp);
  fake.script(kRealtimePath, resp);
  const std::string args =
      R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["Big"]})";

  ov = ov::OrvalisProvider(ov.client(), {ov::ReportForm::Tsv, 0});
  auto r = report(args);
  EXPECT_FALSE(r.isError);
  // The tab-separated form puts the result on one line, then a heading with the block's row count,
  // the column name, and one line per row.
  EXPECT_TRUE(text(r).starts_with(
      "Status: OK\tDescription: \tTime elapsed (ms): 5\tOV Version: 9\n# Big (1000 rows)\nn\n0\n1\n"))
      << text(r);

  for (ov::ReportForm form : {ov::ReportForm::Json, ov::ReportForm::Tsv}) {
    ov = ov::OrvalisProvider(ov.client(), {form, 2048});
    for (const auto& got : {report(args), realtime(R"({"queues":["1"],"blocks":["Big"]})")}) {
      EXPECT_FALSE(got.isError);
      // The bound covers the whole text, including the truncation notice looked for next.
      EXPECT_LE(text(got).size(), 2048u);
      EXPECT_NE(
          text(got).find(form == ov::ReportForm::Json ? R"("Truncated":{"Blocks":{"Big":{"Rows":1000,"Kept":)"
                                                      : "# Truncated: Big kept "),
          std::string::npos)
          << text(got);
    }
  }

  // The report settings are carried over from the last pass of the loop, which is why the failure
  // is expected in tab-separated form.
  ov = ov::OrvalisProvider(ov::Orvalis(ov.client().BaseURL(), "robot:wrong"), ov.Report());
  // The scripted answers report OK, so they are dropped to let the fake respond to the wrong
  // password.
  fake.clearScripts();
  auto failed = report(args);
  EXPECT_TRUE(failed.isError);
  EXPECT_TRUE(text(failed).starts_with("Status: Error encountered\t")) << text(failed);
}
