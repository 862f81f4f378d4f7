// The network-bound handlers hold no thread while they wait: they start the
// exchange and return, and the answer comes later from the HTTP client's own
// thread. A client that holds every exchange until the test completes it,
// from a thread of its own, stands in for the real client's event loop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ov/orvalis_provider.hpp"

using namespace kestrova;

namespace {

class HeldClient : public ov::HttpClient {
 public:
  struct Exchange {
    std::stop_token stop;
    ov::HttpRequest req;
    Done done;
  };

  void start(std::stop_token stop, ov::HttpRequest req, Done done) override {
    std::lock_guard lock(mu_);
    held_.push_back({std::move(stop), std::move(req), std::move(done)});
    arrived_.notify_all();
  }

  // The oldest exchange not yet taken; none when nothing starts in time.
  std::optional<Exchange> take() {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_.empty(); }))
      return std::nullopt;
    Exchange x = std::move(held_.front());
    held_.pop_front();
    return x;
  }

  size_t waiting() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  // Completes an exchange from a thread of its own, as the loop would, and
  // gives that thread's id.
  static std::thread::id complete(Exchange& x, base::Expected<ov::HttpResponse> answer) {
    std::thread::id loop;
    std::thread([&] {
      loop = std::this_thread::get_id();
      x.done(std::move(answer));
    }).join();
    return loop;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Exchange> held_;
};

ov::HttpResponse answer(int status, std::string body) {
  ov::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// What one call answered, and on which thread; the call must answer once.
template <class Outcome>
class Answer {
 public:
  std::function<void(Outcome)> reply() {
    return [this](Outcome o) {
      std::lock_guard lock(mu_);
      ++calls_;
      if (calls_ > 1) return;
      outcome_ = std::move(o);
      thread_ = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  bool given() {
    std::lock_guard lock(mu_);
    return calls_ > 0;
  }
  // Waits for the answer.
  const Outcome& get() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ > 0; })) << "no answer";
    if (!outcome_) outcome_.emplace(Outcome(base::unexpected(model::backendFailed("no answer"))));
    return *outcome_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::optional<Outcome> outcome_;
  std::thread::id thread_;
};

using ToolAnswer = Answer<model::ToolOutcome>;
using ResourceAnswer = Answer<model::ResourceOutcome>;

std::string textOf(const model::ToolOutcome& r) {
  if (!r) return "failure: " + r.error().message;
  return r->content.size() == 1 ? r->content[0].text : "";
}

class AsyncHandlers : public ::testing::Test {
 protected:
  // Each handler is given a request that ends with the call: what it needs
  // later it must have kept.
  void report(std::string args, ToolAnswer& a, std::stop_token stop = {}) {
    ov.runReport(stop, model::CallToolRequest{"", "ov_run_historical_report", std::move(args)}, a.reply());
  }
  void realtime(std::string args, ToolAnswer& a) {
    ov.runRealtime({}, model::CallToolRequest{"", "ov_realtime", std::move(args)}, a.reply());
  }
  void queues(ToolAnswer& a) {
    ov.listQueues({}, model::CallToolRequest{"", "ov_list_available_queues", ""}, a.reply());
  }
  void queuesResource(ResourceAnswer& a) {
    ov.readQueues({}, model::ReadResourceRequest{"", std::string("ov://queues")}, a.reply());
  }

  std::shared_ptr<HeldClient> client = std::make_shared<HeldClient>();
  ov::OrvalisProvider ov{ov::Orvalis("http://orvalis.test:8080/base", "robot:secret", client)};
};

const std::string reportArgs =
    R"({"queues":["1"],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["X"]})";
const std::string statsBody =
    R"j({"result":{"Status":"OK","Description":"","Time elapsed (ms)":5,"OV Version":"9"},"X":[{"b":"2","a":"1"}]})j";
const std::string statsText =
    R"j({"Result":{"Status":"OK","Description":"","Time elapsed (ms)":5,"OV Version":"9"},"Blocks":{"X":[{"a":"1","b":"2"}]}})j";
const std::string queueBody = R"([{"nome_coda":"Sales","composizione_coda":"100|101"}])";
const std::string queueText = R"([{"name":"Sales","queues":["100","101"]}])";

TEST_F(AsyncHandlers, ReturnAtOnceAndAnswerWhenTheExchangeEnds) {
  ToolAnswer rep, rt, q;
  ResourceAnswer res;
  report(reportArgs, rep);
  realtime(R"({"queues":["1"],"blocks":["X"]})", rt);
  queues(q);
  queuesResource(res);
  // Every call has returned with its exchange still open and nothing answered.
  EXPECT_EQ(client->waiting(), 4u);
  EXPECT_FALSE(rep.given() || rt.given() || q.given() || res.given());

  struct Step {
    std::string targetStart;
    std::string body;
  } steps[] = {{"http://orvalis.test:8080/base/OvStats/jsonStatsApi.do?block=X&from=", statsBody},
               {"http://orvalis.test:8080/base/OvRealtime/jsonStatsApi.do?block=X&", statsBody},
               {"http://orvalis.test:8080/base/queue/jsonEditorApi.do", queueBody},
               {"http://orvalis.test:8080/base/queue/jsonEditorApi.do", queueBody}};
  std::thread::id loops[4];
  for (int i = 0; i < 4; ++i) {
    auto x = client->take();
    ASSERT_TRUE(x);
    EXPECT_EQ(x->req.url.rfind(steps[i].targetStart, 0), 0u) << x->req.url;
    loops[i] = HeldClient::complete(*x, answer(200, steps[i].body));
  }

  EXPECT_EQ(textOf(rep.get()), statsText);
  EXPECT_FALSE(rep.get()->isError);
  EXPECT_EQ(textOf(rt.get()), statsText);
  EXPECT_EQ(textOf(q.get()), queueText);
  ASSERT_TRUE(res.get());
  ASSERT_EQ(res.get()->contents.size(), 1u);
  EXPECT_EQ(res.get()->contents[0].uri, "ov://queues");
  EXPECT_EQ(res.get()->contents[0].text, queueText);

  // The answers were decoded and written off the loop's thread, and each
  // call answered once.
  EXPECT_NE(rep.thread(), loops[0]);
  EXPECT_NE(rt.thread(), loops[1]);
  EXPECT_NE(q.thread(), loops[2]);
  EXPECT_NE(res.thread(), loops[3]);
  for (int n : {rep.calls(), rt.calls(), q.calls(), res.calls()}) EXPECT_EQ(n, 1);
}

