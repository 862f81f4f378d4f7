/*
 * Turns a reply into the bytes a connection writes. The head is built in a short-lived arena and
 * serialised to a string, while the body parts travel beside it unserialised. Interim and event
 * stream heads come from the same builder, and those that do not vary are built once and kept.
 */
#include "mcp/http/responses.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <memory_resource>

namespace kestrova::mcp::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// A head's fields live only until it is serialised, so they come from an
// arena on the stack: Beast's fields otherwise allocate a node per field.
using ArenaFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;
using Head = bhttp::message<false, bhttp::empty_body, ArenaFields>;

class HeadBuilder {
 public:
  explicit HeadBuilder(bhttp::status status) : head_(bhttp::response_header<ArenaFields>(&arena_)) {
    head_.result(status);
    head_.version(11);
  }
  Head& operator*() { return head_; }
  Head* operator->() { return &head_; }

  std::string serialise() {
    std::string out;
    // Only the head: an event stream's head says chunked, and its chunks
    // come later.
    bhttp::serializer<false, bhttp::empty_body, ArenaFields> sr(head_);
    sr.split(true);
    beast::error_code ec;
    while (!ec && !sr.is_header_done())
      sr.next(ec, [&](beast::error_code&, const auto& bufs) {
        for (boost::asio::const_buffer b : beast::buffers_range_ref(bufs))
          out.append(static_cast<const char*>(b.data()), b.size());
        // Tells the serializer these bytes are taken; without it next() would offer them again and
        // the loop would not end.
        sr.consume(beast::buffer_bytes(bufs));
      });
    return out;
  }

 private:
  // The order of these three matters: the head allocates from the arena, and the arena from the
  // storage, so each must outlive the one after it. Fields beyond 1024 bytes spill to the heap.
  alignas(std::max_align_t) char storage_[1024];
  std::pmr::monotonic_buffer_resource arena_{storage_, sizeof storage_};
  Head head_;
};

}  // namespace

PlainResponse plainResponse(Reply r, bool close, bool headOnly) {
  HeadBuilder res(bhttp::int_to_status(r.status));
  PlainResponse out;
  if (r.json) {
    out.body = std::move(r.text);
    out.lasting = r.lasting;
    out.rest = std::move(r.rest);
    res->set(bhttp::field::content_type, "application/json");
  } else if (!r.text.empty()) {
    out.body = std::move(r.text);
    // The newline counts towards Content-Length: a text of 9 bytes is sent as 10.
    out.body += '\n';
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
  }
  // A 204 must not carry Content-Length. Any other empty answer says 0, so that the client does
  // not wait for a body.
  if (r.status != 204)
    res->set(bhttp::field::content_length,
             std::to_string(out.body.size() + out.lasting.size() + out.rest.size()));
  // insert() keeps fields of the same name side by side, where set() would replace the earlier
  // one.
  for (auto& [name, value] : r.extraHeaders) res->insert(name, value);
  if (close) res->set(bhttp::field::connection, "close");
  // Dropped only after the length was taken, so a HEAD answer states the size its body would have
  // had.
  if (headOnly) {
    out.body.clear();
    out.lasting = {};
    out.rest.clear();
  }
  out.head = res.serialise();
  return out;
}

std::string_view continueResponse() {
  // Static, so the view outlives the asynchronous write that sends it.
  static const std::string head = HeadBuilder(bhttp::status::continue_).serialise();
  return head;
}

std::string eventStreamHead(bool chunked, std::string_view sessionId) {
  HeadBuilder head(bhttp::status::ok);
  head->set(bhttp::field::content_type, "text/event-stream");
  head->set(bhttp::field::cache_control, "no-cache, no-transform");
  head->set(bhttp::field::connection, "keep-alive");
  if (!sessionId.empty()) head->set("Mcp-Session-Id", sessionId);
  if (chunked) head->set(bhttp::field::transfer_encoding, "chunked");
  return head.serialise();
}

std::string_view eventStreamHead(bool chunked) {
  static const std::string chunkedHead = eventStreamHead(true, {});
  static const std::string plainHead = eventStreamHead(false, {});
  return chunked ? chunkedHead : plainHead;
}

}  // namespace kestrova::mcp::http
