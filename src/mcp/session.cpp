#include "mcp/session.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/task_runner.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kestrova::mcp {
namespace {

using base::cat;

struct MethodInfo {
  std::string_view name;
  bool notification;
  bool needsParams;
};

constexpr MethodInfo methods[] = {
    {"initialize", false, true},
    {"ping", false, false},
    {"logging/setLevel", false, true},
    {"tools/list", false, false},
    {"tools/call", false, true},
    {"resources/list", false, false},
    {"resources/read", false, true},
    {"resources/templates/list", false, false},
    {"notifications/initialized", true, false},
    {"notifications/cancelled", true, true},
    {"notifications/progress", true, true},
    {"notifications/roots/list_changed", true, false},
};

const MethodInfo* findMethod(std::string_view name) {
  for (const auto& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

// The canonical text of an id found in params (requestId of a cancellation).
std::string idText(const json::Value& v) {
  std::string out;
  if (v.kind == json::Kind::String)
    json::appendString(out, v.text);
  else if (v.kind == json::Kind::Number)
    out = v.text;
  return out;
}

}  // namespace

struct ServerSession::FrameState {
  std::shared_ptr<Sink> sink;
  bool collect = false;
  std::mutex mu;
  size_t outstanding = 1;  // held by accept() until every message was taken
  std::vector<std::string> collected;
};

ServerSession::ServerSession(const Server& server, std::string id, Options opts)
    : server_(server), id_(std::move(id)), opts_(opts) {}

std::string ServerSession::protocolVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool ServerSession::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::optional<base::Error> ServerSession::batchRefusal() const {
  std::lock_guard lock(mu_);
  if (!version_.empty() && version_ >= noBatchVersion)
    return base::Error(cat("JSON-RPC batching is not supported in ", noBatchVersion,
                           " and later (request version: ", version_, ")"));
  return std::nullopt;
}

std::optional<RpcError> ServerSession::check(const Message& m) {
  if (m.type == Message::Type::Response) return std::nullopt;
  const MethodInfo* info = findMethod(m.method);
  bool isNotification = m.type == Message::Type::Notification;
  if (!info) {
    if (isNotification && m.method.starts_with("notifications/")) return std::nullopt;
    return RpcError{codes::methodNotFound, cat("method not found: ", base::quote(m.method)), {}};
  }
  if (info->notification && !isNotification)
    return RpcError{codes::invalidRequest,
                    cat("invalid request: notification ", base::quote(m.method), " has an ID"),
                    {}};
  if (!info->notification && isNotification)
    return RpcError{codes::invalidRequest,
                    cat("invalid request: method ", base::quote(m.method), " is missing an ID"),
                    {}};
  if (info->needsParams && (m.params.empty() || m.params == "null"))
    return RpcError{
        codes::invalidParams, cat("invalid params: method ", base::quote(m.method), " requires params"), {}};
  return std::nullopt;
}

void ServerSession::accept(Frame frame, std::shared_ptr<Sink> sink, std::stop_token frameStop) {
  auto fs = std::make_shared<FrameState>();
  fs->sink = std::move(sink);
  fs->collect = frame.batch && opts_.batchArrays;
  for (const Message& m : frame.messages) {
    if (m.type == Message::Type::Response) continue;  // this server sends no requests
    if (auto err = check(m)) {
      if (m.type == Message::Type::Request) {
        {
          std::lock_guard lock(fs->mu);
          ++fs->outstanding;
        }
        answer(fs, encodeError(m.id, *err));
      } else {
        base::processlog::write(cat("jsonrpc2 error: ", err->message));
      }
      continue;
    }
    if (m.type == Message::Type::Notification) {
      handleNotification(m);
      continue;
    }
    {
      std::lock_guard lock(fs->mu);
      ++fs->outstanding;
    }
    handleRequest(m, fs, frameStop);
  }
  finishOne(fs);
}

void ServerSession::answer(const std::shared_ptr<FrameState>& fs, std::string message) {
  if (fs->collect) {
    {
      std::lock_guard lock(fs->mu);
      fs->collected.push_back(std::move(message));
    }
    return finishOne(fs);
  }
  {
    // Only the last outstanding answer may take the frame's end with it: an
    // earlier one must be sent before its count drops, or the frame could
    // end without it.
    std::unique_lock lock(fs->mu);
    if (fs->outstanding == 1) {
      fs->outstanding = 0;
      lock.unlock();
      return fs->sink->sendLast(std::move(message));
    }
  }
  fs->sink->send(std::move(message));
  finishOne(fs);
}

void ServerSession::finishOne(const std::shared_ptr<FrameState>& fs) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(fs->mu);
    if (--fs->outstanding != 0) return;
    batch.swap(fs->collected);
  }
  if (!batch.empty()) {
    size_t n = 2;
    for (const auto& s : batch) n += s.size() + 1;
    std::string out;
    out.reserve(n);
    out += '[';
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i) out += ',';
      out += batch[i];
    }
    out += ']';
    return fs->sink->sendLast(std::move(out));
  }
  fs->sink->complete();
}

