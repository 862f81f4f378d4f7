#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace kestrova::support {

namespace {

bool bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t freeLoopbackPort() {
  unsigned low = 32768, high = 60999;
  // If the file cannot be read, the defaults above stay.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // Below 10000 live the well-known services; with an unusual range that
  // leaves no room, the ports above it are used instead.
  unsigned first = 10000, last = low - 1;
  // A range of 1024 to 60999 gives 61000 to 65535.
  if (low <= 12000) first = high + 1, last = 65535;
  if (first > last) throw std::runtime_error("no loopback port range outside the ephemeral one");
  std::random_device seed;
  std::minstd_rand pick(seed());
  std::uniform_int_distribution<unsigned> in(first, last);
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<uint16_t>(in(pick));
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace kestrova::support
