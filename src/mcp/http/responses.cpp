#include "mcp/http/responses.hpp"

#include <string>

namespace kestrova::mcp::http {
namespace bhttp = boost::beast::http;

PlainResponse plainResponse(Reply r, bool close, bool headOnly) {
  PlainResponse res(bhttp::int_to_status(r.status), 11);
  if (r.json) {
    res.body() = std::move(r.text);
    res.set(bhttp::field::content_type, "application/json");
  } else if (!r.text.empty()) {
    res.body() = std::move(r.text);
    res.body() += '\n';
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
  }
  if (r.status != 204) res.set(bhttp::field::content_length, std::to_string(res.body().size()));
  for (auto& [name, value] : r.extraHeaders) res.insert(name, value);
  if (close) res.set(bhttp::field::connection, "close");
  if (headOnly) res.body().clear();
  return res;
}

const StreamHead& continueResponse() {
  static const StreamHead head(bhttp::status::continue_, 11);
  return head;
}

StreamHead eventStreamHead(bool chunked, std::string_view sessionId) {
  StreamHead head(bhttp::status::ok, 11);
  head.set(bhttp::field::content_type, "text/event-stream");
  head.set(bhttp::field::cache_control, "no-cache, no-transform");
  head.set(bhttp::field::connection, "keep-alive");
  if (!sessionId.empty()) head.set("Mcp-Session-Id", sessionId);
  if (chunked) head.set(bhttp::field::transfer_encoding, "chunked");
  return head;
}

const StreamHead& eventStreamHead(bool chunked) {
  static const StreamHead chunkedHead = eventStreamHead(true, {});
  static const StreamHead plainHead = eventStreamHead(false, {});
  return chunked ? chunkedHead : plainHead;
}

}  // namespace kestrova::mcp::http
