#pragma once

#include <sys/uio.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/scanner.hpp"
#include "mcp/transport.hpp"

namespace kestrova::mcp {

// Newline-delimited JSON over two file descriptors (standard input and
// output). A value must be followed by a line break when more input is
// already waiting; compact JSON plus a line feed goes out.
//
// Writes block while the client does not read, and so does the reader, which
// stops reading and starting requests. What it holds meanwhile is bounded by
// `maxPendingBytes` (zero: no bound): the answers it holds back while it
// works through input it has, and a batch's array before it goes out in parts.
class StdioConnection : public Connection {
 public:
  StdioConnection(int in = 0, int out = 1, size_t maxPendingBytes = 0)
      : in_(in), out_(out), maxPending_(maxPendingBytes) {}

  base::Expected<std::optional<std::string>> read() override;
  void write(std::string message) override;
  void writeAnswer(EncodedAnswer answer) override;
  size_t arrayBound() const override { return maxPending_; }
  void writeArrayPart(std::string part, bool last) override;

 private:
  base::Expected<std::optional<std::string>> next();
  bool fill();             // reads more input; false at end of input or on error
  void grow(size_t more);  // makes room for `more` bytes after the unread input
  void dropConsumed();     // after buf_ lost its first pos_ bytes
  // Hands out the message at buf_[start, end); reading goes on after it.
  std::string take(size_t start, size_t end);
  void flushLocked();
  // Writes every part in order, as far as the peer takes them.
  void writeAll(::iovec* parts, int count);

  int in_, out_;
  const size_t maxPending_;
  static constexpr size_t chunkSize = 65536;
  static constexpr size_t largeMessage = size_t{1} << 20;
  std::unique_ptr<char[]> chunk_;
  std::string buf_;
  size_t pos_ = 0;      // start of unread input in buf_
  size_t checked_ = 0;  // buf_ up to here holds no line break worth a new attempt
  // How far checking the value that starts at pos_ got before its input ran
  // out, so that the next attempt goes on from there.
  json::Scanner::SkipState skip_;
  bool eof_ = false;
  std::string readError_;

  std::mutex outMu_;
  // Answers produced while the reader works through buffered input; each
  // goes out with a line feed after it.
  std::vector<EncodedAnswer> pending_;
  size_t pendingBytes_ = 0;
  // A batch's array is going out in parts: every other message waits in
  // pending_ until its end.
  bool arrayOpen_ = false;
  std::vector<::iovec> parts_;  // pending_ as writev takes it; kept for its capacity
  bool deferring_ = false;
  std::thread::id reader_;
};

}  // namespace kestrova::mcp