void ServerSession::handleNotification(const Message& m) {
  if (m.method == "notifications/initialized") {
    std::unique_lock lock(mu_);
    if (!initializeSeen_) {
      lock.unlock();
      server_.log(Level::Error, "initialized before initialize");
      return;
    }
    if (initialized_) {
      lock.unlock();
      server_.log(Level::Error, "duplicate initialized notification");
      return;
    }
    initialized_ = true;
    lock.unlock();
    server_.log(Level::Info, "session initialized");
    return;
  }
  if (m.method == "notifications/cancelled") {
    auto p = json::parse(m.params);
    if (!p || !p->isObject()) return;
    const json::Value* rid = p->find("requestId");
    if (!rid) return;
    std::string key = idText(*rid);
    std::lock_guard lock(mu_);
    auto [b, e] = running_.equal_range(key);
    for (auto it = b; it != e; ++it) it->second.request_stop();
    return;
  }
  // Other notifications (progress, roots) need nothing from this server.
}

void ServerSession::handleRequest(const Message& m, const std::shared_ptr<FrameState>& fs,
                                  std::stop_token frameStop) {
  const std::string& method = m.method;
  if (method == "initialize") {
    auto p = json::parse(m.params);
    if (!p || !p->isObject()) {
      answer(fs, encodeError(m.id, RpcError{codes::invalidParams, "invalid params: expected an object", {}}));
      return;
    }
    std::string requested;
    if (const json::Value* v = p->find("protocolVersion"); v && v->isString()) requested = v->text;
    std::string result = server_.initializeResult(requested);
    {
      std::lock_guard lock(mu_);
      initializeSeen_ = true;
      version_ = isSupportedVersion(requested) ? requested : std::string(fallbackVersion);
    }
    answer(fs, encodeResult(m.id, result));
    return;
  }
  if (method == "ping") {
    answer(fs, encodeResult(m.id, "{}"));
    return;
  }
  bool ready;
  {
    std::lock_guard lock(mu_);
    ready = initialized_;
  }
  if (!ready) {
    server_.log(Level::Error, "method invalid during initialization");
    answer(fs, encodeError(m.id, RpcError{0,
                                          cat("method ", base::quote(method),
                                              " is invalid during session initialization"),
                                          {}}));
    return;
  }
  if (method == "logging/setLevel") {
    server_.log(Level::Info, "client log level set");
    answer(fs, encodeResult(m.id, "{}"));
    return;
  }
  std::stop_source stop;
  std::unordered_multimap<std::string, std::stop_source>::iterator slot;
  {
    std::lock_guard lock(mu_);
    slot = running_.emplace(m.id, stop);
    ++inflight_;
  }
  auto self = shared_from_this();
  auto run = [self, fs, m, stop, slot, frameStop] {
    base::Expected<std::string, RpcError> r = std::string();
    std::stop_token token = stop.get_token();
    std::stop_callback linked(frameStop, [stop]() mutable { stop.request_stop(); });
    if (m.method == "tools/list")
      r = self->server_.listTools(m.params);
    else if (m.method == "resources/list")
      r = self->server_.listResources(m.params);
    else if (m.method == "resources/templates/list")
      r = self->server_.listResourceTemplates(m.params);
    else if (m.method == "tools/call")
      r = self->server_.callTool(token, self->id_, m.params);
    else if (m.method == "resources/read")
      r = self->server_.readResource(token, self->id_, m.params);
    {
      std::lock_guard lock(self->mu_);
      self->running_.erase(slot);
    }
    self->answer(fs, r ? encodeResult(m.id, *r) : encodeError(m.id, r.error()));
    std::lock_guard lock(self->mu_);
    if (--self->inflight_ == 0) self->idle_.notify_all();
  };
  if (server_.neverBlocks(method, m.params))
    run();
  else
    base::TaskRunner::shared().post(std::move(run));
}

void ServerSession::cancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, stop] : running_) stop.request_stop();
}

void ServerSession::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return inflight_ == 0; });
}

}  // namespace kestrova::mcp
