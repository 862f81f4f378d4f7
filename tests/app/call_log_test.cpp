// The call log's lines before a call: arguments and URIs can run to
// megabytes, and the log shows at most the first 64 KiB of each.

#include "app/call_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.hpp"
#include "base/strings.hpp"

using namespace kestrova;

namespace {

std::string logged(const mcp::CallInfo& call) {
  std::FILE* f = std::tmpfile();
  base::processlog::setDestination(fileno(f));
  app::CallLog().begin(call);
  base::processlog::setDestination(-1);
  std::string out;
  char buf[65536];
  ssize_t n;
  for (off_t off = 0; (n = pread(fileno(f), buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
  std::fclose(f);
  // Past the date and time, "YYYY/MM/DD HH:MM:SS ".
  return out.size() > 20 ? out.substr(20) : out;
}

TEST(CallLog, LongArgumentsAndUrisAreCutInTheLog) {
  const size_t limit = base::logValueLimit;
  const std::string fits = "\"" + std::string(limit - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(limit + 98, 'a') + "\"";
  const std::string uriFits = "ov://datablocks/" + std::string(limit - 16, 'B');
  const std::string uriOver = uriFits + "CD";

  EXPECT_EQ(logged({"tools/call", "s1", "ov_realtime", fits, true, false, "ov_realtime"}),
            "[ses=s1] Tool: ov_realtime " + fits + "\n");
  EXPECT_EQ(logged({"tools/call", "s1", "ov_realtime", over, true, false, "ov_realtime"}),
            "[ses=s1] Tool: ov_realtime " + over.substr(0, limit) + "\u2026 (100 more bytes)\n");
  EXPECT_EQ(logged({"resources/read", "s2", uriFits, "", true, false, "ov://datablocks/{name}"}),
            "[ses=s2] Resource: " + uriFits + "\n");
  EXPECT_EQ(logged({"resources/read", "s2", uriOver, "", true, false, "ov://datablocks/{name}"}),
            "[ses=s2] Resource: " + uriFits + "\u2026 (2 more bytes)\n");
}

}  // namespace
