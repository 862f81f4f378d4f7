/*
 * Turns an address text into a listening socket: listenOn checks the port before anything touches
 * the network, then bindListener gathers endpoints from the host and takes the first that opens,
 * binds and listens. When none does, the caller gets the first failure, not the last. The other
 * functions word an error and tell passing accept failures from final ones.
 */
#include "net/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/strings.hpp"
#include "base/url.hpp"

namespace kestrova::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::cat;

std::string errorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  // The numbers below mean errno values only in the system category. A pending accept ended by
  // closing the acceptor gives operation_aborted, which is not listed, so it counts as final.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EINTR:
    case EAGAIN: return true;
    default: return false;
  }
}

namespace {

base::Expected<void> bindListener(Acceptor& acc, asio::io_context& ioc, const std::string& host,
                                  uint16_t port, std::string_view address) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (host.empty()) {
    // IPv6 comes first because its socket, with v6_only off, also takes IPv4 connections; the IPv4
    // endpoint is tried only when that one fails.
    endpoints = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else if (auto a = asio::ip::make_address(host, ec); !ec) {
    endpoints = {tcp::endpoint(a, port)};
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec)
      return base::unexpected(
          base::Error(cat("listen tcp ", address, ": lookup ", host, ": ", errorText(ec))));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::optional<base::Error> first;
  for (const auto& ep : endpoints) {
    auto fail = [&](std::string_view op) {
      if (!first) first = base::Error(cat("listen tcp ", address, ": ", op, ": ", errorText(ec)));
      boost::system::error_code ignored;
      // The next endpoint reuses this acceptor, and open() fails on one that is already open.
      acc.close(ignored);
    };
    acc.open(ep.protocol(), ec);
    if (ec) {
      fail("socket");
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      fail("bind");
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      fail("listen");
      continue;
    }
    return {};
  }
  if (!first) first = base::Error(cat("listen tcp ", address, ": no address to listen on"));
  return base::unexpected(*first);
}

}  // namespace

base::Expected<void> listenOn(Acceptor& acc, asio::io_context& ioc, std::string_view address) {
  auto hp = base::splitHostPort(address);
  if (!hp) return base::unexpected(base::Error(cat("listen tcp: ", hp.error().message)));
  const std::string& host = hp->first;
  const std::string& portText = hp->second;
  unsigned long port = 0;
  if (!portText.empty()) {
    // At most five digits keeps stoul from throwing on overflow. "65536" passes the digit test and
    // is refused by the range check; an empty port skips both and stays 0.
    bool ok = portText.size() <= 5;
    for (char c : portText) ok = ok && c >= '0' && c <= '9';
    if (ok) port = std::stoul(portText);
    if (!ok || port > 65535)
      return base::unexpected(base::Error(cat("listen tcp: address ", address, ": invalid port")));
  }

  return bindListener(acc, ioc, host, static_cast<uint16_t>(port), address);
}

}  // namespace kestrova::net
