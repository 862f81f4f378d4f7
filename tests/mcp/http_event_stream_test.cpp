// The bytes of an event stream, write by write, without a socket.

#include <gtest/gtest.h>

#include <string>

#include "mcp/http/event_stream.hpp"

namespace {

using kestrova::mcp::EncodedAnswer;
using kestrova::mcp::http::EventStream;

std::string take(EventStream& s) {
  std::string out;
  for (const auto& b : s.takeWrite()) out.append(static_cast<const char*>(b.data()), b.size());
  s.written();
  return out;
}

const std::string head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-transform\r\n"
    "Connection: keep-alive\r\n";

TEST(HttpEventStream, ChunkedWritesEndWithTheLastMessage) {
  EventStream s;
  s.start(true, "ABC");
  s.push(EncodedAnswer(R"({"id":1})"), false);
  // The chunk holds the whole event: 21 + 8 + 2 bytes.
  EXPECT_EQ(take(s), head + "Mcp-Session-Id: ABC\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         "1f\r\nevent: message\ndata: {\"id\":1}\n\n\r\n");
  EXPECT_FALSE(s.endTaken());
  EXPECT_EQ(take(s), "");  // nothing queued, the head went out already

  s.push(EncodedAnswer(std::string(250, 'x')), false);
  s.push(EncodedAnswer("{}"), true);
  EXPECT_FALSE(s.open());
  s.push(EncodedAnswer("late"), false);  // after the end: dropped
  EXPECT_EQ(take(s), "111\r\nevent: message\ndata: " + std::string(250, 'x') + "\n\n\r\n" +
                         "19\r\nevent: message\ndata: {}\n\n\r\n" + "0\r\n\r\n");
  EXPECT_TRUE(s.endTaken());
  EXPECT_EQ(take(s), "");  // the end goes out once
}

TEST(HttpEventStream, PlainWritesEndByClosing) {
  EventStream s;
  EXPECT_FALSE(s.open());
  s.push(EncodedAnswer("before"), true);  // not started: dropped
  s.start(false, "");
  EXPECT_TRUE(s.open());
  s.finish();
  // The end of a stream without chunks is the connection's close: the write
  // holds the head only, and the end is taken with it.
  EXPECT_EQ(take(s), head + "\r\n");
  EXPECT_TRUE(s.endTaken());

  s.start(false, "");  // a new stream starts clean
  EXPECT_FALSE(s.endTaken());
  s.push(EncodedAnswer("[1]"), true);
  EXPECT_EQ(take(s), head + "\r\nevent: message\ndata: [1]\n\n");
  EXPECT_TRUE(s.endTaken());
}

// An answer in the encoder's parts (its lasting text left out) goes out as
// the same event as the whole text would: one chunk, sized for all of it.
TEST(HttpEventStream, AnAnswerInPartsIsOneEvent) {
  static const std::string lasting = R"("a long text kept for good")";
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    EncodedAnswer parts(R"({"id":1,"result":{"text":)");
    parts.lasting = lasting;
    parts.rest = "}}";
    const std::string whole = EncodedAnswer(parts).joined();
    EventStream a, b;
    a.start(chunked, "");
    b.start(chunked, "");
    a.push(std::move(parts), true);
    b.push(EncodedAnswer(whole), true);
    const std::string written = take(a);
    EXPECT_EQ(written, take(b));
    EXPECT_NE(written.find("data: " + whole + "\n\n"), std::string::npos) << written;
  }
}

}  // namespace
