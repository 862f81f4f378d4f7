// The HTTP request table, driven with requests as a client writes them: an
// access refusal is answered as such, only an allowed GET, POST or DELETE of
// a session the request may use goes on, every reply is a well-formed plain
// answer that does not show the token, and a POST body is planned only when
// it holds nothing the method table refuses.
//
// Input: a byte of flags, then an HTTP request.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mcp/http/routing.hpp"
#include "mcp/server.hpp"

using namespace kestrova;
using kestrova::fuzz::check;
namespace http = kestrova::mcp::http;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view token = "s3cret-Token";

std::optional<std::string_view> header(const bhttp::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// `sent`: what the client itself wrote into the body. A reply may quote
// that back (a malformed message's own version tag, say); the token must
// come from nowhere else.
void checkReply(const http::Reply& r, std::string_view sent = {}) {
  static const unsigned statuses[] = {200, 204, 400, 401, 403, 404, 405, 409, 413, 431};
  bool known = false;
  for (unsigned s : statuses) known = known || s == r.status;
  check(known, "a reply with an unexpected status", std::to_string(r.status));
  check(r.status < 400 || !r.text.empty(), "a refusal without a text");
  const bool quoted = sent.find(token) != std::string_view::npos;
  check(quoted || r.text.find(token) == std::string::npos, "a reply shows the token", r.text);
  check(r.text.find_first_of("\r\n") == std::string::npos, "a reply text with a line break", r.text);
  // Extra header names and values hold no CR or LF that would let a request
  // add a header of its own.
  for (const auto& [name, value] : r.extraHeaders) {
    check(quoted || value.find(token) == std::string::npos, "a reply header shows the token", value);
    check(!name.empty() && name.find_first_of("\r\n: ") == std::string::npos, "a malformed extra header name",
          name);
    check(value.find_first_of("\r\n") == std::string::npos, "an extra header value with a line break", value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];

  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::beast::error_code ec;
  boost::asio::const_buffer rest(data + 1, size - 1);
  while (rest.size() > 0 && !parser.is_done()) {
    size_t used = parser.put(rest, ec);
    if (ec || used == 0) break;
    rest += used;
  }
  if (!parser.is_header_done()) return 0;
  const auto& msg = parser.get();

  http::AccessPolicy policy;
  if (flags & 1) policy.token = std::string(token);
  if (flags & 2) policy.allowedHosts = {"example.com"};
  http::RequestHead head{msg.method(), msg.base(), (flags & 4) != 0, http::SessionLookup::NoHeader};
  if (header(msg, "Mcp-Session-Id"))
    head.session = (flags & 8) ? http::SessionLookup::Known : http::SessionLookup::Unknown;

  http::Route route = http::routeHead(head, policy);
  // A reply may quote a header back (a malformed Last-Event-ID, say); the
  // token may show only where the client itself wrote it outside its
  // Authorization header.
  std::string quotable;
  for (const auto& f : msg)
    if (f.name() != bhttp::field::authorization) quotable.append(f.value().data(), f.value().size());
  checkReply(route.reply, quotable);

  http::AccessRequest ar{head.loopbackConnection, header(msg, "Host"), header(msg, "Origin"),
                         header(msg, "Authorization")};
  auto refusal = http::checkAccess(policy, ar);
  if (refusal && msg.count(bhttp::field::host) <= 1)
    check(route.action == http::Route::Action::Reply && route.reply.status == refusal->status &&
              route.reply.text == refusal->text,
          "an access refusal answered otherwise", route.reply.text);

  const auto method = msg.method();
  switch (route.action) {
    case http::Route::Action::Reply: return 0;
    case http::Route::Action::CloseSession:
      check(method == bhttp::verb::delete_ && head.session == http::SessionLookup::Known && !refusal,
            "a session closed by a request that may not");
      return 0;
    case http::Route::Action::OpenStream:
      check(method == bhttp::verb::get && head.session == http::SessionLookup::Known && !refusal,
            "a stream opened by a request that may not");
      check(mcp::isSupportedVersion(route.version), "a stream of an unsupported revision", route.version);
      return 0;
    case http::Route::Action::ReadBody:
      check(method == bhttp::verb::post && head.session != http::SessionLookup::Unknown && !refusal,
            "a body read for a request that may not");
      // A version no revision knows, on a POST without a session, is read
      // only to tell a stateless client (its body) from an old one.
      // A stateless request's body is checked by its own routing, not the
      // session-based one below.
      if (route.revision == http::Revision::Stateless) return 0;
      if (route.revision == http::Revision::Undecided) {
        check(head.session == http::SessionLookup::NoHeader && !mcp::isSupportedVersion(route.version),
              "a body read to probe a request that needs no probe", route.version);
        return 0;
      }
      check(mcp::isSupportedVersion(route.version), "a body of an unsupported revision", route.version);
      break;
  }

  const std::string& body = msg.body();
  auto plan = http::routeBody(body, route.version);
  if (!plan) {
    checkReply(plan.error(), body);
    check(plan.error().status == 400, "a refused body with another status than 400");
    return 0;
  }
  check(!plan->frame.batch || route.version < mcp::noBatchVersion,
        "a batch planned for a revision without batches");
  for (const auto& m : plan->frame.messages)
    check(!m.rejection, "a body planned with a refused message", body);
  return 0;
}
