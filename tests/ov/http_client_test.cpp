// The libcurl client with small bounds against a fake server that misbehaves
// on purpose: each stuck exchange ends with its own text within its bound
// plus a second, stops end exchanges at once wherever they are, the cap on
// exchanges holds, and connections are reused.

#include "ov/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_orvalis.hpp"
#include "support/silent_peer.hpp"

using namespace kestrova;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::FakeResponse;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

ov::HttpClientOptions bounds(double connect, double stall, double total, uint64_t maxBody = 1 << 20,
                             size_t maxConnections = 8) {
  ov::HttpClientOptions o;
  o.maxConnections = maxConnections;
  o.connectTimeout = std::chrono::duration<double>(connect);
  o.stallTimeout = std::chrono::duration<double>(stall);
  o.totalTimeout = std::chrono::duration<double>(total);
  o.maxBody = maxBody;
  return o;
}

// One exchange started with start(), its answer awaited when needed.
struct Pending {
  std::stop_source stop;
  std::promise<base::Expected<ov::HttpResponse>> answer;
  std::future<base::Expected<ov::HttpResponse>> future = answer.get_future();

  void start(ov::HttpClient& c, const std::string& url) {
    c.start(stop.get_token(), ov::HttpRequest{url, {}},
            [this](base::Expected<ov::HttpResponse> r) { answer.set_value(std::move(r)); });
  }
  bool answered() { return future.wait_for(0s) == std::future_status::ready; }
};

// The text an exchange ended with: its error, or the read error of its answer.
std::string outcome(const base::Expected<ov::HttpResponse>& r) {
  if (!r) return "error: " + r.error().message;
  if (r->readError) return "read error: " + r->readError->message;
  return "ok";
}

FakeResponse body(std::string b) {
  FakeResponse r;
  r.body = std::move(b);
  return r;
}

TEST(HttpClient, TimeBoundsEndStuckExchanges) {
  FakeOrvalis fake;
  FakeResponse hang;
  hang.neverAnswer = true;
  FakeResponse lying = body("{}");
  lying.announcedLength = 1000;  // under the size limit: only the stall bound can end it
  FakeResponse slowDrip = body("abcdef");
  slowDrip.dripMs = 700;
  FakeResponse fastDrip = body(std::string(60, 'a'));
  fastDrip.dripMs = 50;
  struct Case {
    const char* name;
    FakeResponse answer;
    ov::HttpClientOptions options;
    double bound;  // seconds
    std::string expected;
    std::optional<std::string> bodyRead;  // unset: some bytes, however many came in time
  } cases[] = {
      {"hang", hang, bounds(10, 0.3, 0), 0.3, "error: stall: nothing received for 0.3 s", ""},
      {"hang, whole bound", hang, bounds(10, 0, 0.4), 0.4,
       "error: timeout: exchange not complete after 0.4 s", ""},
      {"lying length", lying, bounds(10, 0.3, 0), 0.3, "read error: stall: nothing received for 0.3 s", "{}"},
      {"slow drip", slowDrip, bounds(10, 0.25, 0), 0.25, "read error: stall: nothing received for 0.25 s",
       ""},
      // Each byte comes well within the stall bound; only the whole bound ends it.
      {"fast drip", fastDrip, bounds(10, 0.5, 0.6), 0.6,
       "read error: timeout: exchange not complete after 0.6 s", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("/x", c.answer);
    auto client = ov::HttpClient::create(c.options);
    auto t0 = Clock::now();
    auto r = client->get({}, ov::HttpRequest{fake.baseUrl() + "/x", {}});
    auto took = Clock::now() - t0;
    EXPECT_EQ(outcome(r), c.expected);
    EXPECT_GE(took, std::chrono::duration<double>(c.bound));
    EXPECT_LT(took, std::chrono::duration<double>(c.bound + 1));
    if (r) {
      EXPECT_EQ(r->status, 200);
      if (c.bodyRead) {
        EXPECT_EQ(r->body, *c.bodyRead);
      } else {
        EXPECT_FALSE(r->body.empty()) << "the bytes dripped before the bound";
      }
    }
  }
}

TEST(HttpClient, ConnectBoundCoversTheTlsHandshake) {
  // The peer takes the connection and never answers the TLS hello.
  kestrova::testing::SilentPeer peer;
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  struct Case {
    ov::HttpClientOptions options;
    double bound;
    std::string expected;
  } cases[] = {
      {bounds(0.3, 0, 0), 0.3, "error: timeout: no connection after 0.3 s"},
      // With no connect bound, nothing received is a stall like any other.
      {bounds(0, 0.3, 0), 0.3, "error: stall: nothing received for 0.3 s"},
  };
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto client = ov::HttpClient::create(c.options);
    auto t0 = Clock::now();
    auto r = client->get({}, ov::HttpRequest{url, {}});
    auto took = Clock::now() - t0;
    EXPECT_EQ(outcome(r), c.expected);
    EXPECT_GE(took, std::chrono::duration<double>(c.bound));
    EXPECT_LT(took, std::chrono::duration<double>(c.bound + 1));
    EXPECT_TRUE(peer.waitForConnections(++n, 1s)) << "the TCP connection was made";
  }
}

