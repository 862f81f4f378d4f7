// The provider under a queue policy, against the fake Orvalis: what alice
// (group sales) and bob (group support) are listed and may report on, and
// that a refused call never reaches Orvalis.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::waitOn;

namespace {

const char* const kStatsPath = "/OvStats/jsonStatsApi.do";
const char* const kQueuesPath = "/queue/jsonEditorApi.do";

// Unwraps a provider outcome so the test has a result to inspect even after a protocol error.
// ADD_FAILURE marks the test failed without stopping it, and the error's message then comes back
// as an error result. The message is moved only after it has been streamed.
model::CallToolResult toolResult(model::ToolOutcome r) {
  if (r) return std::move(*r);
  ADD_FAILURE() << "protocol error: " << r.error().message;
  return model::textResult(std::move(r.error().message), true);
}

// Reads the first content block only. A result with no content gives an empty string instead of
// indexing past the end.
std::string text(const model::CallToolResult& r) {
  return r.content.empty() ? "" : std::string(r.content[0].view());
}

// The queues argument is spliced in as raw JSON, not quoted, so one helper can send a list such as
// ["300"], an empty list or null.
std::string reportArgs(const std::string& queues) {
  return R"({"queues":)" + queues +
         R"(,"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["B"]})";
}

class ScopedProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three rules grant in different ways: sales by queue number, support through a queue
    // group whose members must be looked up in the directory, and admin by user name with a
    // wildcard.
    auto p = ov::QueuePolicy::parse(R"({
      "rules": [
        {"groups": ["sales"], "queues": ["300", "301"]},
        {"groups": ["support"], "queueGroups": ["Support"]},
        {"users": ["admin"], "queues": ["*"]}
      ]})");
    // A fatal failure here makes gtest skip the test body, and it keeps the next line from
    // dereferencing a failed parse.
    ASSERT_TRUE(p) << p.error().message;
    holder->replace(*p);
  }

  // An empty group gives a caller with no groups at all, not one group with an empty name. So
  // who("admin") can match only by user, and who("mallory") matches no rule.
  static model::CallerRef who(std::string user, std::string group = "") {
    return std::make_shared<const model::Caller>(
        model::Caller{std::move(user), group.empty() ? std::vector<std::string>{} : std::vector{group},
                      model::AuthMethod::OAuth});
  }
  // Runs one tool call to completion. The three tools named here answer through the reply
  // callback. The rest are found by name in Tools(), and what their handler returns is passed to
  // reply, so tests treat both kinds alike.
  model::CallToolResult call(const model::CallerRef& c, const std::string& tool, std::string args = "{}") {
    model::CallToolRequest req{"", tool, std::move(args), nullptr, c};
    return toolResult(waitOn<model::ToolOutcome>([&](auto reply) {
      if (tool == "ov_list_available_queues") return ov.listQueues({}, req, reply);
      if (tool == "ov_realtime") return ov.runRealtime({}, req, reply);
      if (tool == "ov_run_historical_report") return ov.runReport({}, req, reply);
      for (auto& e : ov.Tools())
        if (e.Tool.name == tool) return reply(e.Handler({}, req));
      ADD_FAILURE() << "no tool " << tool;
    }));
  }
  std::string resource(const model::CallerRef& c) {
    auto r = waitOn<model::ResourceOutcome>([&](auto reply) {
      ov.readQueues({}, model::ReadResourceRequest{"", "ov://queues", nullptr, c}, reply);
    });
    // EXPECT_TRUE does not return on failure, so the next line tests r again before reading it.
    EXPECT_TRUE(r);
    return r && !r->contents.empty() ? r->contents[0].text : "";
  }
  size_t requestsTo(const std::string& path) {
    size_t n = 0;
    // rfind with position 0 can match only at the start, which makes this a prefix test: a target
    // with a query string after the path still counts.
    for (auto& r : fake.requests()) n += r.target.rfind(path, 0) == 0;
    return n;
  }

  // Declared before the provider because the provider's initializer uses its baseUrl(). Members
  // are destroyed in reverse order, so the fake also outlives the provider.
  FakeOrvalis fake;
  // Shared with the provider, so calling replace() on it, in SetUp or in mid-test, changes the
  // policy without building a new provider.
  std::shared_ptr<ov::QueuePolicyHolder> holder = std::make_shared<ov::QueuePolicyHolder>();
  ov::OrvalisProvider ov{ov::Orvalis(fake.baseUrl(), "robot:secret"), {}, holder};
  model::CallerRef alice = who("alice", "sales"), bob = who("bob", "support");
};