// However the exchange ends, the answer is the one the client always gave:
// the same envelope or text, flagged as an error.
TEST_F(AsyncHandlers, FailuresAnswerAsBefore) {
  struct Case {
    base::Expected<ov::HttpResponse> got;
    std::string report;  // the description in the report's envelope
    std::string queues;  // the queue tool's text
  } cases[] = {
      {answer(500, "down"), "unexpected HTTP status 500", "OvEditorList: unexpected HTTP status 500"},
      {answer(200, "[1"), "decoding response: unexpected end of JSON input",
       "OvEditorList: decoding response: unexpected end of JSON input"},
      {base::unexpected(base::Error("Connection refused")),
       R"(Get \"http://orvalis.test:8080/base/OvStats/jsonStatsApi.do?block=X\u0026from=2024-01-01.00%3A00%3A00)"
       R"(\u0026jsonFormat=simple\u0026queues=1\u0026to=2024-01-02.00%3A00%3A00\": Connection refused)",
       R"(OvEditorList: Get "http://orvalis.test:8080/base/queue/jsonEditorApi.do": Connection refused)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.report);
    ToolAnswer rep, q;
    report(reportArgs, rep);
    auto x = client->take();
    ASSERT_TRUE(x);
    HeldClient::complete(*x, c.got);
    const std::string& text = textOf(rep.get());
    EXPECT_TRUE(rep.get()->isError);
    EXPECT_NE(text.find(R"("Description":")" + c.report + R"j(","Time elapsed (ms)":)j"), std::string::npos)
        << text;

    queues(q);
    x = client->take();
    ASSERT_TRUE(x);
    HeldClient::complete(*x, c.got);
    EXPECT_EQ(textOf(q.get()), c.queues);
    EXPECT_TRUE(q.get()->isError);
  }
}

TEST_F(AsyncHandlers, CancellationReachesTheExchange) {
  std::stop_source stop;
  ToolAnswer rep;
  report(reportArgs, rep, stop.get_token());
  auto x = client->take();
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->stop.stop_requested());
  stop.request_stop();
  EXPECT_TRUE(x->stop.stop_requested()) << "the exchange does not see the call's stop token";
  HeldClient::complete(*x, base::unexpected(base::Error("context canceled")));
  EXPECT_TRUE(rep.get()->isError);
  EXPECT_NE(textOf(rep.get()).find(R"j(: context canceled","Time elapsed (ms)":)j"), std::string::npos)
      << textOf(rep.get());
}

// Arguments that decide the call without the server are answered before the
// handler returns, and nothing is sent.
TEST_F(AsyncHandlers, BadArgumentsAnswerAtOnce) {
  ToolAnswer rep, rt;
  report(R"({"from":"yesterday"})", rep);
  realtime("[", rt);
  EXPECT_TRUE(rep.given());
  EXPECT_TRUE(rt.given());
  EXPECT_EQ(textOf(rep.get()), R"(invalid 'from' date "yesterday": use format YYYY-MM-DD.HH:MM:SS)");
  EXPECT_EQ(textOf(rt.get()), "invalid parameters: unexpected end of JSON input");
  EXPECT_EQ(client->waiting(), 0u);
}

// Many calls waiting at once cost no thread each: they are all started from
// this one thread, and answered in any order.
TEST_F(AsyncHandlers, ManyWaitingCallsAnswerInAnyOrder) {
  const int n = 200;
  std::vector<std::unique_ptr<ToolAnswer>> answers;
  for (int i = 0; i < n; ++i) {
    answers.push_back(std::make_unique<ToolAnswer>());
    report(R"({"queues":[")" + std::to_string(i) +
               R"("],"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00","blocks":["B)" +
               std::to_string(i) + R"("]})",
           *answers.back());
  }
  std::vector<HeldClient::Exchange> held;
  for (int i = 0; i < n; ++i) {
    auto x = client->take();
    ASSERT_TRUE(x);
    held.push_back(std::move(*x));
  }
  for (int i = n - 1; i >= 0; --i) {
    const std::string& url = held[i].req.url;
    std::string block = url.substr(url.find("block=") + 6);
    block = block.substr(0, block.find('&'));
    HeldClient::complete(held[i], answer(200, R"({")" + block + R"(":[{"q":"1"}]})"));
  }
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(textOf(answers[i]->get()).find(R"("Blocks":{"B)" + std::to_string(i) + R"(":[{"q":"1"}]})"),
              std::string::npos);
  }
}

}  // namespace
