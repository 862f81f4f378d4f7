#pragma once

// A small HTTP client for tests of the Streamable HTTP transport: plain
// request and response exchange over one kept-alive connection (Beast), the
// event-stream reader that checks the exact event form, and the messages of a
// session's first steps.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "json/value.hpp"

namespace kestrova::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A plain socket connected to the loopback port, for tests that send raw
// bytes (a head cut short, a flood of connections); -1 when refused.
inline int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
// Whether something accepts connections on the loopback port.
inline bool listening(uint16_t port) {
  const int fd = connectTo(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}
// What the peer sent on `fd` until it closed, or nullopt when it had not
// closed within `limit`.
inline std::optional<std::string> readToClose(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}
// Whether the peer closed `fd` within `limit`, whatever it sent before.
inline bool closedWithin(int fd, std::chrono::milliseconds limit) {
  return readToClose(fd, limit).has_value();
}
inline constexpr const char* drop = "\x01drop";  // a header value that removes the default header

struct Response {
  unsigned status = 0;
  bhttp::fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();

  void write(const std::string& method, const std::string& body, const std::string& session = {},
             const Headers& extra = {}, const std::string& target = "/mcp");
  Response read();

  // The head of a response whose body goes on (a standalone stream).
  Response readHead();
  // The rest of that response, once it ends.
  std::string readRest();

  Response send(const std::string& method, const std::string& body, const std::string& session = {},
                const Headers& extra = {}, const std::string& target = "/mcp") {
    write(method, body, session, extra, target);
    return read();
  }

  tcp::socket& socket() { return sock_; }

 private:
  uint16_t port_;
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<bhttp::response_parser<bhttp::string_body>> head_;
};

// The messages of an event stream, checking the exact event form.
inline std::vector<std::string> events(const std::string& body) {
  static const std::string head = "event: message\ndata: ";
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    if (body.compare(pos, head.size(), head) != 0) {
      ADD_FAILURE() << "not an event at " << pos << ": " << body.substr(pos, 80);
      break;
    }
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated event";
      break;
    }
    std::string data = body.substr(pos + head.size(), end - pos - head.size());
    EXPECT_EQ(data.find('\n'), std::string::npos);
    out.push_back(data);
    pos = end + 2;
  }
  return out;
}

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

inline std::string initialize(int id = 1, std::string_view version = "2025-06-18") {
  return base::cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":"initialize","params":{"protocolVersion":")",
                   version, R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
}
inline const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
inline std::string request(int id, std::string_view method, std::string_view params = "") {
  std::string out = base::cat(R"({"jsonrpc":"2.0","id":)", id, R"(,"method":")", method, "\"");
  if (!params.empty()) out += base::cat(",\"params\":", params);
  return out + "}";
}
inline std::string callTool(int id, std::string_view name, std::string_view args = "{}") {
  return request(id, "tools/call", base::cat(R"({"name":")", name, R"(","arguments":)", args, "}"));
}

// A fully initialized session on the client's connection.
inline std::string openSession(Client& c, std::string_view version = "2025-06-18") {
  Response r = c.send("POST", initialize(1, version));
  EXPECT_EQ(r.status, 200u);
  std::string id = r.header("Mcp-Session-Id");
  EXPECT_EQ(c.send("POST", initialized, id, {{"Mcp-Protocol-Version", std::string(version)}}).status, 202u);
  return id;
}

}  // namespace kestrova::support
