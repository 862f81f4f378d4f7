// The call log's lines around a call: arguments and URIs can run to
// megabytes, and the log shows at most the first 64 KiB of each; a call
// that never blocks has its lines written together, in their order.

#include "app/call_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.hpp"
#include "base/strings.hpp"

using namespace kestrova;

namespace {

// Reads with pread at explicit offsets, so the position of the descriptor the log writes through
// is left alone; a test can look at the log in the middle of a call and later lines still land at
// its end.
std::string contents(std::FILE* f) {
  std::string out;
  char buf[65536];
  ssize_t n;
  for (off_t off = 0; (n = pread(fileno(f), buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
  return out;
}

// Each line past its date and time, "YYYY/MM/DD HH:MM:SS ".
std::string undated(const std::string& log) {
  std::string out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    // The stamp is 10 characters of date, a space, 8 of time and a space, 20 in all. The newline
    // is kept, and a line of 20 bytes or fewer, its newline counted, is dropped.
    if (end - at > 20) out += log.substr(at + 20, end - at - 20);
    at = end;
  }
  return out;
}

std::string logged(const mcp::CallInfo& call) {
  std::FILE* f = std::tmpfile();
  base::processlog::setDestination(fileno(f));
  app::CallLog().begin(call);
  // The log has to leave this descriptor before fclose closes it, or a later line could go to
  // whatever file gets the same number next.
  base::processlog::setDestination(-1);
  std::string out = contents(f);
  std::fclose(f);
  return undated(out);
}

TEST(CallLog, LongArgumentsAndUrisAreCutInTheLog) {
  const size_t limit = base::logValueLimit;
  // The quotes count towards the limit: limit - 2 letters and two quotes fill it exactly, while
  // the next value is limit + 100 bytes long, hence the "100 more bytes" expected below.
  const std::string fits = "\"" + std::string(limit - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(limit + 98, 'a') + "\"";
  // The prefix is 16 bytes long, so this URI is exactly at the limit and the next one is two bytes
  // over.
  const std::string uriFits = "ov://datablocks/" + std::string(limit - 16, 'B');
  const std::string uriOver = uriFits + "CD";

  EXPECT_EQ(logged({mcp::findMethod("tools/call"), "s1", "ov_realtime", fits, true, false, "ov_realtime"}),
            "[ses=s1] Tool: ov_realtime " + fits + "\n");
  EXPECT_EQ(logged({mcp::findMethod("tools/call"), "s1", "ov_realtime", over, true, false, "ov_realtime"}),
            "[ses=s1] Tool: ov_realtime " + over.substr(0, limit) + "\u2026 (100 more bytes)\n");
  EXPECT_EQ(
      logged({mcp::findMethod("resources/read"), "s2", uriFits, "", true, false, "ov://datablocks/{name}"}),
      "[ses=s2] Resource: " + uriFits + "\n");
  EXPECT_EQ(
      logged({mcp::findMethod("resources/read"), "s2", uriOver, "", true, false, "ov://datablocks/{name}"}),
      "[ses=s2] Resource: " + uriFits + "\u2026 (2 more bytes)\n");
}

TEST(CallLog, ACallThatNeverBlocksWritesItsLinesTogetherInOrder) {
  for (bool immediate : {false, true}) {
    std::FILE* f = std::tmpfile();
    base::processlog::setDestination(fileno(f));
    app::CallLog log;
    mcp::CallInfo call{mcp::findMethod("tools/call"),
                       "s1",
                       "ov_list",
                       "{}",
                       true,
                       false,
                       "ov_list",
                       immediate ? mcp::HandlerKind::NeverBlocks : mcp::HandlerKind::MayBlock};
    log.begin(call);
    // Read between begin and end, since only here do the two handler kinds differ; the finished
    // log is the same for both.
    const std::string afterBegin = undated(contents(f));
    base::processlog::write("[ses=s1] from the handler");
    const mcp::Outcome result = mcp::Result{mcp::textResult("ab"), std::nullopt};
    mcp::EncodedAnswer answer;
    // Set by hand and unlike the 2 bytes of text, so the 7 in the completion line can only come
    // from the encoded answer's length.
    answer.contentList.length = 7;
    log.end(call, mcp::CallOutcome{{}, &result, &answer});
    base::processlog::setDestination(-1);
    EXPECT_EQ(afterBegin, immediate ? "" : "[ses=s1] Tool: ov_list {}\n") << immediate;
    EXPECT_EQ(undated(contents(f)),
              "[ses=s1] Tool: ov_list {}\n[ses=s1] from the handler\n"
              "[ses=s1] Tool completed in 0ms - response size 7 bytes\n")
        << immediate;
    std::fclose(f);
  }
}

}  // namespace
