#pragma once

// The TLS side of the fake Orvalis server: a listener that completes the TLS
// handshake and then passes the bytes both ways to a plain listener on
// loopback, so that every scripted behaviour of the plain server works over
// HTTPS unchanged.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "support/fake_orvalis.hpp"

namespace kestrova::testing {

class TlsFront {
 public:
  // Listens on host:port (0: the system picks) and forwards to innerPort on
  // 127.0.0.1. Runs on the threads that run `ioc`. Throws when the files do
  // not load or it cannot listen.
  TlsFront(boost::asio::io_context& ioc, const std::string& host, uint16_t port, uint16_t innerPort,
           const TlsServerFiles& files);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t port() const;
  // Closes the listener and every connection; the caller then joins the
  // threads that run the context.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
