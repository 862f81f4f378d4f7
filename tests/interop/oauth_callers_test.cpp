// Who is asking, end to end: the users of a real authorization server see
// the queues their rules give them and nothing else, a refused report never
// reaches Orvalis, and the audit file names the caller of each call once.

#include "interop/oauth_fixture.hpp"

namespace kestrova::testing {
namespace {

class OAuthCallers : public OAuthProcess {};

TEST_F(OAuthCallers, EachUserSeesAndReportsOnTheirOwnQueuesOnly) {
  struct User {
    const char* name;
    const char* listing;  // the queue directory they are shown
    const char* own;      // one of their queues
    const char* foreign;  // a queue of another group
  };
  // alice's rule names her group "sales", bob's names bob himself. A group
  // keeps the queues they may see, and one left empty is not listed.
  const User users[] = {
      {"alice", R"([{"name":"Sales","queues":["300","301"]},{"name":"All","queues":["300","301"]}])", "301",
       "302"},
      {"bob", R"([{"name":"Support","queues":["302","303"]},{"name":"All","queues":["302","303"]}])", "303",
       "300"},
  };
  for (const auto& u : users) {
    SCOPED_TRACE(u.name);
    const std::string t = token({.user = u.name});
    const std::string session = openSession(t);

    ToolAnswer listed = call(session, t, "ov_list_available_queues");
    EXPECT_TRUE(listed.ok && !listed.isError);
    EXPECT_EQ(listed.text, u.listing);
    // The resource says the same.
    const auto resource = read(session, t, "ov://queues");
    ASSERT_TRUE(resource);
    EXPECT_EQ(*resource, listed.text);

    const size_t before = fake_->requestCount();
    const std::string period =
        R"("from":"2026-01-01.00:00:00","to":"2026-01-02.00:00:00","blocks":["AgentsDO.AgentAvail"])";
    ToolAnswer foreign = call(session, t, "ov_run_historical_report",
                              base::cat(R"({"queues":[")", u.foreign, R"("],)", period, "}"));
    EXPECT_TRUE(foreign.ok && foreign.isError) << foreign.text;
    EXPECT_NE(foreign.text.find(u.foreign), std::string::npos)
        << "the refusal names the queue: " << foreign.text;
    EXPECT_NE(foreign.text.find("ov_list_available_queues"), std::string::npos) << foreign.text;
    ToolAnswer mixed = call(session, t, "ov_realtime",
                            base::cat(R"({"queues":[")", u.own, R"(",")", u.foreign,
                                      R"("],"blocks":["RealTimeDO.RTAgentsLoggedIn"]})"));
    EXPECT_TRUE(mixed.ok && mixed.isError) << mixed.text;
    ToolAnswer everyQueue = call(session, t, "ov_run_historical_report", base::cat("{", period, "}"));
    EXPECT_TRUE(everyQueue.ok && everyQueue.isError) << everyQueue.text;
    EXPECT_EQ(fake_->requestCount(), before) << "a refused report reached Orvalis";

    // Their own queue is reported on, and the documentation is open to them.
    ToolAnswer own = call(session, t, "ov_run_historical_report",
                          base::cat(R"({"queues":[")", u.own, R"("],)", period, "}"));
    EXPECT_TRUE(own.ok && !own.isError) << own.text;
    EXPECT_GT(fake_->requestCount(), before);
    ToolAnswer docs = call(session, t, "ov_list_available_historical_reports");
    EXPECT_TRUE(docs.ok && !docs.isError) << docs.text;
  }
}

TEST_F(OAuthCallers, OneCallIsOneAuditLineNamingItsCaller) {
  const std::string t = token({.user = "alice"});
  const std::string session = openSession(t);
  ToolAnswer a = call(session, t, "ov_list_available_queues");
  ASSERT_TRUE(a.ok && !a.isError) << a.text;
  ASSERT_FALSE(auditLines(R"("alice")", 1).empty()) << "no line names alice: " << slurp(audit());

  // A refused request after it: once its line is there, any second line
  // of the call would be too.
  const size_t refusedBefore = auditLines(R"("refused")", 0).size();
  {
    support::Client c(port_);
    EXPECT_EQ(
        c.send("POST", support::request(99, "tools/list"), session, {{"Mcp-Protocol-Version", kRevision}})
            .status,
        401u);
  }
  const auto refused = auditLines(R"("refused")", refusedBefore + 1);
  ASSERT_EQ(refused.size(), refusedBefore + 1) << "the refusal was not recorded: " << slurp(audit());
  EXPECT_EQ(refused.back().find(R"("alice")"), std::string::npos) << refused.back();

  const auto alices = auditLines(R"("alice")", 1);
  ASSERT_EQ(alices.size(), 1u) << slurp(audit());
  const std::string& line = alices[0];
  EXPECT_TRUE(json::parse(line)) << line;
  for (const char* field :
       {R"("tools/call")", R"("ov_list_available_queues")", R"("ok")", R"("oauth")", session.c_str()})
    EXPECT_NE(line.find(field), std::string::npos) << field << " not in " << line;
  for (const auto& l : lines(slurp(audit()))) EXPECT_TRUE(json::parse(l)) << l;
}

}  // namespace
}  // namespace kestrova::testing
