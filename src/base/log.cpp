#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/log_text.hpp"

namespace kestrova::base::processlog {
namespace {

// Held shared by every write, so that the destination stays open while in
// use, and exclusively to change it.
std::shared_mutex destMu;
int dest = -1;
// The destination is a regular file opened for appending. The kernel then
// puts each write whole at the end of the file, in one piece, so entries
// need no lock of ours to stay apart; busy request threads writing two lines
// per call would otherwise queue on it. Pipes and terminals keep the lock.
bool appending = false;
std::mutex serial;

bool isAppendFile(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND);
}

// Entries that could not be written whole, since the process started.
std::atomic<uint64_t> failures{0};
// Whether the failure of the current destination was told on standard
// error; each destination is told of once.
std::atomic<bool> told{false};

// A log that cannot be written (a full disk, a reader of standard error that
// went away) must not stop the server, nor make every entry cost a line
// elsewhere: the first failure is told on standard error, every one counted.
void failed(int fd, int error) {
  failures.fetch_add(1, std::memory_order_relaxed);
  if (fd == STDERR_FILENO || told.exchange(true)) return;
  std::string line = "log: writing to the log file failed: ";
  line += std::strerror(error);
  line += "; entries that cannot be written are counted in kestrova_log_write_errors_total\n";
  for (const char* p = line.data(); p < line.data() + line.size();) {
    ssize_t w = ::write(STDERR_FILENO, p, static_cast<size_t>(line.data() + line.size() - p));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
  }
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failed(fd, errno);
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

// Entries this thread formatted but has not written yet (hold).
thread_local std::string held;

// A message's own final line feed ends its entry; every other control byte
// in it, wherever it came from, is written as an escape (appendLogText), so
// that no text can start a line the log did not.
void append(std::string& entry, std::string_view message) {
  std::string_view time = stamp();
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  entry.reserve(entry.size() + time.size() + message.size() + 1);
  entry.append(time);
  appendLogText(entry, message);
  entry += '\n';
}

}  // namespace

void hold(std::string_view message) { append(held, message); }

namespace {

void writeEntry(const std::string& entry) {
  std::shared_lock open(destMu);
  const int fd = dest < 0 ? STDERR_FILENO : dest;
  if (appending) return writeAll(fd, entry.data(), entry.size());
  std::lock_guard lock(serial);
  writeAll(fd, entry.data(), entry.size());
}

}  // namespace

void write(std::string_view message) {
  if (held.empty()) {
    std::string entry;
    append(entry, message);
    return writeEntry(entry);
  }
  // Built behind the held entry in the thread's own buffer, which keeps its
  // capacity for the next pair.
  append(held, message);
  writeEntry(held);
  held.clear();
}

void setDestination(int fd) {
  const bool append = isAppendFile(fd);
  std::unique_lock lock(destMu);
  dest = fd;
  appending = append;
  told.store(false);
}

uint64_t writeErrors() { return failures.load(std::memory_order_relaxed); }

int destination() {
  std::shared_lock lock(destMu);
  return dest;
}

}  // namespace kestrova::base::processlog