TEST_F(ScopedProvider, EachCallerIsListedTheirOwnQueues) {
  // "All" groups every queue: each sees their part of it.
  const std::string sales =
      R"([{"name":"Sales","queues":["300","301"]},{"name":"All","queues":["300","301"]}])";
  const std::string support =
      R"([{"name":"Support","queues":["302","303"]},{"name":"All","queues":["302","303"]}])";
  EXPECT_EQ(text(call(alice, "ov_list_available_queues")), sales);
  EXPECT_EQ(resource(alice), sales);
  EXPECT_EQ(text(call(bob, "ov_list_available_queues")), support);
  EXPECT_EQ(resource(bob), support);
  // Everything, as without a policy.
  ov::OrvalisProvider open{ov.client()};
  // The baseline comes from a provider given no policy holder, and the request carries no caller.
  // The admin's wildcard listing must match it exactly.
  const std::string all = text(toolResult(waitOn<model::ToolOutcome>([&](auto reply) {
    open.listQueues({}, model::CallToolRequest{"", "ov_list_available_queues", "{}"}, reply);
  })));
  // A group that appears in neither scoped listing, so the comparison below cannot pass on two
  // equally short or empty texts.
  EXPECT_NE(all.find("Back office"), std::string::npos);
  EXPECT_EQ(text(call(who("admin"), "ov_list_available_queues")), all);
  EXPECT_EQ(text(call(who("mallory"), "ov_list_available_queues")), "[]");
}

TEST_F(ScopedProvider, ARefusedReportNeverReachesOrvalis) {
  const std::string list = " ov_list_available_queues lists the queues you may see.";
  const std::string none =
      "A call naming no queue reports on every queue, and not every queue is in your scope: name the "
      "queues." +
      list;
  // Bob's queues come through their group: his first listing is what the
  // decisions below know the directory from.
  call(bob, "ov_list_available_queues");
  // Taken after Bob's listing, so the requests that listing made do not count against the refused
  // calls.
  const size_t before = fake.requestCount();
  struct Case {
    model::CallerRef who;
    std::string tool, args, refusal;
  };
  // A refusal names the queue that is out of scope: of 300 and 302, Alice is told 302. "303|300"
  // is checked number by number, so 303 is found inside it. An empty list, null and a missing
  // queues field all count as naming no queue.
  const Case cases[] = {
      {alice, "ov_run_historical_report", reportArgs(R"(["300","302"])"),
       "Queue not in your scope: 302." + list},
      {alice, "ov_run_historical_report", reportArgs("[]"), none},
      {alice, "ov_run_historical_report", reportArgs("null"), none},
      {alice, "ov_realtime", R"({"queues":["303|300"],"blocks":["B"]})",
       "Queue not in your scope: 303." + list},
      {bob, "ov_run_historical_report", reportArgs(R"(["300"])"), "Queue not in your scope: 300." + list},
      {bob, "ov_realtime", R"({"blocks":["B"]})", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who->user + " " + c.args);
    auto r = call(c.who, c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(text(r), c.refusal);
  }
  EXPECT_EQ(fake.requestCount(), before);

  // The allowed counterpart: the same tool with queues inside each caller's scope must get
  // through, including a joined "302|303".
  for (auto [c, queues] : {std::pair{alice, R"(["300","301"])"}, std::pair{bob, R"(["302|303"])"}}) {
    auto r = call(c, "ov_run_historical_report", reportArgs(queues));
    EXPECT_FALSE(r.isError) << text(r);
    EXPECT_FALSE(r.refused);
  }
  EXPECT_EQ(requestsTo(kStatsPath), 2u);
  // Exactly two more requests in total, so neither report caused another directory lookup.
  EXPECT_EQ(fake.requestCount(), before + 2);
}

// Without a listing first, the directory is asked for once and kept.
TEST_F(ScopedProvider, AGroupGrantLooksTheDirectoryUpOnce) {
  for (int i = 0; i < 3; ++i) {
    auto r = call(bob, "ov_run_historical_report", reportArgs(R"(["302"])"));
    EXPECT_FALSE(r.isError) << text(r);
  }
  // 301 is outside the Support group. This refusal is decided from the kept directory, which
  // leaves one directory request and three report requests.
  auto r = call(bob, "ov_run_historical_report", reportArgs(R"(["301"])"));
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(requestsTo(kQueuesPath), 1u);
  EXPECT_EQ(requestsTo(kStatsPath), 3u);
}

// A directory that cannot be had decides nothing: the call fails, and is
// not counted as refused.
TEST_F(ScopedProvider, ADirectoryLookupThatFailsFailsTheCall) {
  // The new provider has the wrong password and has kept no directory, so Bob's group grant forces
  // a lookup that fails. Passing the same holder keeps the policy in force.
  ov = ov::OrvalisProvider(ov::Orvalis(fake.baseUrl(), "robot:wrong"), {}, holder);
  auto r = call(bob, "ov_run_historical_report", reportArgs(R"(["302"])"));
  EXPECT_TRUE(r.isError);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(text(r), "Could not check the queues in your scope: OvEditorList: unexpected HTTP status 401");
  EXPECT_EQ(requestsTo(kStatsPath), 0u);
}

TEST_F(ScopedProvider, DocumentationIsOpenToEveryone) {
  for (const auto& c : {alice, bob, who("mallory")}) {
    auto r = call(c, "ov_list_available_historical_reports", "{}");
    EXPECT_FALSE(r.isError) << text(r);
    EXPECT_FALSE(text(r).empty());
  }
  EXPECT_EQ(fake.requestCount(), 0u);
}

// A policy put in force decides the next call; taking it away lets every
// caller see everything again.
TEST_F(ScopedProvider, ANewPolicyDecidesTheNextCall) {
  // 304 is outside the scope Alice has from SetUp, so seeing it listed shows that the new policy
  // decided.
  auto p = ov::QueuePolicy::parse(R"({"rules": [{"groups": ["sales"], "queues": ["304"]}]})");
  ASSERT_TRUE(p);
  holder->replace(*p);
  EXPECT_EQ(text(call(alice, "ov_list_available_queues")),
            R"([{"name":"Billing","queues":["304"]},{"name":"All","queues":["304"]}])");
  // A null policy means no restriction: the report naming no queue, which a scoped caller is
  // refused, now goes through.
  holder->replace(nullptr);
  EXPECT_FALSE(call(alice, "ov_run_historical_report", reportArgs("[]")).isError);
}

}  // namespace

