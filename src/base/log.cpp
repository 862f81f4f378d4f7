#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace kestrova::base::processlog {
namespace {

std::mutex mu;
int dest = -1;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The entry's time stamp. localtime_r takes a process-wide lock on every
// call, which busy request threads, logging two lines per call, queued up
// on; each thread formats a given second once.
std::string_view stamp() {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  thread_local size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    size = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    second = now;
  }
  return {text, size};
}

}  // namespace

void write(std::string_view message) {
  std::string_view time = stamp();
  std::string entry;
  entry.reserve(time.size() + message.size() + 1);
  entry.append(time);
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry += '\n';
  std::lock_guard lock(mu);
  writeAll(dest < 0 ? STDERR_FILENO : dest, entry.data(), entry.size());
}

void setDestination(int fd) {
  std::lock_guard lock(mu);
  dest = fd;
}

int destination() {
  std::lock_guard lock(mu);
  return dest;
}

}  // namespace kestrova::base::processlog
