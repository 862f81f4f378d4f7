#pragma once

// What libcurl's header and body callbacks gather during one exchange: the
// status of the answer being read, whether it is the final one, and its body,
// never more of it than the size limit allows.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::ov {

class AnswerReader {
 public:
  explicit AnswerReader(uint64_t maxBody) : maxBody_(maxBody) {}

  // One header line as libcurl hands it over (status line and the empty line
  // that ends the block included). False: the final answer announces a body
  // over the limit, and the transfer must stop.
  bool header(std::string_view line);
  // Bytes of the body. False: the body passed the limit; what fits is kept.
  // May throw std::bad_alloc.
  bool body(std::string_view data);

  // The final answer is in hand: its headers are complete and it is not a
  // redirect that is about to be followed.
  bool answered() const { return headersDone_ && status_ >= 200 && !redirect(); }
  // The headers of a redirect that libcurl follows are complete: a new
  // request, perhaps to another server, comes next.
  bool redirecting() const { return headersDone_ && redirect(); }
  bool overLimit() const { return overLimit_; }
  std::string limitText() const;

  long status() const { return status_; }
  // The body's length as the final answer announced it, never past the
  // limit; 0 when not announced.
  uint64_t announcedLength() const {
    if (contentLength_ <= 0) return 0;
    const auto n = static_cast<uint64_t>(contentLength_);
    return maxBody_ && n > maxBody_ ? maxBody_ : n;
  }
  size_t bodySize() const { return body_.size(); }
  std::string takeBody() { return std::move(body_); }

 private:
  bool redirect() const;
  void makeRoom(size_t want);

  uint64_t maxBody_;  // 0: none
  std::string body_;
  long status_ = 0;
  bool headersDone_ = false;
  bool hasLocation_ = false;
  int64_t contentLength_ = -1;  // as announced; -1 when not
  bool overLimit_ = false;
};

}  // namespace kestrova::ov
