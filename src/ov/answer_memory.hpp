#pragma once

// The bound on the memory that the answers of one HTTP client's exchanges
// take together (KESTROVA_MAX_ANSWER_MEMORY). A large statistics answer is
// held three times over on its way to the assistant (the body, the rows
// decoded from it, the text written from those), so a burst of large
// reports could take many gigabytes at once. Each answer takes a share as
// its body arrives; the share is given back only when the caller drops it,
// which a report does once its text has been handed over. While the shares
// together reach the bound, no new exchange starts: the client keeps it
// waiting in its queue. An exchange always starts when nothing is held, so
// one answer larger than the whole bound is still served.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrova::ov {

class AnswerMemory : public std::enable_shared_from_this<AnswerMemory> {
 public:
  // One answer's part of the bound. It only grows; the whole of it is given
  // back when it is destroyed, on whichever thread drops the last copy.
  class Share {
   public:
    explicit Share(std::shared_ptr<AnswerMemory> memory) : memory_(std::move(memory)) {}
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Counts the answer as `bytes` large, when that is more than so far.
    void growTo(uint64_t bytes);
    uint64_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<AnswerMemory> memory_;
    uint64_t bytes_ = 0;  // changed by the client's thread only
  };

  // `limit` 0: no bound. `onRoom` is called, on the thread that gave the
  // bytes back, when shares that had reached the bound drop below it again;
  // it must be short and must not take locks held around a Share's end.
  AnswerMemory(uint64_t limit, std::function<void()> onRoom) : limit_(limit), onRoom_(std::move(onRoom)) {}

  // Whether a new exchange may start now.
  bool hasRoom() const { return limit_ == 0 || held_.load(std::memory_order_acquire) < limit_; }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  std::shared_ptr<Share> share() { return std::make_shared<Share>(shared_from_this()); }

 private:
  void giveBack(uint64_t bytes);

  const uint64_t limit_;
  const std::function<void()> onRoom_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace kestrova::ov
