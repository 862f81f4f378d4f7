#include "mcp/stdio.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
  // Read into a scratch block that is never cleared and append only what
  // arrived: growing buf_ by the whole block would zero 64 kB per read, which
  // cost more than a small message's whole round trip.
  if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(chunkSize);
  for (;;) {
    ssize_t n = ::read(in_, chunk_.get(), chunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0)
        eof_ = true;
      else
        readError_ = base::cat("read error: ", std::strerror(errno));
      return false;
    }
    buf_.append(chunk_.get(), static_cast<size_t>(n));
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
        if (eof_ || sc.errorKind() != json::Scanner::ErrorKind::Truncated)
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

void StdioConnection::write(std::string message) {
  std::lock_guard lock(outMu_);
  if (deferring_ && std::this_thread::get_id() == reader_) {
    pending_.push_back(std::move(message));
    return;
  }
  // Straight from the caller's buffer: answers run to tens of kilobytes, and
  // copying each one first was a measurable part of a call.
  flushLocked();
  iovec parts[2] = {{message.data(), message.size()}, {const_cast<char*>("\n"), 1}};
  writeAll(parts, 2);
}

void StdioConnection::writeAll(iovec* v, int count) {
  while (count > 0) {
    ssize_t n = ::writev(out_, v, std::min(count, IOV_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the peer is gone; nothing sensible to do with the answer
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
}

void StdioConnection::flushLocked() {
  if (pending_.empty()) return;
  std::vector<iovec> parts;
  parts.reserve(pending_.size() * 2);
  for (std::string& m : pending_) {
    parts.push_back({m.data(), m.size()});
    parts.push_back({const_cast<char*>("\n"), 1});
  }
  writeAll(parts.data(), static_cast<int>(parts.size()));
  pending_.clear();
}

}  // namespace kestrova::mcp
