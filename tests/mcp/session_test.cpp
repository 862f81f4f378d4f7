/*
 * Exercises MCP sessions from two sides. The first tests write JSON-RPC lines through a
 * PipeSession and compare the answer lines, the final error or the log records; the later ones
 * decode a frame themselves and hand it to ServerSession::accept with a sink of their own. Working
 * with a sink lets a test see which thread answered, hold a batch back, or compare what observers
 * were told with what was sent. Tool calls follow a handshake of initialize, its answer and the
 * initialized notification, while several tests send pings without one. State shared with handler
 * threads sits behind a mutex or an atomic, or is read after the answer that follows its writing.
 */
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "mcp/harness.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"
#include "mcp/test_features.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Keeps log messages in arrival order so that a test can compare the whole sequence. The mutex is
// there because records may come from a thread other than the test's.
class RecordingLog : public mcp::LogHandler {
 public:
  void handle(const mcp::LogRecord& r) override {
    std::lock_guard lock(mu);
    std::string line = r.message;
    // Of a record's attributes only session_id is kept, so a test depends on the message text and
    // that one value. A record with an empty id becomes "... session_id=" with nothing after it.
    for (const auto& a : r.attrs)
      if (a.key == "session_id") line += " session_id=" + a.value;
    lines.push_back(line);
  }
  // Returns a copy made under the lock, so the caller can walk it while further records arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A small server with one tool of each behaviour the tests need.
struct TestServer {
  // Member order matters: the server is built from log, and its feature callback writes to
  // waitStopped. Declared last, the server is destroyed first, while both still exist.
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::atomic<bool> waitStopped{false};
  mcp::Server server{mcp::Implementation{"test-server", "1.0"}, mcp::ServerOptions{"Be exact.", log, 2}};

  TestServer() {
    // The callback captures this, so a TestServer has to stay at one address for as long as its
    // server lives.
    testing::addTestFeatures(server, [this](bool stopped) { waitStopped = stopped; });
  }
};

// Uses id 1, which the tests look for in the answer; the initialized notification below has no id
// and so gets no answer to read.
const char* initLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const char* initializedLine = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

TEST(Session, CancellationStopsTheHandlerAndOtherCallsGoOn) {
  TestServer ts;
  testing::PipeSession s(ts.server);
  s.send(initLine);
  // Reading the answer before going on makes sure initialize has been handled by the time the
  // notification arrives.
  ASSERT_NE(s.recv().find("\"id\":1"), std::string::npos);
  s.send(initializedLine);
  s.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"wait"}})");
  // The blocked call holds up neither pings nor other calls.
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The next line out being the ping's answer shows that "slow", sent earlier, is still blocked
  // and did not delay it.
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  s.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"args={}"}]}})");
  // Cancelling an unknown id is harmless.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  s.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"user"}})");
  // Nothing comes between the echo's answer and this one, which also shows that the cancellation
  // of id 99 produced no line. The cancelled call itself is still answered, with an ordinary
  // result marked isError rather than a JSON-RPC error.
  EXPECT_EQ(
      s.recv(),
      R"({"jsonrpc":"2.0","id":"slow","result":{"content":[{"type":"text","text":"stopped"}],"isError":true}})");
  // Checked after the answer has been read, since the handler sets the flag on its own way out.
  EXPECT_TRUE(ts.waitStopped);
  EXPECT_TRUE(s.finish());
}

TEST(Session, EndOfInputStillAnswersRunningCalls) {
  TestServer ts;
  testing::PipeSession s(ts.server);
  s.send(initLine);
  s.recv();
  s.send(initializedLine);
  s.send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":[1, 2]}})");
  // Input is closed before the answer is read, so the call may still be running when the reader
  // meets the end.
  s.closeInput();
  // The echoed text keeps the blank in "[1, 2]": the arguments reach the tool as they were
  // written, not reformatted. An array is passed through as well as an object.
  EXPECT_EQ(s.recv(),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"args=[1, 2]"}]}})");
  EXPECT_TRUE(s.finish());
}

