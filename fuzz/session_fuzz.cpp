// JSON-RPC frames through a real session over the in-memory transport: every
// text the server writes is valid JSON-RPC, every answer echoes the id of a
// request the client sent, in its canonical form, and every request gets
// exactly one answer.
//
// Input: one frame per line.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/memory_transport.hpp"
#include "mcp/server.hpp"
#include "mcp/transport.hpp"

using namespace kestrova;
using kestrova::fuzz::check;

namespace {

using ToolResult = base::Expected<mcp::CallToolResult, mcp::RpcError>;
using ReadResult = base::Expected<mcp::ReadResourceResult, mcp::RpcError>;

// A tool of each kind the session tells apart (inline, on a thread of its
// own, failing) and a resource and template. Only "slow" leaves the session's
// thread, since every hand-off costs more than the rest of a run.
const mcp::Server& server() {
  static const mcp::Server* s = [] {
    auto* srv = new mcp::Server({"fuzz", "1"}, {});
    auto echo = [](std::stop_token, const mcp::CallToolRequest& r) {
      return ToolResult(mcp::textResult(r.arguments));
    };
    bool ok =
        srv->addTool({"echo", "", "Echo", R"({"type":"object"})", ""}, echo, mcp::HandlerKind::NeverBlocks) &&
        srv->addTool({"slow", "", "Echo on a thread", R"({"type":"object"})", ""}, echo) &&
        srv->addTool(
            {"fail", "", "Fails", R"({"type":"object"})", ""},
            [](std::stop_token, const mcp::CallToolRequest&) {
              return ToolResult(base::unexpected(mcp::RpcError{-32000, "failed <on purpose>", {}}));
            },
            mcp::HandlerKind::NeverBlocks) &&
        srv->addResource(
            {"test://fixed", "fixed", "Fixed", "", "text/plain"},
            [](std::stop_token, const mcp::ReadResourceRequest& r) {
              mcp::ReadResourceResult res;
              res.contents.push_back({r.uri, "text/plain", "fixed"});
              return ReadResult(res);
            },
            mcp::HandlerKind::NeverBlocks) &&
        srv->addResourceTemplate({"test://items/{item}", "item", "Item", "", "text/plain"},
                                 [](std::stop_token, const mcp::ReadResourceRequest& r) {
                                   mcp::ReadResourceResult res;
                                   res.contents.push_back({r.uri, "text/plain", "item"});
                                   return ReadResult(res);
                                 });
    if (!ok) kestrova::fuzz::fail("the fuzz server's features do not register");
    return srv;
  }();
  return *s;
}

// The ids of the requests in a frame, as the server must echo them: a
// string id in the writer's form, an integer as written. Found here from the
// parsed frame, apart from the session's own decoding.
void requestIds(const json::Value& frame, std::vector<std::string>& out) {
  auto one = [&out](const json::Value& m) {
    if (!m.isObject() || !m.find("method")) return;
    const json::Value* id = m.find("id");
    if (!id || id->isNull()) return;
    std::string text;
    if (id->isString())
      json::appendString(text, id->text);
    else
      text = id->text;
    out.push_back(std::move(text));
  };
  if (frame.isArray())
    for (const auto& m : frame.items) one(m);
  else
    one(frame);
}

void checkMessage(std::string_view text, const json::Value& m, std::map<std::string, int>& answered) {
  check(m.isObject(), "the server wrote a message that is no object", text);
  const json::Value* version = m.find("jsonrpc");
  check(version && version->isString() && version->text == "2.0", "a message without jsonrpc 2.0", text);
  const json::Value* id = m.find("id");
  if (!id) {
    check(m.find("method") != nullptr, "a message with neither id nor method", text);
    return;
  }
  const json::Value* result = m.find("result");
  const json::Value* error = m.find("error");
  check((result != nullptr) != (error != nullptr), "an answer without exactly one of result and error", text);
  if (error) {
    const json::Value* code = error->find("code");
    const json::Value* message = error->find("message");
    check(error->isObject() && code && code->kind == json::Kind::Number &&
              code->text.find_first_of(".eE") == std::string::npos && message && message->isString(),
          "a malformed error object", text);
  }
  ++answered[std::string(text.substr(id->begin, id->end - id->begin))];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> frames;
  for (size_t start = 0; start <= in.size() && frames.size() < 32;) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    if (nl > start) frames.push_back(in.substr(start, nl - start));
    start = nl + 1;
  }

  // The requests sent, and those up to the first frame the session may end
  // on (one it cannot decode, or a batch, which a revision can refuse).
  std::map<std::string, int> sent, surely;
  bool stopped = false;
  for (auto f : frames) {
    auto v = json::parse(f);
    bool decodes = mcp::decodeFrame(f).has_value();
    if (!decodes || (v && v->isArray())) stopped = true;
    if (!v || !decodes) break;
    std::vector<std::string> ids;
    requestIds(*v, ids);
    for (auto& id : ids) {
      ++sent[id];
      if (!stopped) ++surely[id];
    }
  }

  // The whole input is written and closed before the session starts: it
  // reads to the end on this thread, and its answers wait in the channel.
  auto [serverEnd, clientEnd] = mcp::memoryPair();
  for (auto f : frames) clientEnd->write(std::string(f));
  clientEnd->close();
  base::Expected<void> served = mcp::serveConnection(server(), *serverEnd);
  serverEnd->close();

  std::map<std::string, int> answered;
  for (;;) {
    auto text = clientEnd->readWithin(std::chrono::seconds(10));
    check(text.has_value(), "reading the server's output failed");
    if (!*text) break;
    const std::string& t = **text;
    auto v = json::parse(t);
    check(v.has_value(), "the server wrote invalid JSON", t);
    if (v->isArray()) {
      check(!v->items.empty(), "the server wrote an empty batch answer", t);
      for (const auto& item : v->items) checkMessage(t, item, answered);
    } else {
      checkMessage(t, *v, answered);
    }
  }

  for (const auto& [id, n] : answered)
    check(sent.count(id) && n <= sent[id], "an answer to an id no request carried, or too many answers", id);
  // A session that ended early may still have answered an id it shares
  // with a request past the point it could stop on, so there only a floor holds.
  for (const auto& [id, n] : (served ? sent : surely))
    check(answered.count(id) && (served ? answered[id] == n : answered[id] >= n), "a request went unanswered",
          id);
  return 0;
}
