// JSON-RPC frames through a real session over the in-memory transport. What
// the session must do is worked out here apart from its own decoding, from a
// plain parse of each frame and the protocol's rules: which frame ends the
// session (one no message can be read from, or a batch the negotiated
// revision refuses) and with what text, and for every request before it
// exactly one answer, echoing its id in canonical form, whose outcome the
// rules decide where they can: the method check, the wait for
// initialization, and the fixed tools below. Every text the server writes
// must be valid JSON-RPC.
//
// Input: one frame per line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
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

// ---- the protocol's rules, as a client reads them ----

// The methods a session-based client may call or send, with what the rules
// say about each: whether it is a notification, whether it needs params,
// and whether it is answered before the session is initialized.
struct Rule {
  std::string_view name;
  bool notification, needsParams, beforeInit;
};
constexpr Rule rules[] = {
    {"initialize", false, true, true},
    {"ping", false, false, true},
    {"logging/setLevel", false, true, false},
    {"tools/list", false, false, false},
    {"tools/call", false, true, false},
    {"resources/list", false, false, false},
    {"resources/read", false, true, false},
    {"resources/templates/list", false, false, false},
    {"server/discover", false, false, true},
    {"notifications/initialized", true, false, false},
    {"notifications/cancelled", true, true, false},
    {"notifications/progress", true, true, false},
    {"notifications/roots/list_changed", true, false, false},
};

const Rule* ruleOf(std::string_view method) {
  for (const auto& r : rules)
    if (r.name == method) return &r;
  return nullptr;
}

constexpr std::string_view knownRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view fallbackRevision = "2025-06-18";
constexpr std::string_view firstWithoutBatches = "2025-06-18";
constexpr std::string_view statelessVersionKey = "io.modelcontextprotocol/protocolVersion";

// One message of a frame, as the rules see it.
struct Read {
  const json::Value* value = nullptr;
  std::string id;  // canonical: a string in the writer's form, an integer as written; empty: none
  const json::Value* method = nullptr;
};

// Why a message cannot be read, or nullopt when it can.
std::optional<std::string> readMessage(const json::Value& m, Read& out) {
  out.value = &m;
  if (!m.isObject()) return "not an object";
  const json::Value* version = m.find("jsonrpc");
  if (!version || !version->isString() || version->text != "2.0") return "no jsonrpc 2.0";
  if (const json::Value* id = m.find("id"); id && !id->isNull()) {
    if (id->isString())
      json::appendString(out.id, id->text);
    else if (id->kind == json::Kind::Number && id->text.find_first_of(".eE") == std::string::npos)
      out.id = id->text;
    else
      return "an id that is neither a string nor an integer";
  }
  out.method = m.find("method");
  if (out.method && !out.method->isString()) return "a method that is no string";
  if (!out.method && out.id.empty()) return "neither method nor id";
  return std::nullopt;
}

// What the answer to one request must be.
struct Want {
  enum Kind { Empty, EchoText, Error, Result, Any } kind = Any;
  int64_t code = 0;  // Error
  std::string text;  // EchoText
  std::string describe() const {
    switch (kind) {
      case Empty: return "the result {}";
      case EchoText: return "an echo of " + text;
      case Error: return "error " + std::to_string(code);
      case Result: return "a result";
      default: return "any answer";
    }
  }
};

Want kind(Want::Kind k) {
  Want w;
  w.kind = k;
  return w;
}

Want error(int64_t code) {
  Want w = kind(Want::Error);
  w.code = code;
  return w;
}

// The session as the rules see it.
struct Model {
  bool initializeSeen = false, initialized = false;
  std::string revision;                              // negotiated by the last initialize; empty before
  std::map<std::string, std::vector<Want>> answers;  // by request id

  bool refusesBatches() const { return !revision.empty() && revision >= firstWithoutBatches; }

  void notification(const Read& m) {
    if (m.method->text == "notifications/initialized" && initializeSeen) initialized = true;
  }

  // `frame` is the text the values were parsed from: a tool's arguments
  // reach it as the bytes the client wrote.
  Want request(std::string_view frame, const Read& m) {
    const std::string& method = m.method->text;
    const json::Value* params = m.value->find("params");
    const bool noParams = !params || params->isNull();
    const json::Value* meta = params && params->isObject() ? params->find("_meta") : nullptr;
    if (method == "server/discover" || (meta && meta->isObject() && meta->find(statelessVersionKey)))
      return {};  // a request of the stateless revision: answered, whatever it says
    const Rule* rule = ruleOf(method);
    if (!rule) return error(-32601);
    if (rule->notification) return error(-32600);
    if (rule->needsParams && noParams) return error(-32602);
    if (!rule->beforeInit && !initialized) return error(0);
    if (method == "ping") return kind(Want::Empty);
    if (method == "initialize") {
      if (!params->isObject()) return error(-32602);
      const json::Value* asked = params->find("protocolVersion");
      std::string_view wanted = asked && asked->isString() ? std::string_view(asked->text) : "";
      initializeSeen = true;
      revision =
          std::find(std::begin(knownRevisions), std::end(knownRevisions), wanted) != std::end(knownRevisions)
              ? wanted
              : fallbackRevision;
      return kind(Want::Result);
    }
    if (method == "tools/call") {
      if (!params->isObject()) return error(-32602);
      const json::Value* name = params->find("name");
      if (!name || !name->isString()) return error(-32602);
      if (name->text == "fail") return error(-32000);
      if (name->text == "slow") return {};  // a cancellation may reach it
      if (name->text != "echo") return error(-32602);
      const json::Value* args = params->find("arguments");
      std::string raw = args ? std::string(frame.substr(args->begin, args->end - args->begin)) : "";
      // The text goes out as a JSON string; bytes that are no valid UTF-8
      // need not survive that as they were.
      if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return kind(Want::Result);
      Want echo = kind(Want::EchoText);
      echo.text = std::move(raw);
      return echo;
    }
    if (method == "resources/read") {
      if (!params->isObject()) return error(-32602);
      const json::Value* uri = params->find("uri");
      if (!uri || !uri->isString()) return error(-32602);
      if (uri->text == "test://fixed") return kind(Want::Result);
      if (!uri->text.starts_with("test://items/")) return error(-32002);
      return {};  // the template decides
    }
    return {};  // the lists and the log level: their own tests say what they answer
  }
};