TEST(Session, ManyPipelinedPingsBeforeInitializeAreAllAnswered) {
  TestServer ts;
  testing::PipeSession s(ts.server);
  std::string batch = "[";
  for (int i = 0; i < 10000; ++i)
    batch += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
             R"(,"method":"ping"})";
  batch += "]";
  s.send(batch);
  std::string answer = s.recv();
  // Each answer holds two opening braces, the message's own and that of its empty result, so 10000
  // pings give 20000. The whole batch comes back as one line, hence the single recv.
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '{'), 20000);
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
            R"(,"method":"ping"})"
            "\n";
  // Written from another thread: the answers flow back while the pings go in.
  std::thread writer([&] { s.sendRaw(many); });
  // Comparing with i checks the order too: pipelined pings must be answered in the order they were
  // written.
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})");
  writer.join();
  EXPECT_TRUE(s.finish());
}

TEST(Session, BadInputEndsTheSessionWithItsError) {
  // Each case is raw input with its own line breaks and the exact error the session must end with.
  // An empty error means the input is answered and the session goes on to a normal finish.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} "
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n",
       "invalid trailing data at the end of stream"},
      // What follows a whole message on its line, even a blank or a brace.
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} \n", "invalid trailing data at the end of stream"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}}\n", "invalid trailing data at the end of stream"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"meth", "unexpected end of JSON input"},
      {"[]\n", "empty batch"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":1,"method":"ping"}])"
       "\n",
       "duplicate message ID \"1\""},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})"
       "\n",
       "invalid message: invalid ID type object"},
      {"42\n", "invalid message: expected an object, got number"},
      {R"({"id":1,"method":"ping"})"
       "\n",
       "invalid message version tag (missing); expected \"2.0\""},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}\n", ""},  // invalid UTF-8 is answered, not fatal
      {std::string("\"") + std::string(10 << 20, 'x') + "\n", "invalid character '\\n' in string literal"},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 60 characters, as one input is a string of more than ten million bytes.
    SCOPED_TRACE(c.input.substr(0, 60));
    // A new server and session for every case, because most of these inputs end the session they
    // are sent to.
    TestServer ts;
    testing::PipeSession s(ts.server);
    s.sendRaw(c.input);
    if (c.error.empty()) {
      // -32601 is JSON-RPC's "method not found": the message was well enough formed to be
      // dispatched, and its odd method name matched nothing.
      EXPECT_NE(s.recv().find("\"code\":-32601"), std::string::npos);
      EXPECT_TRUE(s.finish());
      continue;
    }
    s.closeInput();  // a truncated message only fails once the input ends
    // Bounds the wait, so a session that fails to end is reported here before finish is called.
    ASSERT_TRUE(s.endsWithin(10s));
    auto r = s.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A message that stops short at the end of what has arrived waits for the
// rest, wherever it stops; one with a byte no more input can mend ends the
// session at once, without waiting for the input to close.
TEST(Session, StdioWaitsOnlyForMessagesThatCanStillComplete) {
  TestServer ts;
  testing::PipeSession s(ts.server);
  // Each piece ends where the reader tries a parse (a bracket or a line
  // break) and leaves the message open: after an element, after a number,
  // inside strings.
  const char* pieces[] = {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[1,{})",
                          "]",
                          R"(,"y":"a[b])",
                          "\",\"z\":12\n",
                          R"(,"w":"})",
                          "\"}}\n"};
  // Together the pieces make one ping. After the first, the array and two objects are open; "]"
  // closes the array; "a[b]" and the later "}" lie inside strings, so those brackets close
  // nothing; the last piece ends the string and both objects. A reader that merely counted
  // brackets would go wrong on the third and fifth.
  for (const char* p : pieces) {
    s.sendRaw(p);
    ASSERT_TRUE(s.taken()) << "the reader stopped reading";  // each prefix is tried on its own
  }
  // One answer for six writes: no prefix was taken for a message of its own.
  EXPECT_EQ(s.recv(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The x follows a finished value, where only a comma, a closing brace or white space may stand,
  // so no further input could make this valid. The input is deliberately left open.
  s.sendRaw(R"({"jsonrpc":"2.0","id":2,"method":"ping"x})"
            "\n");
  ASSERT_TRUE(s.endsWithin(5s)) << "a malformed message waited for more input";
  auto r = s.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid character 'x' after object key:value pair");
}

// Where a message ends is found however its lines fall: one whose first
// line already ends in a brace goes on to its last, blanks and a carriage
// return around a line are no part of it.
TEST(Session, StdioFindsMessagesWhereverTheirLinesEnd) {
  TestServer ts;
  testing::PipeSession s(ts.server);
  // Four messages in one write: the first line of message 1 ends in the brace of its params,
  // message 2 is indented and ends in a carriage return, message 3 breaks after a comma, and
  // message 4 follows an empty line.
  s.sendRaw(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{}\n}\n"
      "  {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\n \"id\":3,\"method\":\"ping\"}\n"
      "\n{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\",\"params\":{\"_meta\":{}}}\n");
  for (int id = 1; id <= 4; ++id)
    EXPECT_EQ(s.recv(), base::cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"result":{}})"));
  EXPECT_TRUE(s.finish());
}

