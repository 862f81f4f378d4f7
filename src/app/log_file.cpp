/*
 * Owns the descriptor of an append-only log file and keeps the process log pointed at it. The
 * constructor installs the descriptor, a move hands it on without touching the log's destination,
 * and the destructor redirects the log before closing. With -1, for no file or a moved-from
 * object, destructor and reopen() do nothing.
 */
#include "app/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace kestrova::app {
namespace {

int openForAppend(const std::string& path) {
  // O_CREAT also serves reopen(): once rotation has renamed the old file, a new one appears at the
  // path.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

base::Expected<LogFile> LogFile::open(std::string path) {
  if (path.empty()) return LogFile({}, -1);
  int fd = openForAppend(path);
  if (fd < 0)
    return base::unexpected(
        base::Error(base::cat("opening log file: open ", path, ": ", std::strerror(errno))));
  return LogFile(std::move(path), fd);
}

LogFile::LogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  if (fd_ >= 0) base::processlog::setDestination(fd_);
}

LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LogFile::~LogFile() {
  if (fd_ < 0) return;
  // Comes before the close, so that no entry goes to a closed or reused descriptor.
  base::processlog::setDestination(-1);
  ::close(fd_);
}

void LogFile::reopen() {
  if (fd_ < 0) return;
  int fd = openForAppend(path_);
  if (fd < 0) {
    base::processlog::write(base::cat("reopening log file: open ", path_, ": ", std::strerror(errno),
                                      "; logging on to the old file"));
    return;
  }
  // Every entry is written whole to one file or the other: setDestination
  // waits for the writes under way.
  base::processlog::setDestination(fd);
  ::close(std::exchange(fd_, fd));
  base::processlog::write("log file reopened");
}

}  // namespace kestrova::app