// How the session must end: nullopt when it reads to the end of its input,
// else the text it ends with (empty where the rules do not fix the text).
std::optional<std::string> play(const std::vector<std::string_view>& frames, Model& model) {
  for (auto f : frames) {
    auto v = json::parse(f);
    if (!v) return v.error().message;
    std::vector<Read> messages;
    if (v->isArray()) {
      if (v->items.empty()) return "empty batch";
      std::set<std::string> ids;
      for (const auto& item : v->items) {
        Read& m = messages.emplace_back();
        if (readMessage(item, m)) return "";
        if (m.method && !m.id.empty() && !ids.insert(m.id).second) return "";
      }
      if (model.refusesBatches())
        return "JSON-RPC batching is not supported in " + std::string(firstWithoutBatches) +
               " and later (request version: " + model.revision + ")";
    } else if (readMessage(*v, messages.emplace_back())) {
      return "";
    }
    for (const auto& m : messages) {
      if (!m.method) continue;  // a response: this server asked nothing
      if (m.id.empty())
        model.notification(m);
      else
        model.answers[m.id].push_back(model.request(f, m));
    }
  }
  return std::nullopt;
}

// ---- what the server wrote ----

void checkMessage(std::string_view text, const json::Value& m,
                  std::map<std::string, std::vector<json::Value>>& got) {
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
  got[std::string(text.substr(id->begin, id->end - id->begin))].push_back(m);
}

bool matches(const Want& want, const json::Value& answer) {
  const json::Value* result = answer.find("result");
  const json::Value* error = answer.find("error");
  switch (want.kind) {
    case Want::Empty: return result && result->isObject() && result->members.empty();
    case Want::EchoText: {
      const json::Value* content = result ? result->find("content") : nullptr;
      if (!content || !content->isArray() || content->items.size() != 1) return false;
      const json::Value* text = content->items[0].find("text");
      return text && text->isString() && text->text == want.text;
    }
    case Want::Error: return error && std::to_string(want.code) == error->find("code")->text;
    case Want::Result: return result != nullptr;
    default: return true;
  }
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
  Model model;
  const std::optional<std::string> ending = play(frames, model);

  // The whole input is written and closed before the session starts: it
  // reads to the end on this thread, and its answers wait in the channel.
  auto [serverEnd, clientEnd] = mcp::memoryPair();
  for (auto f : frames) clientEnd->write(std::string(f));
  clientEnd->close();
  base::Expected<void> served = mcp::serveConnection(server(), *serverEnd);
  serverEnd->close();

  if (ending) {
    check(!served, "the session read on past a frame that ends it", *ending);
    check(ending->empty() || served.error().message == *ending, "the session ended with another text",
          served.error().message + " instead of " + *ending);
  } else {
    check(served.has_value(), "the session ended on a frame it can read",
          served ? "" : served.error().message);
  }

  std::map<std::string, std::vector<json::Value>> got;
  for (;;) {
    auto text = clientEnd->readWithin(std::chrono::seconds(10));
    check(text.has_value(), "reading the server's output failed");
    if (!*text) break;
    const std::string& t = **text;
    auto v = json::parse(t);
    check(v.has_value(), "the server wrote invalid JSON", t);
    if (v->isArray()) {
      check(!v->items.empty(), "the server wrote an empty batch answer", t);
      for (const auto& item : v->items) checkMessage(t, item, got);
    } else {
      checkMessage(t, *v, got);
    }
  }

  for (const auto& [id, answers] : got)
    check(model.answers.count(id) && answers.size() <= model.answers[id].size(),
          "an answer to an id no request before the session's end carried, or too many answers", id);
  // Each request's answer, the fixed expectations first: a looser one could
  // otherwise take the answer a fixed one needs.
  for (auto& [id, wanted] : model.answers) {
    std::vector<json::Value>& answers = got[id];
    check(answers.size() == wanted.size(), "a request went unanswered", id);
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const Want& a, const Want& b) { return a.kind < b.kind; });
    std::vector<bool> taken(answers.size(), false);
    for (const auto& w : wanted) {
      size_t i = 0;
      while (i < answers.size() && (taken[i] || !matches(w, answers[i]))) ++i;
      check(i < answers.size(), "an answer is not what the rules say",
            "id " + id + ": wanted " + w.describe());
      taken[i] = true;
    }
  }
  return 0;
}
