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

}  // namespace
