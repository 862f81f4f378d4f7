// An exception while an answer is decoded or its result written (most
// likely std::bad_alloc on a huge answer) must come back as a failed call and
// never reach the thread that ran the work: the HTTP client's loop or a
// decoding worker, where it would end the process. The exception here is the
// real one: this test program's operator new fails on request for blocks
// above a size.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "ov/continuation.hpp"
#include "ov/orvalis_provider.hpp"

namespace {
std::atomic<size_t> failAbove{SIZE_MAX};
}  // namespace

// Every form the library and the sanitizers may pair, so that what one
// allocates the other frees. They are matched (new is malloc here), which the
// compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (n > failAbove.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace kestrova;

namespace {

// Holds the one exchange a call starts, for the test to complete.
class HeldClient : public ov::HttpClient {
 public:
  void start(std::stop_token, ov::HttpRequest, Done done) override { held.set_value(std::move(done)); }
  std::promise<Done> held;
};

// Large blocks fail while the guard lives.
struct LargeAllocationsFail {
  explicit LargeAllocationsFail(size_t limit) { failAbove = limit; }
  ~LargeAllocationsFail() { failAbove = SIZE_MAX; }
};

ov::HttpResponse ok(std::string body) {
  ov::HttpResponse r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

// About 3 MB of rows: decoding or writing them needs blocks of a megabyte.
std::string manyRows(std::string_view head, std::string_view tail) {
  std::string out(head);
  for (int i = 0; i < 50000; ++i)
    out +=
        base::cat(i ? "," : "", R"({"nome_coda":"queue number )", i, R"(","composizione_coda":")", i, "\"}");
  out += tail;
  return out;
}

// Completes the call's exchange with `body` from a thread of its own, as the
// client's loop would.
void complete(HeldClient& client, std::string body) {
  auto done = client.held.get_future().get();
  base::Expected<ov::HttpResponse> answer = ok(std::move(body));
  std::thread([&] { done(std::move(answer)); }).join();
}

TEST(InternalErrors, ABadAllocInDecodingOrWritingFailsTheCall) {
  std::promise<model::ToolOutcome> reported;
  std::promise<model::ResourceOutcome> read;
  {
    auto client = std::make_shared<HeldClient>();
    ov::OrvalisProvider o(ov::Orvalis("http://orvalis.test", "", client));
    o.runReport(
        {}, {"", "ov_run_historical_report", R"({"from":"2024-01-01.00:00:00","to":"2024-01-02.00:00:00"})"},
        [&](model::ToolOutcome r) { reported.set_value(std::move(r)); });
    auto answer = reported.get_future();
    std::string body = manyRows(R"({"X":[)", "]}");
    LargeAllocationsFail starved(1 << 20);
    complete(*client, std::move(body));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    model::ToolOutcome r = answer.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isError);
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, "internal error: std::bad_alloc");
  }
  {
    auto client = std::make_shared<HeldClient>();
    ov::OrvalisProvider o(ov::Orvalis("http://orvalis.test", "", client));
    o.readQueues({}, {"", "ov://queues"}, [&](model::ResourceOutcome r) { read.set_value(std::move(r)); });
    auto answer = read.get_future();
    std::string body = manyRows("[", "]");
    LargeAllocationsFail starved(1 << 20);
    complete(*client, std::move(body));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    model::ResourceOutcome r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, model::codes::backendFailed);
    EXPECT_EQ(r.error().message, "internal error: std::bad_alloc");
  }
  // Memory back, the same answer goes through.
  auto client = std::make_shared<HeldClient>();
  ov::OrvalisProvider o(ov::Orvalis("http://orvalis.test", "", client));
  std::promise<model::ToolOutcome> listed;
  o.listQueues({}, {"", "ov_list_available_queues", ""},
               [&](model::ToolOutcome r) { listed.set_value(std::move(r)); });
  auto answer = listed.get_future();
  complete(*client, manyRows("[", "]"));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  model::ToolOutcome r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->isError);
}

// The edge itself: whatever `work` throws becomes the one failure handed on;
// what the receiver throws stops there, and nothing is handed on twice.
TEST(InternalErrors, TheEdgeHandsOnOnceAndLetsNothingThrough) {
  auto asText = [](std::string t) { return t; };
  struct Case {
    std::function<void(const ov::Once<std::string>&)> work;
    std::vector<std::string> handed;
  } cases[] = {
      {[](auto& done) { done("fine"); }, {"fine"}},
      {[](auto&) { throw std::runtime_error("boom"); }, {"internal error: boom"}},
      {[](auto&) { throw 42; }, {"internal error: unknown exception"}},
      {[](auto& done) {
         done("fine");
         done("again");
         throw std::runtime_error("late");
       },
       {"fine"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> handed;
    ov::Once<std::string> done([&](std::string s) { handed.push_back(std::move(s)); });
    ov::atStepEdge(
        done, [&] { c.work(done); }, asText);
    EXPECT_EQ(handed, c.handed);
  }

  // A receiver that throws is not called again with the failure.
  int calls = 0;
  ov::Once<std::string> throwing([&](std::string) {
    ++calls;
    throw std::runtime_error("receiver");
  });
  ov::atStepEdge(
      throwing, [&] { throwing("x"); }, asText);
  EXPECT_EQ(calls, 1);
}

}  // namespace
