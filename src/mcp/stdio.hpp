#pragma once

#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "json/scanner.hpp"
#include "mcp/transport.hpp"

namespace kestrova::mcp {

// Newline-delimited JSON over two file descriptors (standard input and
// output). A value must be followed by a line break when more input is
// already waiting; compact JSON plus a line feed goes out.
// A request of `stop` ends the input, as its end would, also while a read
// waits for it: input not yet taken is left unread. An output that can no
// longer be written ends the input too, with an error naming the write's
// failure: a session nobody hears has nothing left to do.
//
// Writes block while the client does not read, and so does the reader, which
// stops reading and starting requests. What it holds meanwhile is bounded by
// `maxPendingBytes` (zero: no bound): the answers it holds back while it
// works through input it has, and a batch's array before it goes out in parts.
struct StdioOptions {
  std::stop_token stop;
  // A read blocked on the input is woken in one of two ways. Given
  // `interruptRead`, which makes a read the reading thread is blocked in fail
  // with EINTR (a signal sent to that thread, say), the reader reads straight
  // away and the wake interrupts it until it has let go of the read. Without
  // it each read first waits on the input and on a descriptor of the
  // connection's own: one more system call per message, which short round
  // trips notice.
  std::function<void()> interruptRead;
  // Called once, on the reading thread, the first time no input is waiting
  // and the reader is about to wait for some: what is needed only while the
  // connection waits (a thread taking signals, say) can start then, after
  // the first answers went out.
  std::function<void()> beforeFirstWait;
  size_t maxPendingBytes = 0;
};

class StdioConnection : public Connection {
 public:
  explicit StdioConnection(int in = 0, int out = 1, StdioOptions options = {});
  ~StdioConnection() override;
  StdioConnection(const StdioConnection&) = delete;
  StdioConnection& operator=(const StdioConnection&) = delete;

  base::Expected<std::optional<std::string>> read() override;
  base::Expected<std::optional<Frame>> readFrame() override;
  void write(std::string message) override;
  void writeAnswer(EncodedAnswer answer) override;
  size_t arrayBound() const override { return maxPending_; }
  void writeArrayPart(std::string part, bool last) override;

 private:
  // The text of the next value. Given `decoded`, a message on a line of its
  // own is decoded where it lies instead (decodeLine) and left there, and
  // the text returned is then empty.
  base::Expected<std::optional<std::string>> next(std::optional<base::Expected<Frame>>* decoded);
  // The message on the complete line that starts at pos_, decoded in place;
  // nullopt when there is none that decodeSingle reads, or the unread input
  // is long, and next() frames it.
  std::optional<base::Expected<Frame>> decodeLine();
  void endOutput();        // after the last value: what was held back goes out
  bool fill();             // reads more input; false at end of input or on error
  void grow(size_t more);  // makes room for `more` bytes after the unread input
  void dropConsumed();     // after buf_ lost its first pos_ bytes
  // Hands out the message at buf_[start, end); reading goes on after it.
  std::string take(size_t start, size_t end);
  void flushLocked();
  void outputFailed();  // with outMu_ held, right after the write that failed
  // Writes every part in order, as far as the peer takes them; false when
  // the output failed.
  bool writeAll(::iovec* parts, int count);
  // Waits until input can be read; false when the wait was woken instead.
  bool awaitInput();
  void callBeforeFirstWait();
  void wake();

  struct Wake {
    StdioConnection* conn;
    void operator()() const { conn->wake(); }
  };

  int in_, out_;
  // Readable once the input is to end early: the stop was requested, or the
  // output failed.
  int wake_ = -1;
  std::function<void()> interruptRead_;
  std::function<void()> beforeFirstWait_;  // emptied once called
  const size_t maxPending_;
  std::atomic<bool> stopped_{false};
  // With interruptRead_: the reader is in, or about to enter, a read that
  // only an interruption ends early.
  std::atomic<bool> reading_{false};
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
  std::string writeError_;  // set once the output failed; nothing more is written

  // Last: it goes first, before the descriptor it writes to is closed.
  std::optional<std::stop_callback<Wake>> onStop_;
};

}  // namespace kestrova::mcp