namespace {

// Calls from several threads while the policy is swapped under them: each
// call decides with one policy or the other, never a mix, and the kept
// scopes and directory are shared without a race.
TEST(QueuePolicyConcurrency, CallsDecideWithOnePolicyWhileItIsSwapped) {
  FakeOrvalis fake;
  // ASSERT_TRUE needs a function returning void, so this lambda uses EXPECT_TRUE and returns null
  // if parsing fails.
  auto parse = [](const char* text) {
    auto p = ov::QueuePolicy::parse(text);
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  };
  auto narrow = parse(R"({"rules": [{"groups": ["sales"], "queues": ["300"]}]})");
  // Differs from narrow only by the Billing group, which adds 304. Queue 300 is granted by both,
  // so its reports must pass whichever policy is in force.
  auto wide = parse(R"({"rules": [{"groups": ["sales"], "queues": ["300"], "queueGroups": ["Billing"]}]})");
  auto holder = std::make_shared<ov::QueuePolicyHolder>(narrow);
  ov::OrvalisProvider ov{ov::Orvalis(fake.baseUrl(), "robot:secret"), {}, holder};

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (bool w = true; !done; w = !w) {
      holder->replace(w ? wide : narrow);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      auto who = std::make_shared<const model::Caller>(
          model::Caller{"user" + std::to_string(t), {"sales"}, model::AuthMethod::OAuth});
      for (int i = 0; i < 40; ++i) {
        // Odd rounds ask for 300 and even rounds for 302, so allowed and refused calls alternate
        // while the policy changes.
        const std::string queues = i % 2 ? R"(["300"])" : R"(["302"])";
        model::CallToolRequest req{"", "ov_run_historical_report", reportArgs(queues), nullptr, who};
        auto r = toolResult(waitOn<model::ToolOutcome>([&](auto reply) { ov.runReport({}, req, reply); }));
        // 300 under either policy; 302 (Support) under neither.
        if (r.refused != (i % 2 == 0)) ++wrong;
        model::CallToolRequest list{"", "ov_list_available_queues", "{}", nullptr, who};
        // A swap may fall between the report and this listing, so each is judged on its own and
        // they need not agree on a policy.
        auto l = toolResult(waitOn<model::ToolOutcome>([&](auto reply) { ov.listQueues({}, list, reply); }));
        const std::string seen = text(l);
        const bool narrowList =
            seen == R"([{"name":"Sales","queues":["300"]},{"name":"All","queues":["300"]}])";
        // The wide listing must show 304 both under Billing and under All. One without the other
        // would be a mix of the two policies and counts as wrong.
        const bool wideList =
            seen ==
            R"([{"name":"Sales","queues":["300"]},{"name":"Billing","queues":["304"]},{"name":"All","queues":["300","304"]}])";
        if (!narrowList && !wideList) {
          ++wrong;
          ADD_FAILURE() << seen;
        }
      }
    });
  // The callers are joined before done is set, so swapping continues until their last call. The
  // swapper must then be joined too, since destroying a joinable std::thread ends the program.
  for (auto& c : callers) c.join();
  done = true;
  swapper.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