TEST(HttpClient, AnswerSizeLimit) {
  FakeOrvalis fake;
  const uint64_t cap = 1 << 20;
  const std::string limitText =
      "read error: answer larger than the limit of 1048576 bytes (KESTROVA_ORVALIS_MAX_BODY)";
  auto client = ov::HttpClient::create(bounds(10, 10, 0, cap));
  const std::string url = fake.baseUrl() + "/x";

  FakeResponse big;
  big.streamBytes = 64 << 20;
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string expected;
    size_t bodyRead;
  } cases[] = {
      {"announced", big, limitText, 0},
      {"unannounced",
       [&] {
         FakeResponse r = big;
         r.streamUnannounced = true;
         return r;
       }(),
       limitText, cap},
      {"lying far past the limit",
       [] {
         FakeResponse r = body("{}");
         r.announcedLength = 999999999999;
         return r;
       }(),
       limitText, 0},
      {"exactly the limit",
       [&] {
         FakeResponse r;
         r.streamBytes = cap;
         return r;
       }(),
       "ok", cap},
      {"exactly the limit, unannounced",
       [&] {
         FakeResponse r;
         r.streamBytes = cap;
         r.streamUnannounced = true;
         return r;
       }(),
       "ok", cap},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("/x", c.answer);
    auto t0 = Clock::now();
    auto r = client->get({}, ov::HttpRequest{url, {}});
    EXPECT_LT(Clock::now() - t0, 5s);
    ASSERT_EQ(outcome(r), c.expected);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.bodyRead);
    // Nothing larger than the limit was ever held, not even as spare room.
    EXPECT_LE(r->body.capacity(), cap);
  }
}

TEST(HttpClient, BrokenAnswersFailWithLibcurlsCause) {
  FakeOrvalis fake;
  auto client = ov::HttpClient::create(bounds(10, 10, 0));
  const std::string url = fake.baseUrl() + "/x";
  FakeResponse garbage;
  garbage.raw = "SSH-2.0-OpenSSH_9.2\r\nnot http at all\r\n";
  FakeResponse reset = body(std::string(4000, 'a'));
  reset.cutAfterBytes = 1000;
  reset.resetAtCut = true;
  FakeResponse loop;
  loop.redirectTo = url;
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string part;  // of the text the exchange ends with
  } cases[] = {
      {"garbage", garbage, "error: "},
      {"reset mid-body", reset, "reset"},
      {"redirect loop", loop, "error: Maximum (10) redirects followed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("/x", c.answer);
    auto t0 = Clock::now();
    std::string got = outcome(client->get({}, ov::HttpRequest{url, {}}));
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_NE(got, "ok");
    EXPECT_NE(got.find(c.part), std::string::npos) << got;
  }
}

