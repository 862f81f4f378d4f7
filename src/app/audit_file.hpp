#pragma once

// Where the audit record goes: a file opened for appending, or standard
// error. Written like the process log: each line with one write, so that the
// kernel keeps lines of concurrent requests apart in a file opened for
// appending (elsewhere a lock of its own is held around the write); a
// destination that cannot be written is told of once and counted, and the
// server goes on serving. The file can be opened again at its path, for
// log rotation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace kestrova::app {

class AuditFile {
 public:
  // "-" is standard error; any other path is opened for appending, created
  // when missing (mode 0600: the record names people and what they asked).
  static base::Expected<std::unique_ptr<AuditFile>> open(std::string path);
  ~AuditFile();
  AuditFile(const AuditFile&) = delete;
  AuditFile& operator=(const AuditFile&) = delete;

  // Appends one line; `line` holds no line feed, one is added.
  void write(std::string line);
  // Opens the path again and sends the lines there; the descriptor before it
  // is closed once no line is being written to it. When the path cannot be
  // opened the record stays where it was and the process log says so.
  // Standard error is left as it is.
  void reopen();
  // Lines that could not be written whole since the file was opened.
  uint64_t writeErrors() const { return failures_.load(std::memory_order_relaxed); }

 private:
  AuditFile(std::string path, int fd);
  void failed(int error);

  const std::string path_;
  std::shared_mutex fdMu_;  // shared by writes, exclusive to swap the descriptor
  int fd_;
  bool appending_;
  std::mutex serial_;  // around writes to anything but an append-only file
  std::atomic<uint64_t> failures_{0};
  std::atomic<bool> told_{false};
};

}  // namespace kestrova::app
