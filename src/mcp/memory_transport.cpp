/*
 * Joins two ends through a pair of shared channels, each a queue with its own lock, where one
 * end's output is the other's input. close() marks only the output channel, so traffic the other
 * way can go on until the peer closes too.
 */
#include "mcp/memory_transport.hpp"

namespace kestrova::mcp {

base::Expected<std::optional<std::string>> MemoryConnection::read() {
  std::unique_lock lock(in_->mu);
  in_->cv.wait(lock, [&] { return !in_->texts.empty() || in_->closed; });
  // Texts come before the closed flag: only an empty queue after waking means the end, so what was
  // written before the close is still delivered.
  if (in_->texts.empty()) return std::optional<std::string>();
  std::string text = std::move(in_->texts.front());
  in_->texts.pop_front();
  return std::optional<std::string>(std::move(text));
}

base::Expected<std::optional<std::string>> MemoryConnection::readWithin(std::chrono::milliseconds limit) {
  std::unique_lock lock(in_->mu);
  if (!in_->cv.wait_for(lock, limit, [&] { return !in_->texts.empty() || in_->closed; }))
    return base::unexpected(base::Error("no message within the time limit"));
  if (in_->texts.empty()) return std::optional<std::string>();
  std::string text = std::move(in_->texts.front());
  in_->texts.pop_front();
  return std::optional<std::string>(std::move(text));
}

void MemoryConnection::write(std::string message) {
  {
    std::lock_guard lock(out_->mu);
    if (out_->closed) return;
    out_->texts.push_back(std::move(message));
  }
  out_->cv.notify_all();
}

void MemoryConnection::close() {
  {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
  }
  out_->cv.notify_all();
}

std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>> memoryPair() {
  auto aToB = std::make_shared<MemoryConnection::Channel>();
  auto bToA = std::make_shared<MemoryConnection::Channel>();
  // Each end reads the channel the other writes, hence the swapped arguments.
  return {std::unique_ptr<MemoryConnection>(new MemoryConnection(bToA, aToB)),
          std::unique_ptr<MemoryConnection>(new MemoryConnection(aToB, bToA))};
}

}  // namespace kestrova::mcp
