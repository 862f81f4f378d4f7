/*
 * Exercises the queue policy from its JSON text to its effects on a caller. Text is parsed into
 * rules plus an optional default, a caller's user name and groups are matched against the rules to
 * give a scope, and that scope then filters the queue directory and decides which report calls are
 * refused. The fixture tests share one policy, one small directory and an index built from it.
 * Passing the index or a null pointer decides whether a grant made through a queue group can be
 * turned into queue identifiers.
 */
#include "ov/queue_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace kestrova;

namespace {

// A parse failure is recorded without stopping the test, and an empty policy with no default is
// returned, so callers can dereference the result without a null check.
std::shared_ptr<const ov::QueuePolicy> parsed(const std::string& text) {
  auto p = ov::QueuePolicy::parse(text);
  EXPECT_TRUE(p) << text << "\n" << (p ? "" : p.error().message);
  return p ? *p : std::make_shared<const ov::QueuePolicy>(std::vector<ov::QueueRule>{}, std::nullopt);
}

// The authentication method is the same for each caller built here, so cases differ by user name
// and groups alone.
model::Caller caller(std::string user, std::vector<std::string> groups = {}) {
  return model::Caller{std::move(user), std::move(groups), model::AuthMethod::OAuth};
}

// Puts a set in ascending order so it can be compared with a plain vector; expected lists in the
// tests must therefore be written in ascending order too.
std::vector<std::string> sorted(const ov::TextSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(QueuePolicyFile, GoodFilesParse) {
  struct Case {
    const char* text;
    size_t rules;
    // Tells an absent default from an empty one: {} has no fallback, while {"default":{}} has one
    // that grants nothing.
    bool fallback;
  };
  for (const Case& c : {
           Case{R"({})", 0, false},
           Case{R"({"rules":[]})", 0, false},
           Case{R"({"default":{}})", 0, true},
           Case{R"({"rules":[{"users":["alice"]}],"default":{"queues":["1"],"queueGroups":["G"]}})", 1, true},
           Case{"\n {\"rules\": [ {\"groups\": [\"sales\"], \"queues\": [\"*\"]},\n"
                " {\"users\": [\"bob\"], \"groups\": [], \"queueGroups\": [\"Support\"]} ] }\n",
                2, false},
       }) {
    SCOPED_TRACE(c.text);
    auto p = parsed(c.text);
    EXPECT_EQ(p->rules().size(), c.rules);
    EXPECT_EQ(p->fallback().has_value(), c.fallback);
  }
}

// Each fault names where it is: the position of the offending value (or
// byte, for syntax), counted from line 1, column 1.
TEST(QueuePolicyFile, BadFilesNameTheFaultAndItsLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // For a known or unknown member the position is that of its value, not of its key. In the
  // "defaults" case the second line starts with a space, the quoted key fills columns 2 to 11, the
  // colon is at 12, and the brace reported is at 14. Rules and items are numbered from 1. In the
  // last case the number sits at column 32, though two-byte letters before it put it at byte 34.
  const std::vector<Case> cases = {
      {"", "line 1, column 1: unexpected end of JSON input"},
      {"{\"rules\": [\n  {\"users\": [\"a\"]}\n  x]}",
       "line 3, column 3: invalid character 'x' after array element"},
      {"{\"rules\": []}\n\n  {}", "line 3, column 3: invalid character '{' after top-level value"},
      {"[]", "line 1, column 1: the policy must be an object, not an array"},
      {"{\"rules\": [],\n \"defaults\": {}}",
       "line 2, column 14: unknown member \"defaults\" in the policy (a policy has rules and default)"},
      {"{\"rules\": [{\"users\": [\"a\"]},\n  {\"users\": [\"b\"], \"queus\": [\"1\"]}]}",
       "line 2, column 29: unknown member \"queus\" in rule 2 (a rule has users, groups, queues and "
       "queueGroups)"},
      {"{\"default\": {\"users\": [\"a\"]}}",
       "line 1, column 23: unknown member \"users\" in the default (the default has queues and "
       "queueGroups)"},
      {"{\"rules\": {}}", "line 1, column 11: \"rules\" must be an array of rules, not an object"},
      {"{\"rules\": [\"alice\"]}", "line 1, column 12: rule 1 must be an object, not a string"},
      {"{\"default\": []}", "line 1, column 13: the default must be an object, not an array"},
      {"{\"rules\": [{\"users\": \"alice\"}]}",
       "line 1, column 22: \"users\" of rule 1 must be an array of strings, not a string"},
      {"{\"rules\": [{\"users\": [\"a\"], \"queues\": [\"1\", 2]}]}",
       "line 1, column 45: item 2 of \"queues\" of rule 1 must be a string, not a number"},
      {"{\"default\": {\"queueGroups\": [null]}}",
       "line 1, column 30: item 1 of \"queueGroups\" of the default must be a string, not null"},
      {"{\"rules\": [{\"groups\": [\"\"]}]}",
       "line 1, column 24: item 1 of \"groups\" of rule 1 is an empty string"},
      {"{\"rules\": [{\"queues\": [\"1\"]}]}",
       "line 1, column 12: rule 1 names no user and no group, so it applies to no one"},
      {"{\"rules\": [], \"rules\": []}", "line 1, column 24: member \"rules\" given twice in the policy"},
      // Columns count characters, not bytes.
      {"{\"rules\": [{\"users\": [\"\xc3\xa9l\xc3\xa8ve\", 1]}]}",
       "line 1, column 32: item 2 of \"users\" of rule 1 must be a string, not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ov::QueuePolicy::parse(c.text);
    // The error may be read only from a failed parse, so an unexpected success ends the test here.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.error);
  }
}

class QueueDecisions : public ::testing::Test {
 protected:
  // The rules overlap on purpose: carol is named by two of them, and the fourth names both a user
  // and a group, either of which is enough to match. The last combines the "*" wildcard with a
  // queue group.
  std::shared_ptr<const ov::QueuePolicy> policy = parsed(R"({
    "rules": [
      {"groups": ["sales"], "queues": ["300", "301"]},
      {"groups": ["support"], "queueGroups": ["Support"]},
      {"users": ["carol"], "queues": ["304"]},
      {"users": ["carol"], "groups": ["night"], "queues": ["305"]},
      {"users": ["root"], "queues": ["*"], "queueGroups": ["Support"]}
    ],
    "default": {"queues": ["399"]}
  })");
  // The directory as Orvalis lists it: "All" overlaps the others.
  std::vector<ov::queueGroup> directory = {
      {"Sales", std::vector<std::string>{"300", "301"}},
      {"Support", std::vector<std::string>{"302", "303"}},
      {"All", std::vector<std::string>{"300", "302", "304"}},
      {"Spare", std::nullopt},
  };
  // Must stay declared after the directory, because members are initialised in declaration order
  // and the index is built from it.
  ov::QueueDirectoryIndex index{directory};
};

TEST_F(QueueDecisions, WhatEachCallerIsGranted) {
  struct Case {
    model::Caller who;
    bool every;
    std::vector<std::string> queues, groups;
  };
  // Matching rules are merged: dave gets 305 through night and 300 and 301 through sales. The
  // default stands in only when no rule matches, so 399 is absent from his result. For root, "*"
  // sets the flag and both sets stay empty, even though the same rule also names the Support
  // group.
  const std::vector<Case> cases = {
      {caller("alice", {"sales"}), false, {"300", "301"}, {}},
      {caller("bob", {"support"}), false, {}, {"Support"}},
      // A user rule; two rules, one by user and one by group, add up.
      {caller("carol"), false, {"304", "305"}, {}},
      {caller("dave", {"night", "sales"}), false, {"300", "301", "305"}, {}},
      // No rule applies: the default.
      {caller("erin", {"marketing"}), false, {"399"}, {}},
      // A group name is not a user name.
      {caller("sales"), false, {"399"}, {}},
      {caller("root"), true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.user);
    auto scope = policy->scopeOf(c.who);
    EXPECT_EQ(scope->everyQueue, c.every);
    EXPECT_EQ(sorted(scope->queues), c.queues);
    EXPECT_EQ(sorted(scope->queueGroups), c.groups);
  }
}

TEST_F(QueueDecisions, WithoutADefaultAnUnknownCallerSeesNothing) {
  auto bare = parsed(R"({"rules": [{"users": ["alice"], "queues": ["300"]}]})");
  // The group sales carries no weight here, since this policy has no rule for it. The result is
  // still a scope object, one that grants nothing, so it can be dereferenced.
  auto scope = bare->scopeOf(caller("mallory", {"sales"}));
  EXPECT_FALSE(scope->everyQueue);
  EXPECT_TRUE(scope->queues.empty());
  EXPECT_EQ(ov::queuesToJSON(scope->visible(directory, nullptr)), "[]");
  EXPECT_EQ(ov::refusal(*scope, {"300"}, nullptr),
            "Queue not in your scope: 300. ov_list_available_queues lists the queues you may see.");
}

// A group keeps only the queues the caller may see, by id or through
// another group; a group left empty, or with no identifiers, is not listed.
TEST_F(QueueDecisions, TheDirectoryAsEachCallerSeesIt) {
  // Renders the directory through one caller's scope, with the index supplied so that queue group
  // grants resolve to identifiers.
  auto seen = [&](const model::Caller& who) {
    auto scope = policy->scopeOf(who);
    return ov::queuesToJSON(scope->visible(directory, &index));
  };
  EXPECT_EQ(seen(caller("alice", {"sales"})),
            R"([{"name":"Sales","queues":["300","301"]},{"name":"All","queues":["300"]}])");
  // Bob's grant is the Support group, that is 302 and 303. "All" lists 300, 302 and 304, so it
  // shrinks to 302.
  EXPECT_EQ(seen(caller("bob", {"support"})),
            R"([{"name":"Support","queues":["302","303"]},{"name":"All","queues":["302"]}])");
  // Carol also holds 305, but no directory group contains it, so it does not show up.
  EXPECT_EQ(seen(caller("carol")), R"([{"name":"All","queues":["304"]}])");
  // With every queue granted nothing is filtered, so even Spare, which has no identifiers, stays
  // in the list.
  EXPECT_EQ(seen(caller("root")), ov::queuesToJSON(directory));
}

TEST_F(QueueDecisions, WhichReportsAreRefused) {
  const std::string list = " ov_list_available_queues lists the queues you may see.";
  const std::string none =
      "A call naming no queue reports on every queue, and not every queue is in your scope: name the "
      "queues." +
      list;
  struct Case {
    model::Caller who;
    std::vector<std::string> queues;
    // Empty when the call is allowed; otherwise the full message the caller gets.
    std::string refusal;
  };
  // In the third case "300|302" splits into 300, which alice holds, and 302, which she does not;
  // the repeated 309 is dropped, leaving 309, 302, 303. A list of empty pieces such as "" and "|"
  // names no queue, so it is treated like an empty list and refused unless the scope covers every
  // queue.
  const std::vector<Case> cases = {
      {caller("alice", {"sales"}), {"300", "301"}, ""},
      {caller("alice", {"sales"}), {"302"}, "Queue not in your scope: 302." + list},
      // Each refused queue once, in the order named; "|" splits as Orvalis splits.
      {caller("alice", {"sales"}),
       {"309", "300|302", "309", "303"},
       "Queues not in your scope: 309, 302, 303." + list},
      {caller("alice", {"sales"}), {}, none},
      {caller("alice", {"sales"}), {"", "|"}, none},
      // Through a queue group, once the directory is known.
      {caller("bob", {"support"}), {"302", "303"}, ""},
      {caller("bob", {"support"}), {"300"}, "Queue not in your scope: 300." + list},
      {caller("bob", {"support"}), {}, none},
      {caller("root"), {}, ""},
      {caller("root"), {"anything"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.user + " " + std::to_string(c.queues.size()));
    EXPECT_EQ(ov::refusal(*policy->scopeOf(c.who), c.queues, &index), c.refusal);
  }
  // Without the directory, a queue granted only through its group is not
  // taken on trust.
  auto bob = policy->scopeOf(caller("bob", {"support"}));
  // The flag tells that this scope holds a queue group grant which cannot be settled without the
  // index. The same request for 302 is accepted above when the index is given.
  EXPECT_TRUE(bob->needsDirectory());
  EXPECT_EQ(ov::refusal(*bob, {"302"}, nullptr), "Queue not in your scope: 302." + list);
}

TEST_F(QueueDecisions, ALongRefusalNamesTwentyQueues) {
  std::vector<std::string> many;
  // Alice holds none of x0 to x24, so all 25 are refused: x0 to x19 are named and the other 5 are
  // counted.
  for (int i = 0; i < 25; ++i) many.push_back("x" + std::to_string(i));
  const std::string r = ov::refusal(*policy->scopeOf(caller("alice", {"sales"})), many, &index);
  EXPECT_NE(r.find("x0, x1,"), std::string::npos) << r;
  EXPECT_NE(r.find("x19 and 5 more."), std::string::npos) << r;
  EXPECT_EQ(r.find("x20"), std::string::npos) << r;
}

// The scope is resolved once per user and groups: a caller with other
// groups is another caller.
TEST_F(QueueDecisions, ScopesAreKeptPerUserAndGroups) {
  auto a = policy->scopeOf(caller("alice", {"sales"}));
  // Comparing shared pointers compares addresses, so this checks that the very same scope object
  // comes back, not merely an equal one.
  EXPECT_EQ(policy->scopeOf(caller("alice", {"sales"})), a);
  auto b = policy->scopeOf(caller("alice", {"sales", "support"}));
  // The first scope is still held here, so the second cannot have reused its address.
  EXPECT_NE(b, a);
  EXPECT_EQ(sorted(b->queueGroups), std::vector<std::string>{"Support"});
  // Length-prefixed keys: these two are not confused.
  EXPECT_NE(policy->scopeOf(caller("a", {"b,1:c"})), policy->scopeOf(caller("a", {"b", "c"})));
}

}  // namespace
