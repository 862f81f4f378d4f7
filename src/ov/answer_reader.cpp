#include "ov/answer_reader.hpp"

#include <strings.h>

#include <algorithm>
#include <limits>

#include "base/memory.hpp"
#include "base/strings.hpp"

namespace kestrova::ov {
namespace {

// The most room taken ahead on the word of a Content-Length header when the
// answer's size has no limit; a body beyond it grows as it arrives.
constexpr uint64_t maxReserve = uint64_t{1} << 30;

int64_t parseLength(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    // A figure past what int64 holds is over every limit anyway.
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::numeric_limits<int64_t>::max();
    n = n * 10 + (v[i] - '0');
  }
  return n;
}

}  // namespace

bool AnswerReader::redirect() const {
  long s = status_;
  return hasLocation_ && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
}

bool AnswerReader::header(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer: an interim one, a redirect, or the final one.
    status_ = 0;
    headersDone_ = false;
    hasLocation_ = false;
    contentLength_ = -1;
    body_.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i)
        code = code * 10 + (line[i] - '0');
      status_ = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    headersDone_ = true;
    if (answered() && maxBody_ && contentLength_ > 0 && static_cast<uint64_t>(contentLength_) > maxBody_) {
      overLimit_ = true;
      return false;
    }
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    hasLocation_ = true;
  } else if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    contentLength_ = parseLength(line.substr(15));
  }
  return true;
}

// Large bodies grow in big steps, on memory advised for huge pages: reading
// tens of megabytes otherwise spends more time in page faults than in I/O.
// No step goes past the limit, so nothing larger is ever held.
void AnswerReader::makeRoom(size_t want) {
  if (want <= body_.capacity()) return;
  size_t ceiling = maxBody_ ? static_cast<size_t>(maxBody_) : std::numeric_limits<size_t>::max();
  // reserve() would round a step smaller than the capacity so far up to
  // twice it, past the ceiling; a fresh string takes exactly what it is given.
  std::string grown;
  grown.reserve(std::max(want, std::min(body_.capacity() * 2, ceiling)));
  grown.append(body_);
  body_.swap(grown);
  if (body_.capacity() >= 4 * base::hugePageSize) base::adviseHugePages(body_.data(), body_.capacity());
}

bool AnswerReader::body(std::string_view data) {
  if (body_.empty() && contentLength_ > 0) {
    uint64_t ahead = std::min<uint64_t>(static_cast<uint64_t>(contentLength_), maxReserve);
    if (maxBody_) ahead = std::min(ahead, maxBody_);
    makeRoom(static_cast<size_t>(ahead));
  }
  if (maxBody_ && body_.size() + data.size() > maxBody_) {
    data = data.substr(0, static_cast<size_t>(maxBody_ - body_.size()));
    overLimit_ = true;
  }
  makeRoom(body_.size() + data.size());
  body_.append(data);
  return !overLimit_;
}

std::string AnswerReader::limitText() const {
  return base::cat("answer larger than the limit of ", maxBody_, " bytes (KESTROVA_ORVALIS_MAX_BODY)");
}

}  // namespace kestrova::ov
