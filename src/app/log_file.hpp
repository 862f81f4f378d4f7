#pragma once

// The --logfile: the process log points at it for as long as it lives, and
// goes back to standard error afterwards, where the entry point's last line
// belongs. It can be opened again at its path, for log rotation.

#include <string>

#include "base/expected.hpp"

namespace kestrova::app {

class LogFile {
 public:
  // Opens `path` for appending, creating it; an empty path: no log file.
  static base::Expected<LogFile> open(std::string path);
  ~LogFile();
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&&) = delete;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool empty() const { return fd_ < 0; }

  // Opens the path again and sends the log there; the descriptor before it
  // is closed once no entry is being written to it. When the path cannot be
  // opened the log stays where it was and says so. Not to be called from
  // two threads at once.
  void reopen();

 private:
  LogFile(std::string path, int fd);

  std::string path_;
  int fd_;
};

}  // namespace kestrova::app
