/*
 * Appends audit lines to a file, or to standard error when the path is "-". Writers hold a shared
 * lock on the descriptor and may run side by side if it is a regular file in append mode;
 * otherwise a second mutex makes them take turns. Reopening takes the lock exclusively to swap in
 * a new descriptor. Failed writes are counted, but logged once until the next reopening.
 */
#include "app/audit_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace kestrova::app {
namespace {

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

bool isAppendFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND);
}

}  // namespace

base::Expected<std::unique_ptr<AuditFile>> AuditFile::open(std::string path) {
  if (path == "-") return std::unique_ptr<AuditFile>(new AuditFile(std::move(path), STDERR_FILENO));
  int fd = openForAppend(path);
  if (fd < 0)
    return base::unexpected(
        base::Error(base::cat("opening audit log: open ", path, ": ", std::strerror(errno))));
  return std::unique_ptr<AuditFile>(new AuditFile(std::move(path), fd));
}

AuditFile::AuditFile(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), appending_(isAppendFile(fd)) {}

AuditFile::~AuditFile() {
  if (fd_ != STDERR_FILENO) ::close(fd_);
}

void AuditFile::failed(int error) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  if (told_.exchange(true)) return;
  base::processlog::write(base::cat("audit log: writing to ", path_ == "-" ? "standard error" : path_,
                                    " failed: ", std::strerror(error),
                                    "; lines that cannot be written are counted in "
                                    "kestrova_audit_write_errors_total"));
}

void AuditFile::write(std::string line) {
  line += '\n';
  std::shared_lock open(fdMu_);
  std::unique_lock<std::mutex> lock(serial_, std::defer_lock);
  // On a pipe or a file without O_APPEND, a line written in several parts could mix with another
  // thread's.
  if (!appending_) lock.lock();
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    // write() may take just part of the line; the loop goes on from the first byte not yet
    // written.
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void AuditFile::reopen() {
  if (path_ == "-") return;
  int fd = openForAppend(path_);
  if (fd < 0) {
    base::processlog::write(base::cat("reopening audit log: open ", path_, ": ", std::strerror(errno),
                                      "; recording on to the old file"));
    return;
  }
  const bool append = isAppendFile(fd);
  int old;
  {
    // Waits for writes in progress to end, so no writer still uses the old descriptor when it is
    // closed after this block.
    std::unique_lock lock(fdMu_);
    old = std::exchange(fd_, fd);
    appending_ = append;
    told_.store(false);
  }
  ::close(old);
  base::processlog::write("audit log reopened");
}

}  // namespace kestrova::app
