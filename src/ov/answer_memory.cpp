#include "ov/answer_memory.hpp"

namespace kestrova::ov {

AnswerMemory::Share::~Share() {
  if (bytes_) memory_->giveBack(bytes_);
}

void AnswerMemory::Share::growTo(uint64_t bytes) {
  if (bytes <= bytes_) return;
  memory_->held_.fetch_add(bytes - bytes_, std::memory_order_acq_rel);
  bytes_ = bytes;
}

void AnswerMemory::giveBack(uint64_t bytes) {
  const uint64_t before = held_.fetch_sub(bytes, std::memory_order_acq_rel);
  // Only the release that crosses the bound can let a waiting exchange
  // start: the others would wake the client for nothing.
  if (limit_ && before >= limit_ && before - bytes < limit_ && onRoom_) onRoom_();
}

}  // namespace kestrova::ov
