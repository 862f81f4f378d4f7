#pragma once

// A listener that serves beside the MCP transport on the same I/O threads
// (the admin listener): the transport opens it on its io_context, starts it
// once its own address listens, and stops it when it stops.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/expected.hpp"

namespace kestrova::net {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual uint16_t port() const = 0;
  virtual void start() = 0;
  // Closes the listener and every connection; from any thread. Afterwards
  // nothing of it touches the io_context, which may then be stopped and
  // destroyed.
  virtual void stop() = 0;
};

// Opens a listener on an io_context; its failure to open is the opener's.
using OpenListener = std::function<base::Expected<std::shared_ptr<Listener>>(boost::asio::io_context&)>;

}  // namespace kestrova::net
