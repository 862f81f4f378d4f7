// The process log from several threads at once: every entry arrives whole,
// on a file opened for appending (written without the log's lock) as on one
// that is not.

#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

TEST(ProcessLog, ConcurrentEntriesNeverInterleave) {
  for (bool append : {true, false}) {
    char path[] = "/tmp/kestrova-log-XXXXXX";
    int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ::close(made);
    int fd = ::open(path, O_WRONLY | (append ? O_APPEND : 0) | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    base::processlog::setDestination(fd);
    // Entries far past a pipe's atomic size, each of one repeated letter.
    const int threads = 4, entries = 40;
    const size_t size = 100000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([t] {
        const std::string entry(size, static_cast<char>('a' + t));
        for (int i = 0; i < entries; ++i) base::processlog::write(entry);
      });
    for (auto& th : pool) th.join();
    base::processlog::setDestination(-1);
    ::close(fd);

    std::FILE* f = std::fopen(path, "r");
    ASSERT_NE(f, nullptr);
    std::string log;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) log.append(buf, n);
    std::fclose(f);
    ::unlink(path);

    // "YYYY/MM/DD HH:MM:SS " then the entry and a line feed.
    const size_t line = 20 + size + 1;
    ASSERT_EQ(log.size(), line * threads * entries) << append;
    for (size_t at = 0; at < log.size(); at += line) {
      const char letter = log[at + 20];
      ASSERT_EQ(log.find_first_not_of(letter, at + 20), at + 20 + size) << append << " at " << at;
      ASSERT_EQ(log[at + line - 1], '\n');
    }
  }
}

// Whatever a message holds, its entry is one line: the message's own final
// line feed ends it, every other one is written as an escape, in a held
// entry as in a written one.
TEST(ProcessLog, AnEntryIsOneLine) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  base::processlog::setDestination(fileno(f));
  base::processlog::write("plain");
  base::processlog::write("ends with its line feed\n");
  base::processlog::write("");
  base::processlog::hold("held\r\n2027/01/04 01:02:03 forged");
  base::processlog::write("two line feeds\n\n");
  base::processlog::write("\x1b]0;title\x07 \xff");
  base::processlog::setDestination(-1);
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fileno(f), buf, sizeof buf, static_cast<off_t>(log.size()))) > 0;)
    log.append(buf, static_cast<size_t>(n));
  std::fclose(f);

  const char* const want[] = {
      "plain",
      "ends with its line feed",
      "",
      R"(held\r\n2027/01/04 01:02:03 forged)",
      R"(two line feeds\n)",
      R"(\x1b]0;title\x07 \xff)",
  };
  size_t at = 0;
  for (const char* line : want) {
    size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << log;
    ASSERT_GE(end - at, 20u) << log;
    EXPECT_EQ(log.substr(at + 20, end - at - 20), line);
    at = end + 1;
  }
  EXPECT_EQ(at, log.size()) << log;
}

}  // namespace
