// A process log whose destination cannot be written: every entry lost is
// counted, also from several threads at once, and standard error hears of a
// failing destination once, again for the next destination, never for
// itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

using namespace kestrova;

namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(ProcessLog, FailedWritesAreCountedAndToldOncePerDestination) {
  // Standard error goes to a file of the test's for the while.
  char path[] = "/tmp/kestrova-stderr-XXXXXX";
  const int captured = ::mkstemp(path);
  ASSERT_GE(captured, 0);
  ::unlink(path);
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ::dup2(captured, STDERR_FILENO);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const uint64_t before = base::processlog::writeErrors();
  base::processlog::setDestination(full);
  const int threads = 4, entries = 50;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([] {
      for (int i = 0; i < entries; ++i) base::processlog::write("lost");
    });
  for (auto& th : pool) th.join();
  const uint64_t afterFull = base::processlog::writeErrors();
  const std::string toldFirst = readAll(captured);

  // A new destination that fails too is told of again.
  base::processlog::setDestination(full);
  base::processlog::write("lost again");
  const std::string toldSecond = readAll(captured);

  // Standard error failing itself can only be counted.
  base::processlog::setDestination(-1);
  ::dup2(full, STDERR_FILENO);
  base::processlog::write("lost on standard error");
  const uint64_t afterStderr = base::processlog::writeErrors();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(full);
  const std::string toldLast = readAll(captured);
  ::close(captured);

  EXPECT_EQ(afterFull - before, uint64_t{threads * entries});
  EXPECT_EQ(lines(toldFirst), 1u) << toldFirst;
  EXPECT_EQ(
      toldFirst,
      "log: writing to the log file failed: No space left on device; entries that cannot be written are "
      "counted in kestrova_log_write_errors_total\n");
  EXPECT_EQ(lines(toldSecond), 2u) << toldSecond;
  EXPECT_EQ(afterStderr - afterFull, 2u);
  EXPECT_EQ(toldLast, toldSecond);
}

}  // namespace
