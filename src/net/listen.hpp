#pragma once

// Opening a listening socket for "host:port", shared by the HTTP listeners:
// the parsing of the address, its lookup, the dual-stack socket of an empty
// host, and the wording of every failure ("listen tcp <address>: ...").

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "net/socket_types.hpp"

namespace kestrova::net {

// Binds and listens on `address` ("host:port"; empty host: all interfaces;
// empty port: any free port).
base::Expected<void> listenOn(Acceptor& acc, boost::asio::io_context& ioc, std::string_view address);

// The error's message, starting in lower case as the log lines around it do.
std::string errorText(const boost::system::error_code& ec);

// Failures of accept() that concern one connection or pass with time (out of
// descriptors): logged and retried rather than ending the listener.
bool temporaryAcceptError(const boost::system::error_code& ec);

}  // namespace kestrova::net
