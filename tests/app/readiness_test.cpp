// When the readiness answer checks Orvalis and what it says, on a clock of
// the test's own: a check at most once an interval, the first probe waiting
// for the first check, later probes answered from the last outcome.

#include "app/readiness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kestrova;
using app::AdminAnswer;
using app::Readiness;
using namespace std::chrono_literals;

struct Fixture {
  Readiness::Clock::time_point now{};
  std::vector<Readiness::Done> checks;  // started, in order; the test finishes them
  std::shared_ptr<Readiness> ready =
      Readiness::create([this](Readiness::Done d) { checks.push_back(d); }, 15s, [this] { return now; });
  std::vector<std::optional<AdminAnswer>> answers;

  // Probes; the index of its answer slot, filled when it is answered.
  size_t probe() {
    size_t i = answers.size();
    answers.emplace_back();
    ready->probe([this, i](AdminAnswer a) { answers[i] = std::move(a); });
    return i;
  }
};

TEST(Readiness, AtMostOneCheckAnInterval) {
  Fixture f;
  std::vector<bool> outcomes;
  f.ready->onOutcome([&](bool ok) { outcomes.push_back(ok); });

  // The first probes wait for the first check, and share it.
  size_t p1 = f.probe();
  f.now += 1s;
  size_t p2 = f.probe();
  ASSERT_EQ(f.checks.size(), 1u);
  EXPECT_FALSE(f.answers[p1]);
  EXPECT_FALSE(f.answers[p2]);
  f.checks[0](std::nullopt);
  ASSERT_TRUE(f.answers[p1] && f.answers[p2]);
  EXPECT_EQ(f.answers[p1]->status, 200u);
  EXPECT_EQ(f.answers[p1]->body, "ok\n");
  EXPECT_EQ(f.answers[p2]->body, "ok\n");

  // Within the interval of the first check's start: answered at once, no
  // check.
  f.now += 13999ms;
  size_t p3 = f.probe();
  EXPECT_EQ(f.checks.size(), 1u);
  ASSERT_TRUE(f.answers[p3]);
  EXPECT_EQ(f.answers[p3]->status, 200u);

  // At the interval: answered from the last outcome, and the next check
  // starts; no other while it runs, however long.
  f.now += 1ms;
  size_t p4 = f.probe();
  ASSERT_EQ(f.checks.size(), 2u);
  ASSERT_TRUE(f.answers[p4]);
  EXPECT_EQ(f.answers[p4]->status, 200u);
  f.now += 60s;
  f.probe();
  EXPECT_EQ(f.checks.size(), 2u);
  f.checks[1]("OvEditorList: unexpected HTTP status 401");
  size_t p5 = f.probe();  // the running check's start is 60 s back: next check
  ASSERT_TRUE(f.answers[p5]);
  EXPECT_EQ(f.answers[p5]->status, 503u);
  EXPECT_EQ(f.answers[p5]->body, "not ready: OvEditorList: unexpected HTTP status 401\n");
  ASSERT_EQ(f.checks.size(), 3u);
  f.checks[2](std::nullopt);
  EXPECT_EQ(f.answers[f.probe()]->status, 200u);
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, true}));
}

TEST(Readiness, OneLineAndTheWarning) {
  struct Case {
    const char* name;
    std::string warning;
    std::optional<std::string> failure;
    unsigned status;
    std::string body;
  } cases[] = {
      {"ok", "", std::nullopt, 200, "ok\n"},
      {"line breaks of a failure flattened", "", "first\r\nsecond\nthird", 503,
       "not ready: first  second third\n"},
      {"warning after ok", "warning: no certificate check", std::nullopt, 200,
       "ok\nwarning: no certificate check\n"},
      {"warning after a failure, one line too", "warn\ning", "timeout", 503,
       "not ready: timeout\nwarn ing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ready->setWarning(c.warning);
    size_t p = f.probe();
    ASSERT_EQ(f.checks.size(), 1u);
    f.checks[0](c.failure);
    ASSERT_TRUE(f.answers[p]);
    EXPECT_EQ(f.answers[p]->status, c.status);
    EXPECT_EQ(f.answers[p]->body, c.body);
  }
}

// A check that finishes before it returns (on the probing thread) answers
// the probe that started it.
TEST(Readiness, CheckFinishingAtOnce) {
  auto ready = Readiness::create([](Readiness::Done d) { d("refused"); });
  std::optional<AdminAnswer> got;
  ready->probe([&](AdminAnswer a) { got = std::move(a); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503u);
  EXPECT_EQ(got->body, "not ready: refused\n");
}

}  // namespace
