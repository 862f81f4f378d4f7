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

}  // namespace

void write(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string entry;
  entry.reserve(n + message.size() + 1);
  entry.append(stamp, n);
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