TEST(Session, FrameworkRecordsTraceTheSession) {
  TestServer ts;
  {
    // The inner scope destroys the session before the log is read, so the records of its end are
    // already in.
    testing::PipeSession s(ts.server);
    s.send(initializedLine);  // before initialize
    s.send(initLine);
    // Waits until initialize is answered, so that the next notification counts as the first valid
    // one and the one after it as the duplicate.
    s.recv();
    s.send(initializedLine);
    s.send(initializedLine);  // duplicate
    s.send(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"debug"}})");
    s.recv();
    EXPECT_TRUE(s.finish());
  }
  // The list is compared as a whole, so an added, missing or reordered record fails the test. Both
  // misplaced notifications are logged and leave the session usable, and the ids are empty because
  // this session has none.
  std::vector<std::string> want = {"server connecting",
                                   "server session connected session_id=",
                                   "initialized before initialize",
                                   "session initialized",
                                   "duplicate initialized notification",
                                   "client log level set",
                                   "server session disconnected session_id=",
                                   "server session ended"};
  EXPECT_EQ(ts.log->snapshot(), want);
}

TEST(Server, RegistrationChecks) {
  TestServer ts;
  // Exists to satisfy addTool's signature; no call is made in this test, so its result is not
  // looked at.
  auto handler = [](std::stop_token, const mcp::CallToolRequest&) {
    return base::Expected<mcp::CallToolResult, mcp::RpcError>(mcp::CallToolResult{});
  };
  auto r = ts.server.addTool(mcp::Tool{"x", "", "", "", ""}, handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "AddTool \"x\": missing input schema");
  // The fourth field of Tool is the input schema: left empty above, and here present but of the
  // wrong type. Both are refused with an error naming the tool.
  r = ts.server.addTool(mcp::Tool{"x", "", "", R"({"type":"array"})", ""}, handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "AddTool \"x\": input schema must have type \"object\"");
  // A poor name is no reason to refuse: the tool is registered and the complaint goes to the log.
  EXPECT_TRUE(ts.server.addTool(mcp::Tool{"bad name!", "", "", R"({"type":"object"})", ""}, handler));
  auto lines = ts.log->snapshot();
  ASSERT_FALSE(lines.empty());
  // The name has two doubtful characters, a blank and "!", yet the message names just the blank,
  // the first of them.
  EXPECT_EQ(lines.back(), "AddTool: invalid tool name \"bad name!\": contains invalid character \" \"");
  auto t = ts.server.addResourceTemplate(mcp::ResourceTemplate{"test://{a", "", "", "", ""},
                                         mcp::ResourceHandler());
  ASSERT_FALSE(t);
  // Compares only the beginning, leaving the detail after the colon free to change.
  EXPECT_TRUE(t.error().message.starts_with("URI template \"test://{a\" is invalid: "));
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// Collects answers sent from any thread and lets the test wait for a given number of them.
class CollectingSink : public mcp::Sink {
 public:
  void send(std::string message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    cv_.notify_all();
  }
  // Waits at most five seconds for n messages and returns a copy of what has arrived, which may be
  // fewer on a timeout or more than n. Callers must check the size; with n of 0 it returns at
  // once.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a message sent before the wait began is not
    // missed.
    cv_.wait_for(lock, 5s, [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// A handler registered as never blocking runs on the thread that hands the
// session its input; any other runs on a worker of its own, so that one
// blocked there holds up nothing.
// A transport that holds too much stops a batch's further requests from
// being started until it has caught up; a batch whose client went away
// meanwhile ends without starting the rest.
TEST(Session, BatchWaitsForItsTransportToCatchUp) {
  // Full once `bound` answers are held; draining hands them to the client.
  class HoldingSink : public mcp::Sink {
   public:
    explicit HoldingSink(size_t bound) : bound_(bound) {}
    void send(std::string message) override {
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(message));
    }
    void complete() override {
      std::lock_guard lock(mu_);
      completed_ = true;
    }
    bool full() const override {
      std::lock_guard lock(mu_);
      // Counts what is held now, not what was ever sent: with a bound of 3, six answers of which
      // three are drained are full again.
      return answers_.size() - drained_ >= bound_;
    }
    bool holdBack(std::function<void()> resume) override {
      std::lock_guard lock(mu_);
      // Keeps the continuation instead of running it; the batch stands still until drain calls it.
      resume_ = std::move(resume);
      return true;
    }
    // The client read everything so far; false when nothing was held back.
    bool drain() {
      // The callback is taken out under the lock but run after it is released. Resuming sends more
      // answers and may hold back again, and both lock mu_, which is not recursive, so calling it
      // under the lock would deadlock.
      std::function<void()> resume;
      {
        std::lock_guard lock(mu_);
        drained_ = answers_.size();
        // Clearing resume_ first leaves room for a new callback set during the resume, and makes
        // drain return false once nothing is waiting.
        resume = std::exchange(resume_, nullptr);
      }
      if (!resume) return false;
      resume();
      return true;
    }
    size_t answers() const {
      std::lock_guard lock(mu_);
      return answers_.size();
    }
    bool completed() const {
      std::lock_guard lock(mu_);
      return completed_;
    }

   private:
    // Mutable because the const queries full, answers and completed must lock it too.
    mutable std::mutex mu_;
    const size_t bound_;
    std::vector<std::string> answers_;
    size_t drained_ = 0;
    bool completed_ = false;
    std::function<void()> resume_;
  };

  mcp::Server server{mcp::Implementation{"t", "1"}, mcp::ServerOptions{"", nullptr, 2}};
  auto session = std::make_shared<mcp::ServerSession>(server, "s", mcp::ServerSession::Options{false});
  std::string batch = "[";
  for (int i = 0; i < 10; ++i)
    batch += base::cat(i ? "," : "", R"({"jsonrpc":"2.0","id":)", i, R"(,"method":"ping"})");
  batch += "]";

  auto sink = std::make_shared<HoldingSink>(3);
  auto frame = mcp::decodeFrame(batch);
  ASSERT_TRUE(frame);
  session->accept(std::move(*frame), sink);
  // Ten pings against a bound of 3: accept stops at 3 answers, and the drains let it reach 6, then
  // 9. After the third drain the tenth goes out, leaves only one held, and the batch completes. No
  // waiting is needed, as the answers are made inside accept and drain.
  for (size_t want : {3u, 6u, 9u}) {
    EXPECT_EQ(sink->answers(), want);
    EXPECT_FALSE(sink->completed());
    ASSERT_TRUE(sink->drain());
  }
  EXPECT_EQ(sink->answers(), 10u);
  EXPECT_TRUE(sink->completed());
  // The finished batch left no callback behind.
  EXPECT_FALSE(sink->drain());

  // Same batch with a client that leaves: the stop is requested while 3 answers are held, so the
  // resume starts none of the remaining 7 but still completes the sink.
  auto gone = std::make_shared<HoldingSink>(3);
  std::stop_source clientGone;
  frame = mcp::decodeFrame(batch);
  ASSERT_TRUE(frame);
  session->accept(std::move(*frame), gone, clientGone.get_token());
  EXPECT_EQ(gone->answers(), 3u);
  clientGone.request_stop();
  ASSERT_TRUE(gone->drain());
  EXPECT_EQ(gone->answers(), 3u);
  EXPECT_TRUE(gone->completed());
}

TEST(Session, NeverBlockingHandlersRunOnTheReadingThread) {
  mcp::Server server{mcp::Implementation{"t", "1"}, mcp::ServerOptions{"", nullptr, 10}};
  // Plain variables suffice: quick writes on this thread, and slow's write is read after its
  // answer has come through the sink's mutex.
  std::thread::id quickRanOn, slowRanOn;
  std::atomic<bool> release{false};
  ASSERT_TRUE(server.addTool(
      mcp::Tool{"quick", "", "", R"({"type":"object"})", ""},
      [&](std::stop_token, const mcp::CallToolRequest&) {
        quickRanOn = std::this_thread::get_id();
        return base::Expected<mcp::CallToolResult, mcp::RpcError>(mcp::textResult("quick"));
      },
      mcp::HandlerKind::NeverBlocks));
  // No HandlerKind is given, so the default applies, which must put this call on a worker. Run on
  // this thread, its loop would never see release set, since the line that sets it comes after
  // accept returns.
  ASSERT_TRUE(server.addTool(mcp::Tool{"slow", "", "", R"({"type":"object"})", ""},
                             [&](std::stop_token, const mcp::CallToolRequest&) {
                               slowRanOn = std::this_thread::get_id();
                               while (!release) std::this_thread::sleep_for(1ms);
                               return base::Expected<mcp::CallToolResult, mcp::RpcError>(
                                   mcp::textResult("slow"));
                             }));
  auto session = std::make_shared<mcp::ServerSession>(server, "s");
  auto feed = [&](std::string_view text, std::shared_ptr<mcp::Sink> sink) {
    auto frame = mcp::decodeFrame(text);
    ASSERT_TRUE(frame) << frame.error().message;
    session->accept(std::move(*frame), std::move(sink));
  };
  // The handshake gets sinks of its own, so its answer is not counted among those of the two
  // calls.
  feed(initLine, std::make_shared<CollectingSink>());
  feed(initializedLine, std::make_shared<CollectingSink>());

  auto sink = std::make_shared<CollectingSink>();
  feed(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})", sink);
  feed(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quick"}})", sink);
  // The quick call was answered before accept returned, on this thread,
  // while the slow one is still blocked on a worker.
  auto got = sink->waitFor(1);
  // Exactly one answer, that of the second request: answers follow completion, not the order of
  // the calls.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"id\":2"), std::string::npos) << got[0];
  EXPECT_EQ(quickRanOn, std::this_thread::get_id());
  release = true;
  got = sink->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("\"id\":1"), std::string::npos) << got[1];
  EXPECT_NE(slowRanOn, std::this_thread::get_id());
  // The handlers capture locals by reference, so the session is waited for before those go out of
  // scope.
  session->waitIdle();
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// Records what observers are told, with the thread each event came on.
class RecordingObserver : public mcp::CallObserver {
 public:
  // Holds its own copies of the texts, so an event can be examined after the call it describes is
  // over.
  struct Event {
    bool begin;
    std::string method, sessionId, target, arguments;
    bool resolved;
    std::optional<int64_t> errorCode;
    bool isError;
    std::string answer;
    size_t contentSize;
    std::chrono::nanoseconds duration;
    std::thread::id thread;
  };
  // An empty name observes every method; otherwise just the one whose name matches exactly.
  explicit RecordingObserver(std::string only = {}) : only_(std::move(only)) {}
  bool observes(const mcp::Method& method) const override { return only_.empty() || method.name == only_; }
  void begin(const mcp::CallInfo& c) override { record(true, c, {}); }
  void end(const mcp::CallInfo& c, const mcp::CallOutcome& o) override { record(false, c, o); }
  // Hands over the events and leaves the list empty, so each test case starts from nothing.
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  void record(bool begin, const mcp::CallInfo& c, const mcp::CallOutcome& o) {
    std::lock_guard lock(mu_);
    // A begin event gets a default-made outcome, so this branch returns before o.answer is
    // dereferenced and fills the outcome fields with neutral values.
    if (begin) {
      events_.push_back(Event{true,
                              std::string(c.method->name),
                              std::string(c.sessionId),
                              std::string(c.target),
                              std::string(c.arguments),
                              c.resolved,
                              std::nullopt,
                              false,
                              {},
                              0,
                              {},
                              std::this_thread::get_id()});
      return;
    }
    // The answer is joined into one string to compare with what the sink received. Content size is
    // read only where there is no JSON-RPC error and is 0 otherwise.
    events_.push_back(Event{false, std::string(c.method->name), std::string(c.sessionId),
                            std::string(c.target), std::string(c.arguments), c.resolved,
                            o.error() ? std::optional<int64_t>(o.error()->code) : std::nullopt, o.isError(),
                            mcp::EncodedAnswer(*o.answer).joined(),
                            o.error() ? 0 : o.answer->contentList.length, o.duration,
                            std::this_thread::get_id()});
  }
  std::string only_;
  std::mutex mu_;
  std::vector<Event> events_;
};

// Every request is seen on its way in and out, on the thread that runs its
// handler, with what the call log and later metrics need: the tool or URI
// and the raw arguments going in; the handler's time, how it failed, the
// answer as it is sent and the size of its content list coming out.
TEST(Session, ObserversSeeEachCallWithItsOutcome) {
  auto observer = std::make_shared<RecordingObserver>();
  auto second = std::make_shared<RecordingObserver>("tools/call");  // hears of nothing else
  mcp::Server server{mcp::Implementation{"t", "1"}, mcp::ServerOptions{"", nullptr, 10, {observer, second}}};
  using Result = base::Expected<mcp::CallToolResult, mcp::RpcError>;
  auto schema = R"({"type":"object"})";
  ASSERT_TRUE(server.addTool(
      mcp::Tool{"ab", "", "", schema, ""},
      [](std::stop_token, const mcp::CallToolRequest&) { return Result(mcp::textResult("ab")); },
      mcp::HandlerKind::NeverBlocks));
  ASSERT_TRUE(
      server.addTool(mcp::Tool{"slow", "", "", schema, ""}, [](std::stop_token, const mcp::CallToolRequest&) {
        std::this_thread::sleep_for(30ms);
        return Result(mcp::CallToolResult{});
      }));
  // Fails as a tool: the call has a normal result with its error flag set, so observers see
  // isError without an error code. The "fail" tool below does the reverse, returning a JSON-RPC
  // error with a code and no result.
  ASSERT_TRUE(server.addTool(
      mcp::Tool{"oops", "", "", schema, ""},
      [](std::stop_token, const mcp::CallToolRequest&) { return Result(mcp::textResult("bad", true)); }));
  ASSERT_TRUE(server.addTool(mcp::Tool{"fail", "", "", schema, ""},
                             [](std::stop_token, const mcp::CallToolRequest&) -> Result {
                               return base::unexpected(mcp::RpcError{-32000, "backend down", {}});
                             }));
  ASSERT_TRUE(server.addResource(mcp::Resource{"test://r", "r", "", "", ""},
                                 [](std::stop_token, const mcp::ReadResourceRequest& r) {
                                   mcp::ReadResourceResult res;
                                   res.contents.push_back({r.uri, "", "ab"});
                                   return base::Expected<mcp::ReadResourceResult, mcp::RpcError>(res);
                                 }));
  auto session = std::make_shared<mcp::ServerSession>(server, "s1");
  // Feeds one message on this thread and returns its first answer, or an empty string if none came
  // in time. Pass 0 for a notification, which has no answer; otherwise the wait would run to its
  // full five seconds.
  auto feed = [&](std::string_view text, size_t answers = 1) {
    auto sink = std::make_shared<CollectingSink>();
    auto frame = mcp::decodeFrame(text);
    EXPECT_TRUE(frame) << frame.error().message;
    if (frame) session->accept(std::move(*frame), sink);
    auto got = sink->waitFor(answers);
    return got.empty() ? std::string() : got[0];
  };
  feed(initLine);
  feed(initializedLine, 0);
  // Drops the events of the handshake, so the counts below cover a single call.
  observer->take();
  second->take();

  struct Case {
    std::string params;  // of a tools/call unless it names a method: "method|params"
    std::string target, arguments;
    // False when no registered target was found, as for "nope", and also for ping, which has no
    // target.
    bool resolved;
    std::optional<int64_t> errorCode;
    bool isError;
    size_t contentSize;
    bool onFeedingThread;
  } cases[] = {
      {R"({"name":"ab"})", "ab", "", true, {}, false, 29, true},
      {R"({"name":"slow","arguments": { "a" : [1, 2] }})",
       "slow",
       R"({ "a" : [1, 2] })",
       true,
       {},
       false,
       2,
       false},
      {R"({"name":"oops","arguments":null})", "oops", "null", true, {}, true, 30, false},
      {R"({"name":"fail","arguments":{}})", "fail", "{}", true, -32000, false, 0, false},
      {R"({"name":"nope","arguments":{"x":1}})", "nope", R"({"x":1})", false, -32602, false, 0, true},
      {R"(resources/read|{"uri":"test://r"})", "test://r", "", true, {}, false, 32, false},
      {R"(ping|{})", "", "", false, {}, false, 0, true},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string method = "tools/call", params = c.params;
    // "ping|{}" splits into method "ping" and params "{}"; without a bar the whole text is the
    // params of a tools/call.
    if (auto bar = params.find('|'); bar != std::string::npos) {
      method = params.substr(0, bar);
      params = params.substr(bar + 1);
    }
    std::string idText = std::to_string(++id);
    std::string answer = feed(R"({"jsonrpc":"2.0","id":)" + idText + R"(,"method":")" + method +
                              R"(","params":)" + params + "}");
    std::string prefix = R"({"jsonrpc":"2.0","id":)" + idText + R"(,"result":)";
    // end() is told before the answer goes out, so both events are in.
    auto events = observer->take();
    const auto copies = second->take();
    ASSERT_EQ(events.size(), 2u);
    // The filtered observer must see both events of a tools/call and nothing of the resource read
    // or the ping.
    ASSERT_EQ(copies.size(), method == "tools/call" ? 2u : 0u);
    const auto &in = events[0], &out = events[1];
    EXPECT_TRUE(in.begin);
    EXPECT_FALSE(out.begin);
    // Gathers both observers' events, as the description of the call must be the same at its begin
    // and its end and for either observer.
    std::vector<const RecordingObserver::Event*> seen = {&in, &out};
    for (const auto& e : copies) seen.push_back(&e);
    for (const auto* e : seen) {
      EXPECT_EQ(e->method, method);
      EXPECT_EQ(e->sessionId, "s1");
      EXPECT_EQ(e->target, c.target);
      EXPECT_EQ(e->arguments, c.arguments);
      EXPECT_EQ(e->resolved, c.resolved);
    }
    EXPECT_EQ(out.thread, in.thread);
    // Ping, the never-blocking tool and the unknown name, which has no handler to run, stay on
    // this thread; the other handlers must run elsewhere.
    EXPECT_EQ(in.thread == std::this_thread::get_id(), c.onFeedingThread);
    EXPECT_EQ(out.errorCode, c.errorCode);
    EXPECT_EQ(out.isError, c.isError);
    EXPECT_EQ(out.contentSize, c.contentSize);
    // Observers see the very bytes the transport is handed.
    EXPECT_EQ(out.answer, answer);
    if (c.errorCode) {
      // An error answer carries no result member, so the prefix of a successful answer must not
      // occur in it.
      EXPECT_EQ(answer.find(prefix), std::string::npos) << answer;
    } else {
      ASSERT_TRUE(answer.starts_with(prefix)) << answer;
    }
    if (c.target == "slow") {
      // Only a lower bound: the handler sleeps for 30ms, and a busy machine may take longer.
      EXPECT_GE(out.duration, 30ms);
    }
  }
}

}  // namespace
}  // namespace kestrova
