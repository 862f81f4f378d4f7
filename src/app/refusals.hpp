#pragma once

// The HTTP transport tells one observer of its refusals; the metrics and the
// audit record both hear of them through this one.

#include <memory>
#include <vector>

#include "mcp/http/authenticator.hpp"

namespace kestrova::app {

class RefusalFanOut final : public mcp::http::RefusalObserver {
 public:
  // Before serving only: the list is not guarded.
  void add(std::shared_ptr<mcp::http::RefusalObserver> o) { observers_.push_back(std::move(o)); }
  void refused(const mcp::http::Refusal& r) override {
    for (const auto& o : observers_) o->refused(r);
  }

 private:
  std::vector<std::shared_ptr<mcp::http::RefusalObserver>> observers_;
};

}  // namespace kestrova::app