TEST(HttpClient, CapQueuesExchangesInOrder) {
  FakeOrvalis fake;
  FakeResponse hang;
  hang.neverAnswer = true;
  fake.script("/hang", hang);
  auto client = ov::HttpClient::create(bounds(10, 0, 0, 1 << 20, 2));
  Pending p[4];
  for (auto& x : p) x.start(*client, fake.baseUrl() + "/hang");
  ASSERT_TRUE(fake.waitForRequests(2, 5s));
  EXPECT_FALSE(fake.waitForRequests(3, 300ms)) << "a third exchange passed the cap of 2";

  // A waiting exchange leaves the queue at once when stopped; the slots do
  // not move.
  auto t0 = Clock::now();
  p[3].stop.request_stop();
  ASSERT_EQ(p[3].future.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_EQ(outcome(p[3].future.get()), "error: context canceled");
  EXPECT_EQ(fake.requestCount(), 2u);

  // An exchange in flight ends at once; its slot goes to the next in line.
  t0 = Clock::now();
  p[0].stop.request_stop();
  ASSERT_EQ(p[0].future.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_EQ(outcome(p[0].future.get()), "error: context canceled");
  EXPECT_TRUE(fake.waitForRequests(3, 5s));
  EXPECT_FALSE(p[1].answered());
  EXPECT_FALSE(p[2].answered());
  p[1].stop.request_stop();
  p[2].stop.request_stop();
  EXPECT_EQ(outcome(p[1].future.get()), "error: context canceled");
  EXPECT_EQ(outcome(p[2].future.get()), "error: context canceled");
}

TEST(HttpClient, DroppingTheClientEndsWhatIsOpen) {
  FakeOrvalis fake;
  FakeResponse hang;
  hang.neverAnswer = true;
  fake.script("/hang", hang);
  auto client = ov::HttpClient::create(bounds(10, 0, 0, 1 << 20, 1));
  Pending inFlight, waiting;
  inFlight.start(*client, fake.baseUrl() + "/hang");
  waiting.start(*client, fake.baseUrl() + "/hang");
  ASSERT_TRUE(fake.waitForRequests(1, 5s));
  client.reset();
  ASSERT_EQ(inFlight.future.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(waiting.future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(outcome(inFlight.future.get()), "error: context canceled");
  EXPECT_EQ(outcome(waiting.future.get()), "error: context canceled");
}

TEST(HttpClient, ConnectionsAreKeptAlive) {
  FakeOrvalis fake;
  fake.script("/x", body("{}"));
  auto client = ov::HttpClient::create(bounds(10, 10, 0, 1 << 20, 2));
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(outcome(client->get({}, ov::HttpRequest{fake.baseUrl() + "/x", {}})), "ok");
  std::set<uint64_t> used;
  for (const auto& r : fake.requests()) used.insert(r.connection);
  EXPECT_EQ(used.size(), 1u);

  // Many callers at once: never more connections than slots.
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        EXPECT_EQ(outcome(client->get({}, ov::HttpRequest{fake.baseUrl() + "/x", {}})), "ok");
    });
  for (auto& th : callers) th.join();
  used.clear();
  for (const auto& r : fake.requests()) used.insert(r.connection);
  EXPECT_LE(used.size(), 2u);
  EXPECT_EQ(fake.requestCount(), 70u);
}

}  // namespace

namespace {

// What an exchange's ticks reported, and whether one came after its answer.
struct Ticks {
  std::mutex mu;
  std::vector<std::pair<std::chrono::nanoseconds, uint64_t>> seen;
  bool answered = false;
  bool late = false;
  std::weak_ptr<void> held;  // alive while the client holds the tick function

  ov::HttpRequest request(std::string url) {
    ov::HttpRequest r{std::move(url), {}};
    r.tickEvery = 200ms;
    auto token = std::make_shared<int>(0);
    held = token;
    r.tick = [this, token](std::chrono::nanoseconds waited, uint64_t received) {
      std::lock_guard lock(mu);
      if (answered) late = true;
      seen.emplace_back(waited, received);
    };
    return r;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Once the client let go of the tick function, no tick can come any more.
  bool released(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!held.expired()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

}  // namespace

TEST(HttpClient, TicksWhileAnExchangeWaitsAndNeverAfterItsAnswer) {
  FakeOrvalis fake;
  FakeResponse drip = body(std::string(24, 'x'));
  drip.dripMs = 50;  // about 1.2 s
  fake.script("/drip", drip);
  FakeResponse hang;
  hang.neverAnswer = true;
  fake.script("/hang", hang);
  auto client = ov::HttpClient::create(bounds(10, 0, 0));

  Ticks dripping, stopped;
  std::promise<void> dripDone, stopDone;
  std::stop_source stop;
  client->start({}, dripping.request(fake.baseUrl() + "/drip"), [&](base::Expected<ov::HttpResponse> r) {
    EXPECT_EQ(outcome(r), "ok");
    std::lock_guard lock(dripping.mu);
    dripping.answered = true;
    dripDone.set_value();
  });
  client->start(stop.get_token(), stopped.request(fake.baseUrl() + "/hang"),
                [&](base::Expected<ov::HttpResponse> r) {
                  EXPECT_EQ(outcome(r), "error: context canceled");
                  std::lock_guard lock(stopped.mu);
                  stopped.answered = true;
                  stopDone.set_value();
                });
  // An exchange without ticks beside them changes nothing.
  EXPECT_EQ(outcome(client->get({}, ov::HttpRequest{fake.baseUrl() + "/drip", {}})), "ok");
  stop.request_stop();
  ASSERT_EQ(dripDone.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stopDone.get_future().wait_for(10s), std::future_status::ready);
  const size_t afterStop = stopped.count();
  EXPECT_TRUE(dripping.released(10s)) << "the client still holds the tick of an exchange it answered";
  EXPECT_TRUE(stopped.released(10s)) << "the client still holds the tick of an exchange it answered";

  std::lock_guard lock(dripping.mu);
  EXPECT_FALSE(dripping.late);
  EXPECT_FALSE(stopped.late);
  EXPECT_EQ(stopped.count(), afterStop);
  EXPECT_GE(afterStop, 3u);  // it hung for as long as the plain exchange took
  ASSERT_GE(dripping.seen.size(), 3u);
  for (size_t i = 0; i < dripping.seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(dripping.seen[i].first, (i + 1) * 200ms);
    if (i > 0) {
      EXPECT_GT(dripping.seen[i].first, dripping.seen[i - 1].first);
      EXPECT_GE(dripping.seen[i].second, dripping.seen[i - 1].second);
    }
  }
  // The body came in a byte at a time: part of it was counted before it was whole.
  EXPECT_GT(dripping.seen.back().second, 0u);
  EXPECT_LT(dripping.seen.front().second, 24u);
}

namespace {

// Counts the exchanges the client says are waiting in its queue.
struct WaitingCount : ov::ExchangeObserver {
  std::atomic<int> now{0};
  void waiting(int delta) override { now += delta; }
  void finished(const ov::ExchangeRecord&) override {}
};

}  // namespace

// While an answer is held, the answers held reach the bound and a new
// exchange waits in the queue, counted as waiting, until the answer is
// dropped; one stopped while it waits leaves at once. An answer larger than
// the whole bound is served when nothing else is held; with the bound off
// nothing waits.
TEST(HttpClient, AnswerMemoryBoundHoldsNewExchangesBack) {
  FakeOrvalis fake;
  fake.script("/big", body(std::string(5000, 'x')));
  FakeResponse unannounced;
  unannounced.streamBytes = 5000;
  unannounced.streamUnannounced = true;
  fake.script("/stream", unannounced);
  fake.script("/small", body("{}"));

  for (const char* first : {"/big", "/stream"}) {
    SCOPED_TRACE(first);
    auto counter = std::make_shared<WaitingCount>();
    auto opts = bounds(10, 10, 0, 1 << 20, 8);
    opts.maxAnswerMemory = 4096;
    opts.observer = counter;
    auto client = ov::HttpClient::create(opts);
    const size_t before = fake.requestCount();

    auto held = client->get({}, ov::HttpRequest{fake.baseUrl() + first, {}});
    ASSERT_EQ(outcome(held), "ok");
    EXPECT_EQ(held->body.size(), 5000u);
    ASSERT_NE(held->answerMemory, nullptr);

    Pending next, cancelled;
    next.start(*client, fake.baseUrl() + "/small");
    cancelled.start(*client, fake.baseUrl() + "/small");
    EXPECT_FALSE(fake.waitForRequests(before + 2, 300ms)) << "an exchange started past the bound";
    EXPECT_EQ(counter->now.load(), 2);
    EXPECT_FALSE(next.answered());

    cancelled.stop.request_stop();
    ASSERT_EQ(cancelled.future.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(outcome(cancelled.future.get()), "error: context canceled");
    EXPECT_EQ(counter->now.load(), 1);

    // The body moved elsewhere does not keep the answer counted: its share does.
    std::string kept = std::move(held->body);
    held->answerMemory.reset();
    ASSERT_EQ(next.future.wait_for(5s), std::future_status::ready);
    auto r = next.future.get();
    EXPECT_EQ(outcome(r), "ok");
    EXPECT_EQ(r->body, "{}");
    EXPECT_EQ(counter->now.load(), 0);
    EXPECT_EQ(fake.requestCount(), before + 2);
  }

  // Off: holding answers holds nothing back.
  auto opts = bounds(10, 10, 0, 1 << 20, 8);
  opts.maxAnswerMemory = 0;
  auto client = ov::HttpClient::create(opts);
  std::vector<base::Expected<ov::HttpResponse>> all;
  for (int i = 0; i < 3; ++i) {
    all.push_back(client->get({}, ov::HttpRequest{fake.baseUrl() + "/big", {}}));
    EXPECT_EQ(outcome(all.back()), "ok");
  }
}
