/*
 * Checks the queue directory as offered by a tool and by a resource, both served by one provider
 * that talks HTTP to a fake Orvalis server. Each test sets the rows the fake will return, calls
 * the asynchronous handlers through a helper that waits for the reply, and compares the JSON text.
 * On success the two sides must agree; on failure the tool gives a result marked as an error,
 * while the resource gives a protocol error.
 */
#include <gtest/gtest.h>

#include <string>

#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::waitOn;

namespace {

// What a tool handler hands on, waited on. These tools answer every failure
// as a result marked as an error, so a protocol error fails the test.
model::CallToolResult toolResult(model::ToolOutcome r) {
  if (r) return std::move(*r);
  // The failure is recorded without ending the test, and the message is still returned as an error
  // result so the caller has something to inspect.
  ADD_FAILURE() << "protocol error: " << r.error().message;
  return model::textResult(std::move(r.error().message), true);
}

class QueueDirectory : public ::testing::Test {
 protected:
  model::CallToolResult tool(std::string args) {
    return toolResult(waitOn<model::ToolOutcome>([&](auto reply) {
      ov.listQueues({}, model::CallToolRequest{"", "ov_list_available_queues", std::move(args)}, reply);
    }));
  }
  model::ResourceOutcome resource() {
    return waitOn<model::ResourceOutcome>([&](auto reply) {
      ov.readQueues({}, model::ReadResourceRequest{"", "ov://queues"}, reply);
    });
  }
  // An empty content list fails the expectation and yields an empty string, which avoids indexing
  // past the end.
  static std::string text(const model::CallToolResult& r) {
    EXPECT_EQ(r.content.size(), 1u);
    return !r.content.empty() ? r.content[0].text : "";
  }

  // Declared before the provider, whose initialiser needs the server's address; it is also
  // destroyed after it.
  FakeOrvalis fake;
  ov::OrvalisProvider ov{ov::Orvalis(fake.baseUrl(), "robot:secret")};
};

TEST_F(QueueDirectory, ToolAndResourceGiveTheSameTextWhateverTheArguments) {
  fake.setQueueRows({{{"nome_coda", "Sales <EU>"}, {"composizione_coda", "100|101"}},
                     {{"nome_coda", "All"}, {"composizione_coda", "*"}},
                     {{"nome_coda", "Spare"}}});
  const std::string want =
      R"([{"name":"Sales \u003cEU\u003e","queues":["100","101"]},{"name":"All","queues":["100","101"]},{"name":"Spare","queues":null}])";
  // Even the malformed "[" must succeed, so the arguments cannot be allowed to cause a failure.
  for (const char* args : {"", "null", R"({"x":1})", "[", R"({"queues":"x"})"}) {
    SCOPED_TRACE(args);
    auto r = tool(args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(text(r), want);
  }
  auto res = resource();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->contents.size(), 1u);
  EXPECT_EQ(res->contents[0].uri, "ov://queues");
  EXPECT_EQ(res->contents[0].mimeType, "application/json");
  EXPECT_EQ(res->contents[0].text, want);
}

TEST_F(QueueDirectory, EmptyEditorGivesEmptyList) {
  fake.setQueueRows({});
  EXPECT_EQ(text(tool("")), "[]");
  auto res = resource();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->contents[0].text, "[]");
}

TEST_F(QueueDirectory, EveryCallFetchesAfresh) {
  fake.setQueueRows({{{"nome_coda", "A"}, {"composizione_coda", "1"}}});
  EXPECT_EQ(text(tool("")), R"([{"name":"A","queues":["1"]}])");
  fake.setQueueRows(
      {{{"nome_coda", "A"}, {"composizione_coda", "1"}}, {{"nome_coda", "B"}, {"composizione_coda", "2"}}});
  EXPECT_EQ(text(tool("")), R"([{"name":"A","queues":["1"]},{"name":"B","queues":["2"]}])");
  auto res = resource();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->contents[0].text, R"([{"name":"A","queues":["1"]},{"name":"B","queues":["2"]}])");
  // Two tool calls and one resource read make three requests, so neither side reuses an earlier
  // answer.
  EXPECT_EQ(fake.requestCount(), 3u);
}

TEST_F(QueueDirectory, FailuresTakeEachSidesShape) {
  // The server stays the same and only the password changes, so the 401 comes from the
  // credentials.
  ov = ov::OrvalisProvider(ov::Orvalis(ov.client().BaseURL(), "robot:wrong"), ov.Report());
  auto r = tool("");
  EXPECT_TRUE(r.isError);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].text, "OvEditorList: unexpected HTTP status 401");
  auto res = resource();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, model::codes::backendFailed);
  EXPECT_EQ(res.error().message, "OvEditorList: unexpected HTTP status 401");
}

}  // namespace
