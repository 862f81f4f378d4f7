#pragma once

// What an HTTP client tells of its exchanges with the Orvalis server, for
// whoever counts them (the metrics of the application). The client calls it
// from its own thread, so an observer must be thread-safe and quick.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kestrova::ov {

// Which Orvalis request an exchange carries.
enum class RequestKind : uint8_t { Other, Stats, Realtime, EditorList };

// "OvStats", "OvRealtime", "OvEditorList", "other".
std::string_view requestKindName(RequestKind k);

// How an exchange ended. An answer whose body could not be read to its end
// ends with the reason the read stopped, not with its status.
enum class ExchangeEnd : uint8_t {
  Answered,   // the final answer arrived whole; see the status
  Timeout,    // the connect or whole-exchange bound passed
  Stall,      // nothing received for the stall bound
  TooLarge,   // the body passed its size bound
  Cancelled,  // the caller stopped it, or the client went away
  Failed,     // anything else: refused connection, TLS, reset, out of memory
};

struct ExchangeRecord {
  RequestKind kind = RequestKind::Other;
  ExchangeEnd end = ExchangeEnd::Failed;
  int status = 0;  // of the final answer; 0 without one
  // From the start of the exchange, waiting for a connection slot included.
  std::chrono::nanoseconds duration{0};
  uint64_t bodyBytes = 0;  // answer body bytes received (after content decoding)
};

class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // An exchange joined (+1) or left (-1) the queue for a connection slot.
  virtual void waiting(int delta) = 0;
  // Once per exchange, just before its caller hears of the outcome.
  virtual void finished(const ExchangeRecord& r) = 0;
};

}  // namespace kestrova::ov
