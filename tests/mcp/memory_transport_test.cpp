/*
 * Exercises the two connected in-memory ends that memoryPair returns: what one end writes, the
 * other reads as whole messages. The tests cover closing, which ends only the peer's input and
 * only after earlier messages are read, waking a blocked reader, and several threads writing to
 * one end.
 */
#include "mcp/memory_transport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Flattens the two levels of readWithin into one string: no outer value means the time ran out, no
// inner value means the peer closed. The limit turns a lost message into a failed comparison
// instead of a hang.
std::string next(mcp::MemoryConnection& c) {
  auto m = c.readWithin(5s);
  if (!m) return "<timeout>";
  return *m ? **m : "<eof>";
}

TEST(MemoryTransport, CloseEndsThePeersInputAfterWhatWasWritten) {
  auto [a, b] = mcp::memoryPair();
  a->write("1");
  a->write(R"({"x":[2]})");
  a->close();
  a->write("after close");
  EXPECT_EQ(next(*b), "1");
  EXPECT_EQ(next(*b), R"({"x":[2]})");
  EXPECT_EQ(next(*b), "<eof>");
  EXPECT_EQ(next(*b), "<eof>");
  // Only one direction closed: b still reaches a.
  b->write("back");
  EXPECT_EQ(next(*a), "back");
  EXPECT_FALSE(a->readWithin(10ms)) << "a's input must stay open until b closes";
}

TEST(MemoryTransport, BlockedReadWakesWhenThePeerCloses) {
  auto [a, b] = mcp::memoryPair();
  // The close may come before or after read() starts waiting; either way it must return end of
  // input.
  std::thread reader([&b = *b] {
    auto m = b.read();
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
  });
  a->close();
  reader.join();
}

// Several writers at once: every message arrives whole and each writer's
// messages keep their order.
TEST(MemoryTransport, ConcurrentWritersNeverInterleave) {
  auto [a, b] = mcp::memoryPair();
  constexpr int writers = 4, each = 500;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&a = *a, w] {
      for (int i = 0; i < each; ++i) a.write(std::to_string(w) + ":" + std::to_string(i));
    });
  // Holds the next number due from each writer: "2:17" passes only while seen[2] is 17.
  std::vector<int> seen(writers, 0);
  for (int n = 0; n < writers * each; ++n) {
    std::string m = next(*b);
    auto colon = m.find(':');
    ASSERT_NE(colon, std::string::npos) << m;
    int w = std::stoi(m.substr(0, colon));
    ASSERT_TRUE(w >= 0 && w < writers) << m;
    EXPECT_EQ(m.substr(colon + 1), std::to_string(seen[w])) << "writer " << w << " out of order";
    ++seen[w];
  }
  for (auto& t : threads) t.join();
  a->close();
  EXPECT_EQ(next(*b), "<eof>");
}

}  // namespace
}  // namespace kestrova
