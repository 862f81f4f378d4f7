// Beast's reads and writes for the test client, compiled once here rather
// than in every test that talks HTTP.
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>

namespace kestrova::support {

namespace {

// The message comes in by value so that its body can be moved out instead of copied; m.base()
// leaves only the header fields.
Response toResponse(bhttp::response<bhttp::string_body> m) {
  Response r;
  r.status = m.result_int();
  r.headers = m.base();
  r.body = std::move(m.body());
  return r;
}

}  // namespace

Client::Client(uint16_t port) : port_(port), sock_(ioc_) {
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

Client::~Client() = default;

void Client::write(const std::string& method, const std::string& body, const std::string& session,
                   const Headers& extra, const std::string& target) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  Headers h = {{"Host", base::cat("127.0.0.1:", port_)}, {"Accept", "application/json, text/event-stream"}};
  if (!body.empty()) h.push_back({"Content-Type", "application/json"});
  if (!session.empty()) h.push_back({"Mcp-Session-Id", session});
  // A field in `extra` replaces the default of the same name, whatever its case: {"accept",
  // "text/plain"} leaves one Accept field, and {"accept", drop} leaves none.
  for (const auto& [k, v] : extra) {
    std::erase_if(h, [&](const auto& kv) { return beast::iequals(kv.first, k); });
    if (v != drop) h.push_back({k, v});
  }
  for (const auto& [k, v] : h) req.insert(k, v);
  req.body() = body;
  // Runs after the body is set, since the Content-Length is taken from it. A POST with an empty
  // body still announces a length of 0.
  if (!body.empty() || method == "POST") req.prepare_payload();
  bhttp::write(sock_, req);
}

Response Client::read() {
  bhttp::response_parser<bhttp::string_body> p;
  // Without this, Beast fails a body larger than its default limit.
  p.body_limit(boost::none);
  bhttp::read(sock_, buf_, p);
  return toResponse(p.release());
}

Response Client::readHead() {
  // A parser handles one message only, so a new one is made here; it stays in head_ because
  // readRest() continues with it.
  head_.emplace();
  head_->body_limit(boost::none);
  bhttp::read_header(sock_, buf_, *head_);
  auto& m = head_->get();
  Response r;
  r.status = m.result_int();
  r.headers = m.base();
  return r;
}

// Needs a readHead() before it, and blocks until the body is complete.
std::string Client::readRest() {
  bhttp::read(sock_, buf_, *head_);
  return head_->get().body();
}

}  // namespace kestrova::support
