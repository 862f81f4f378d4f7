#include "mcp/http/routing.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "base/strings.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using base::cat;

// Taken when a request names none: the last revision before the header
// existed.
constexpr std::string_view defaultVersion = "2025-03-26";

std::string protocolVersionList() {
  std::string out;
  for (auto v : supportedVersions) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

std::optional<std::string_view> header(const bhttp::fields& f, bhttp::field name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> header(const bhttp::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

struct Accepts {
  bool json = false;
  bool stream = false;
};

// Every Accept header, split at commas and trimmed; the wildcards that cover
// a type count for it.
Accepts accepts(const bhttp::fields& f) {
  Accepts a;
  auto [b, e] = f.equal_range(bhttp::field::accept);
  for (auto it = b; it != e; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    for (;;) {
      auto comma = rest.find(',');
      std::string_view v = base::trimBlanks(rest.substr(0, comma));
      if (v == "application/json" || v == "application/*") a.json = true;
      if (v == "text/event-stream" || v == "text/*") a.stream = true;
      if (v == "*/*") a.json = a.stream = true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return a;
}

// Event ids this server would have handed out look like "<stream>_<index>".
bool wellFormedEventId(std::string_view id) {
  auto us = id.find('_');
  if (us == std::string_view::npos || id.find('_', us + 1) != std::string_view::npos) return false;
  std::string_view idx = id.substr(us + 1);
  if (idx.empty() || idx.size() > 18) return false;
  for (char c : idx)
    if (c < '0' || c > '9') return false;
  return true;
}

Route answer(Reply r) { return Route{Route::Action::Reply, std::move(r), {}}; }

}  // namespace

Route routeHead(const RequestHead& req, const AccessPolicy& access) {
  const auto& h = req.headers;
  if (h.count(bhttp::field::host) > 1) return answer({400, "Bad Request: multiple Host headers", {}, true});

  AccessRequest ar;
  ar.loopbackConnection = req.loopbackConnection;
  ar.host = header(h, bhttp::field::host);
  ar.origin = header(h, bhttp::field::origin);
  ar.authorization = header(h, bhttp::field::authorization);
  if (auto refusal = checkAccess(access, ar))
    return answer({refusal->status, std::string(refusal->text),
                   refusal->bearerChallenge ? "WWW-Authenticate: Bearer\r\n" : "", false});

  const bool isGet = req.method == bhttp::verb::get;
  const bool isPost = req.method == bhttp::verb::post;
  const bool isDelete = req.method == bhttp::verb::delete_;
  const Accepts acc = accepts(h);
  if (isGet && !acc.stream) return answer({400, "Accept must contain 'text/event-stream' for GET requests"});
  if (!isGet && !isDelete && !(acc.json && acc.stream))
    return answer({400, "Accept must contain both 'application/json' and 'text/event-stream'"});

  if (req.session == SessionLookup::Unknown) return answer({404, "session not found"});
  const bool known = req.session == SessionLookup::Known;
  if (isDelete) {
    if (!known) return answer({400, "Bad Request: DELETE requires an Mcp-Session-Id header"});
    return Route{Route::Action::CloseSession, Reply{204}, {}};
  }
  if (isGet && !known) return answer({400, "Bad Request: GET requires an Mcp-Session-Id header"});
  if (!isGet && !isPost) return answer({405, "Method Not Allowed", "Allow: GET, POST, DELETE\r\n"});

  auto v = header(h, "Mcp-Protocol-Version");
  std::string version(v && !v->empty() ? *v : defaultVersion);
  if (!isSupportedVersion(version))
    return answer({400, cat("Bad Request: Unsupported protocol version (supported versions: ",
                            protocolVersionList(), ")")});

  auto last = header(h, "Last-Event-ID");
  if (isGet) {
    if (last) {
      if (!wellFormedEventId(*last))
        return answer({400, cat("malformed Last-Event-ID ", base::quote(*last))});
      return answer({400, "stream replay unsupported"});
    }
    return Route{Route::Action::OpenStream, Reply{200}, std::move(version)};
  }
  if (last) return answer({400, "can't send Last-Event-ID for POST request"});
  return Route{Route::Action::ReadBody, Reply{200}, std::move(version)};
}

std::optional<Reply> replyToClaim(HttpSession::Claim claim) {
  switch (claim) {
    case HttpSession::Claim::Conflict: return Reply{409, "stream ID conflicts with ongoing stream"};
    case HttpSession::Claim::Closed: return Reply{404, "session not found"};
    case HttpSession::Claim::Ok: break;
  }
  return std::nullopt;
}

std::optional<Reply> replyToReadError(beast::error_code ec, bool readingBody) {
  if (ec == bhttp::error::body_limit) return Reply{413, "request body too large", {}, true};
  if (readingBody) return Reply{400, "failed to read body", {}, true};
  if (ec == bhttp::error::header_limit) return Reply{431, "request header too large", {}, true};
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == boost::asio::error::eof ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())
    return std::nullopt;
  return Reply{400, "malformed HTTP request", {}, true};
}

base::Expected<PostPlan, Reply> routeBody(std::string_view body, std::string_view version) {
  if (body.empty()) return base::unexpected(Reply{400, "POST requires a non-empty body"});
  auto frame = decodeFrame(body);
  if (!frame) return base::unexpected(Reply{400, cat("malformed payload: ", frame.error().message)});
  if (frame->batch && version >= noBatchVersion)
    return base::unexpected(Reply{400, cat("JSON-RPC batching is not supported in ", noBatchVersion,
                                           " and later (request version: ", version, ")")});
  PostPlan plan;
  for (const Message& m : frame->messages) {
    // The decoder already ran the method check.
    if (m.rejection) return base::unexpected(Reply{400, m.rejection->message});
    if (m.type == Message::Type::Request) {
      plan.hasRequest = true;
      if (m.method == "initialize") plan.initializes = true;
    }
  }
  plan.frame = std::move(*frame);
  return plan;
}

}  // namespace kestrova::mcp::http
