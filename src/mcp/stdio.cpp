#include "mcp/stdio.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/large_string.hpp"
#include "base/strings.hpp"
#include "json/scanner.hpp"

namespace kestrova::mcp {

StdioConnection::StdioConnection(int in, int out, StdioOptions options)
    : in_(in),
      out_(out),
      wake_(options.interruptRead ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      interruptRead_(std::move(options.interruptRead)),
      beforeFirstWait_(std::move(options.beforeFirstWait)),
      maxPending_(options.maxPendingBytes) {
  if (options.stop.stop_possible()) onStop_.emplace(std::move(options.stop), Wake{this});
}

StdioConnection::~StdioConnection() {
  onStop_.reset();
  if (wake_ >= 0) ::close(wake_);
}

void StdioConnection::wake() {
  stopped_.store(true);
  if (interruptRead_) {
    // The reader sets reading_ before it looks at stopped_ for the last time
    // and enters the read: either it saw the stop, or it is seen here to be
    // reading. An interruption that lands just before the read begins is
    // lost, so it is sent again until the read has ended.
    while (reading_.load()) {
      interruptRead_();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return;
  }
  if (wake_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void StdioConnection::callBeforeFirstWait() {
  // Until then each read first looks whether input is waiting, which costs
  // a system call but only for the first few messages.
  pollfd in{in_, POLLIN, 0};
  int n;
  do n = ::poll(&in, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n > 0) return;
  auto call = std::move(beforeFirstWait_);
  beforeFirstWait_ = nullptr;
  call();
}

bool StdioConnection::awaitInput() {
  if (beforeFirstWait_) callBeforeFirstWait();
  if (interruptRead_) return true;
  // Without the descriptor to wake it the read waits as it is; the stop
  // then takes effect at the next message.
  if (wake_ < 0) return !stopped_.load();
  pollfd fds[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (stopped_.load()) return false;
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read reports what is wrong
    if (fds[1].revents != 0) return false;
    return true;
  }
}

void StdioConnection::dropConsumed() {
  checked_ -= std::min(checked_, pos_);
  if (skip_.begun) skip_.resume -= pos_;
  pos_ = 0;
}

void StdioConnection::grow(size_t more) {
  // Only the unread part moves to the new block, so a long message starts
  // at its beginning and can leave without being moved again. Past a
  // megabyte the block grows fourfold: each move copies less, and capacity
  // never written to costs no memory.
  size_t cap = buf_.capacity();
  std::string bigger;
  base::reserveLarge(bigger, std::max(buf_.size() - pos_ + more, cap >= largeMessage ? 4 * cap : 2 * cap));
  bigger.append(buf_, pos_);
  buf_ = std::move(bigger);
  dropConsumed();
}

bool StdioConnection::fill() {
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    dropConsumed();
  }
  // Read into a scratch block that is never cleared and append only what
  // arrived: growing buf_ by the whole block would zero 64 kB per read, which
  // cost more than a small message's whole round trip.
  if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(chunkSize);
  if (!awaitInput()) return false;
  for (;;) {
    ssize_t n;
    if (interruptRead_) {
      reading_.store(true);
      if (stopped_.load()) {
        reading_.store(false);
        return false;
      }
      n = ::read(in_, chunk_.get(), chunkSize);
      reading_.store(false);
    } else {
      n = ::read(in_, chunk_.get(), chunkSize);
    }
    if (n < 0 && errno == EINTR) {
      if (stopped_.load()) return false;
      continue;
    }
    if (n <= 0) {
      if (n == 0)
        eof_ = true;
      else
        readError_ = base::cat("read error: ", std::strerror(errno));
      return false;
    }
    auto got = static_cast<size_t>(n);
    if (buf_.size() + got > buf_.capacity()) grow(got);
    buf_.append(chunk_.get(), got);
    return true;
  }
}

std::string StdioConnection::take(size_t start, size_t end) {
  if (end - start < largeMessage || 2 * (end - start) < buf_.size()) return buf_.substr(start, end - start);
  // A message that fills most of the buffer leaves in the buffer itself,
  // which saves copying it into fresh memory; what follows it stays behind.
  std::string message = std::move(buf_);
  buf_.assign(message, end);
  message.resize(end);
  message.erase(0, start);
  checked_ -= std::min(checked_, end);
  pos_ = 0;
  return message;
}

base::Expected<std::optional<std::string>> StdioConnection::read() {
  auto r = next(nullptr);
  if (!r || !*r) endOutput();
  return r;
}

base::Expected<std::optional<Frame>> StdioConnection::readFrame() {
  std::optional<base::Expected<Frame>> decoded;
  auto r = next(&decoded);
  if (decoded) {
    if (!*decoded) return base::unexpected(decoded->error());
    return std::optional<Frame>(std::move(**decoded));
  }
  if (!r || !*r) endOutput();
  if (!r) return base::unexpected(r.error());
  if (!*r) return std::optional<Frame>();
  auto frame = decodeFrame(**r);
  if (!frame) return base::unexpected(frame.error());
  return std::optional<Frame>(std::move(*frame));
}

void StdioConnection::endOutput() {
  // The session ends: nothing answered so far may stay behind.
  std::lock_guard lock(outMu_);
  deferring_ = false;
  flushLocked();
}

std::optional<base::Expected<Frame>> StdioConnection::decodeLine() {
  // A value that checking has begun on spans reads: next() goes on with it.
  if (skip_.begun) return std::nullopt;
  json::Scanner sc(buf_, pos_);
  sc.skipWs();
  const size_t start = sc.pos();
  // Long input is framed by next(), whose scan resumes where the last read
  // left it: tried here as well, large messages measured slower, not faster.
  if (buf_.size() - start >= largeMessage) return std::nullopt;
  // Only a line break that arrived since the last look is worth one.
  const size_t lineEnd = buf_.find('\n', std::max(checked_, start));
  if (lineEnd == std::string::npos) return std::nullopt;
  size_t end = lineEnd;
  if (end > start && buf_[end - 1] == '\r') --end;
  // Ending in its closing brace, a line that decodes whole is the very value
  // next() would frame there, followed by the line break it requires.
  if (end == start || buf_[end - 1] != '}') return std::nullopt;
  auto frame = decodeSingle(std::string_view(buf_).substr(start, end - start));
  if (!frame) return std::nullopt;
  pos_ = end;
  checked_ = end;
  std::lock_guard lock(outMu_);
  deferring_ = true;
  return frame;
}

base::Expected<std::optional<std::string>> StdioConnection::next(
    std::optional<base::Expected<Frame>>* decoded) {
  {
    std::lock_guard lock(outMu_);  // write() compares against it
    reader_ = std::this_thread::get_id();
  }
  for (;;) {
    if (stopped_.load()) {
      std::lock_guard lock(outMu_);
      if (!writeError_.empty()) return base::unexpected(base::Error(writeError_));
      return std::optional<std::string>();
    }
    if (decoded) {
      if ((*decoded = decodeLine())) return std::optional<std::string>();
    }
    json::Scanner sc(buf_, pos_);
    sc.skipWs();
    pos_ = sc.pos();
    if (pos_ < buf_.size()) {
      // Parse only when a line break arrived since the last look (or the
      // input ended), and go on from where the last attempt stopped: a long
      // message arriving in pieces is scanned once. Looking again from the
      // value's start on every read made a line cost the square of its length.
      char last = buf_.back();
      bool worth = eof_ || last == '}' || last == ']' ||
                   buf_.find('\n', std::max(checked_, pos_)) != std::string::npos;
      checked_ = buf_.size();
      if (worth) {
        size_t start = pos_;
        if (sc.skipValue(skip_)) {
          skip_ = {};
          size_t end = sc.pos();
          checked_ = end;  // what follows is the next message's, not looked at yet
          if (end < buf_.size() && buf_[end] != '\n' && buf_[end] != '\r')
            return base::unexpected(base::Error("invalid trailing data at the end of stream"));
          pos_ = end;
          {
            std::lock_guard lock(outMu_);
            deferring_ = true;
          }
          return std::optional<std::string>(take(start, end));
        }
        if (eof_ || sc.errorKind() != json::Scanner::ErrorKind::Truncated) {
          skip_ = {};
          return base::unexpected(base::Error(sc.error()));
        }
      }
    } else if (eof_) {
      return std::optional<std::string>();
    }
    if (!readError_.empty()) return base::unexpected(base::Error(readError_));
    {
      // About to wait for input: hand over what was answered meanwhile.
      std::lock_guard lock(outMu_);
      deferring_ = false;
      flushLocked();
    }
    if (!fill() && !readError_.empty()) return base::unexpected(base::Error(readError_));
  }
}

void StdioConnection::write(std::string message) { writeAnswer(EncodedAnswer(std::move(message))); }

namespace {

// An answer's parts and the line feed after it, as writev takes them.
void addParts(std::vector<iovec>& parts, EncodedAnswer& a) {
  parts.push_back({a.text.data(), a.text.size()});
  if (!a.lasting.empty()) parts.push_back({const_cast<char*>(a.lasting.data()), a.lasting.size()});
  if (!a.rest.empty()) parts.push_back({a.rest.data(), a.rest.size()});
  parts.push_back({const_cast<char*>("\n"), 1});
}

}  // namespace

void StdioConnection::writeAnswer(EncodedAnswer answer) {
  std::lock_guard lock(outMu_);
  if (arrayOpen_) {
    pending_.push_back(std::move(answer));
    return;
  }
  if (deferring_ && std::this_thread::get_id() == reader_) {
    pendingBytes_ += answer.size();
    pending_.push_back(std::move(answer));
    // Past the bound they go out now, and the reader waits for its client
    // to take them.
    if (maxPending_ == 0 || pendingBytes_ <= maxPending_) return;
    return flushLocked();
  }
  // Straight from the caller's buffers, behind any held back, in one write:
  // answers run to tens of kilobytes, and copying each one first was a
  // measurable part of a call.
  pending_.push_back(std::move(answer));
  flushLocked();
}

bool StdioConnection::writeAll(iovec* v, int count) {
  while (count > 0) {
    ssize_t n = ::writev(out_, v, std::min(count, IOV_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

void StdioConnection::writeArrayPart(std::string part, bool last) {
  std::lock_guard lock(outMu_);
  if (!arrayOpen_) {
    flushLocked();  // what was answered before the array goes before it
    arrayOpen_ = true;
  }
  iovec v[2] = {{part.data(), part.size()}, {const_cast<char*>("\n"), 1}};
  if (writeError_.empty() && !writeAll(v, last ? 2 : 1)) outputFailed();
  if (!last) return;
  arrayOpen_ = false;
  // What waited behind the array goes now, unless the reader holds it back
  // while it works through its input.
  if (!deferring_ || std::this_thread::get_id() != reader_) flushLocked();
}

void StdioConnection::flushLocked() {
  if (pending_.empty() || arrayOpen_) return;
  pendingBytes_ = 0;
  if (!writeError_.empty()) return pending_.clear();
  parts_.clear();
  for (EncodedAnswer& a : pending_) addParts(parts_, a);
  if (!writeAll(parts_.data(), static_cast<int>(parts_.size()))) outputFailed();
  pending_.clear();
}

void StdioConnection::outputFailed() {
  // The reader is gone (EPIPE) or the output broke: the session ends with
  // the write's error, from the thread that reads.
  writeError_ = base::cat("write error: ", std::strerror(errno));
  wake();
}

}  // namespace kestrova::mcp
