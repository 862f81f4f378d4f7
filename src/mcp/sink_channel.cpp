#include "mcp/sink_channel.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/methods.hpp"
#include "mcp/session.hpp"
#include "mcp/stateless.hpp"

namespace kestrova::mcp {

SinkChannel::SinkChannel(std::shared_ptr<Sink> sink, std::string progressToken, std::stop_token stop,
                         int logFloor)
    : sink_(std::move(sink)), token_(std::move(progressToken)), stop_(std::move(stop)), logFloor_(logFloor) {}

bool SinkChannel::notify(std::string_view method, std::string_view params) {
  if (logFloor_ != unfiltered && method == outgoing::logMessage) {
    if (logFloor_ < 0) return false;
    auto p = json::parse(params);
    const json::Value* l = p && p->isObject() ? p->find("level") : nullptr;
    if (!l || !l->isString() || logLevelRank(l->text) < logFloor_) return false;
  }
  std::string message = encodeNotification(method, params);
  // Held while the sink takes the message: close() waits for it, so the
  // answer, sent after close(), is handed over after it.
  std::lock_guard lock(mu_);
  if (!sink_ || stop_.stop_requested()) return false;
  sink_->notify(std::move(message));
  return true;
}

bool SinkChannel::progress(double progress, std::string_view message) {
  if (token_.empty()) return false;
  std::string params;
  json::Writer w(params);
  w.beginObject().key("progressToken").raw(token_).key("progress");
  // Whole seconds and counts are written as integers, as a client expects.
  // (No floor(): the program does not load libm for this.)
  if (progress > -9e15 && progress < 9e15 &&
      progress == static_cast<double>(static_cast<int64_t>(progress))) {
    w.integer(static_cast<int64_t>(progress));
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(progress) ? progress : 0.0);
    w.raw(buf);
  }
  if (!message.empty()) w.key("message").string(message);
  w.endObject();
  return notify(outgoing::progress, params);
}

void SinkChannel::close() {
  std::shared_ptr<Sink> gone;
  std::lock_guard lock(mu_);
  // The sink may be the last reference to a POST's stream; it is let go
  // after the lock, not under it.
  gone = std::move(sink_);
}

}  // namespace kestrova::mcp
