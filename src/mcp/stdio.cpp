#include "mcp/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.hpp"
#include "json/scanner.hpp"

namespace kestrova::mcp {

bool StdioConnection::fill() {
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    checked_ -= std::min(checked_, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 65536);
  for (;;) {
    ssize_t n = ::read(in_, buf_.data() + old, 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buf_.resize(old);
      if (n == 0)
        eof_ = true;
      else
        readError_ = base::cat("read error: ", std::strerror(errno));
      return false;
    }
    buf_.resize(old + static_cast<size_t>(n));
    return true;
  }
}

base::Expected<std::optional<std::string>> StdioConnection::read() {
  auto r = next();
  if (!r || !*r) {
    // The session ends: nothing answered so far may stay behind.
    std::lock_guard lock(outMu_);
    deferring_ = false;
    flushLocked();
  }
  return r;
}

base::Expected<std::optional<std::string>> StdioConnection::next() {
  {
    std::lock_guard lock(outMu_);  // write() compares against it
    reader_ = std::this_thread::get_id();
  }
  for (;;) {
    json::Scanner sc(buf_, pos_);
    sc.skipWs();
    pos_ = sc.pos();
    if (pos_ < buf_.size()) {
      // Parse only when a line break arrived since the last failed attempt (or
      // the input ended): a long message arriving in pieces is scanned once.
      char last = buf_.back();
      bool worth = eof_ || last == '}' || last == ']' ||
                   buf_.find('\n', std::max(checked_, pos_)) != std::string::npos;
      if (worth) {
        size_t start = pos_;
        if (sc.skipValue()) {
          size_t end = sc.pos();
          if (end < buf_.size() && buf_[end] != '\n' && buf_[end] != '\r')
            return base::unexpected(base::Error("invalid trailing data at the end of stream"));
          pos_ = end;
          {
            std::lock_guard lock(outMu_);
            deferring_ = true;
          }
          return std::optional<std::string>(buf_.substr(start, end - start));
        }
        if (eof_ || sc.error() != "unexpected end of JSON input")
          return base::unexpected(base::Error(sc.error()));
        checked_ = buf_.size();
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

void StdioConnection::write(std::string_view message) {
  std::lock_guard lock(outMu_);
  pending_.reserve(pending_.size() + message.size() + 1);
  pending_ += message;
  pending_ += '\n';
  if (deferring_ && std::this_thread::get_id() == reader_) return;
  flushLocked();
}

void StdioConnection::flushLocked() {
  size_t off = 0;
  while (off < pending_.size()) {
    ssize_t n = ::write(out_, pending_.data() + off, pending_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the peer is gone; nothing sensible to do with the answer
    }
    off += static_cast<size_t>(n);
  }
  pending_.clear();
  if (pending_.capacity() > (1u << 20)) pending_.shrink_to_fit();
}

}  // namespace kestrova::mcp
