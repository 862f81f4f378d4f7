#pragma once

// Replays transcripts: files that each hold one protocol behaviour as the
// exchange a client sees (the format is in tests/mcp/transcripts/README.md),
// each as its own test over three transports: the in-memory pair, a stdio
// session over OS pipes, and the Streamable HTTP transport on a loopback
// port. A test program names a folder of files and the server they talk to:
//
//   const bool registered = testing::transcript::registerFolder(
//       "Transcripts", dir, [] { return std::make_shared<...>(); });
//
// UPDATE_TRANSCRIPTS=1 rewrites each file's "<" lines from what the server
// actually sent, over the first transport the file applies to (memory, then
// pipe), keeping comments, client lines and directives; read the diff
// before committing it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "mcp/harness.hpp"
#include "mcp/http/server.hpp"
#include "mcp/log.hpp"
#include "mcp/memory_transport.hpp"
#include "mcp/server.hpp"
#include "mcp/transport.hpp"
#include "support/http_client.hpp"

namespace kestrova::testing::transcript {

namespace fs = std::filesystem;

inline constexpr auto answerLimit = std::chrono::seconds(10);  // only a broken server waits this long

// For servers whose log would only clutter the test output.
class QuietLog : public mcp::LogHandler {
 public:
  bool enabled(mcp::Level) const override { return false; }
  void handle(const mcp::LogRecord&) override {}
};

// ---- the transports, as a transcript sees them ----

class Wire {
 public:
  virtual ~Wire() = default;
  virtual void send(std::string_view message) = 0;
  // Bytes exactly as written ("<raw" lines); only a byte stream can carry them.
  virtual void sendRaw(std::string_view bytes) = 0;
  // The next message from the server; "<eof>" when it will send no more,
  // "<timeout>" when nothing came within the limit.
  virtual std::string recv() = 0;
  // "!end": the session ended by itself, with this result.
  virtual base::Expected<void> ended() = 0;
  // "!eof": the client's input closes and the session ends with this result.
  virtual base::Expected<void> closeInput() = 0;
  // "!header NAME: VALUE" (or "!header NAME", to leave it out) for the next
  // message, and "!status N" for the last one: only HTTP has headers and
  // statuses; the other transports ignore both.
  virtual void header(std::string, std::optional<std::string>) {}
  virtual void status(unsigned) {}
};

class MemoryWire : public Wire {
 public:
  explicit MemoryWire(const mcp::Server& server) {
    auto [serverEnd, clientEnd] = mcp::memoryPair();
    serverEnd_ = std::move(serverEnd);
    client_ = std::move(clientEnd);
    result_ = std::async(std::launch::async, [this, &server] {
      auto r = mcp::serveConnection(server, *serverEnd_);
      serverEnd_->close();
      return r;
    });
  }
  ~MemoryWire() override {
    client_->close();
    if (result_.valid()) result_.wait();
  }

  void send(std::string_view message) override { client_->write(std::string(message)); }
  void sendRaw(std::string_view) override {
    ADD_FAILURE() << "raw bytes need a byte stream; mark the file !only pipe";
  }
  std::string recv() override {
    auto m = client_->readWithin(answerLimit);
    if (!m) return "<timeout>";
    return *m ? **m : "<eof>";
  }
  base::Expected<void> ended() override {
    if (result_.wait_for(answerLimit) != std::future_status::ready)
      return base::unexpected(base::Error("<session did not end>"));
    return result_.get();
  }
  base::Expected<void> closeInput() override {
    client_->close();
    return result_.get();
  }

 private:
  std::unique_ptr<mcp::MemoryConnection> serverEnd_, client_;
  std::future<base::Expected<void>> result_;
};

class PipeWire : public Wire {
 public:
  explicit PipeWire(const mcp::Server& server) : s_(server) {}

  void send(std::string_view message) override { s_.send(message); }
  void sendRaw(std::string_view bytes) override { s_.sendRaw(bytes); }
  std::string recv() override { return s_.recv(answerLimit); }
  base::Expected<void> ended() override {
    if (!s_.endsWithin(answerLimit)) return base::unexpected(base::Error("<session did not end>"));
    return finish();
  }
  base::Expected<void> closeInput() override { return finish(); }

 private:
  base::Expected<void> finish() {
    auto r = s_.finish();
    s_.closeServerOutput();
    return r;
  }
  testing::PipeSession s_;
};

// Streamable HTTP translates the framing. Every client line is one POST on a
// fresh connection, carrying the Mcp-Session-Id of the last answer that named
// one and the protocol revision of the last initialize answer as
// Mcp-Protocol-Version, as a client would. The answers of a POST (the events
// of its stream, or a JSON body) queue up in order and "<" lines take them
// one by one; a batch is answered message by message over HTTP, so the
// answers to a batch POST are joined into one array, as stdio sends them. A
// POST refused with an HTTP error stands for the session's end: "!end" checks
// its text. "!eof" means no answer is left over, and the session then closes
// with a DELETE. On the way it checks what every client relies on: the
// requests go to varying paths, every event stream comes with its cache and
// connection headers, and only an answer to initialize names a session.
class HttpWire : public Wire {
 public:
  explicit HttpWire(const mcp::Server& server) {
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([this, &server, p = std::move(listening)]() mutable {
      mcp::http::ServeOptions o;
      o.onListening = [&p](uint16_t port) { p.set_value(port); };
      o.stop = stop_.get_token();
      o.access = mcp::http::AccessPolicy{};
      result_ = mcp::http::serve(server, "127.0.0.1:0", std::move(o));
      if (!result_) p.set_value(0);
    });
    port_ = ready.get();
  }
  ~HttpWire() override {
    stop_.request_stop();
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().message;
  }

  void send(std::string_view message) override {
    if (port_ == 0 || refusal_) {
      ADD_FAILURE() << (port_ == 0 ? "the server did not start" : "sent after a refused POST");
      return;
    }
    support::Headers extra;
    const bool modern = modernHeaders(message, extra);
    if (!modern && !version_.empty()) extra.push_back({"Mcp-Protocol-Version", version_});
    for (auto& [k, v] : overrides_) extra.push_back({k, v ? *v : std::string(support::drop)});
    overrides_.clear();
    support::Client c(port_);
    // A stateless message carries the session too, which must change nothing.
    support::Response r = c.send("POST", std::string(message), session_, extra, nextPath());
    lastStatus_ = r.status;
    if (auto id = r.header("Mcp-Session-Id"); !id.empty()) {
      EXPECT_FALSE(modern) << "a stateless request was answered with a session: " << id;
      EXPECT_TRUE(initializes(message)) << "only the answer to initialize names the session: " << id;
      session_ = id;
    }
    if (r.status == 202) return;
    if (r.status != 200 && r.header("Content-Type") == "application/json") {
      queue_.push_back(r.body);
      return;
    }
    if (r.status != 200) {
      std::string text = r.body;
      if (text.ends_with('\n')) text.pop_back();
      refusal_ = base::cat("<HTTP ", r.status, ": ", text, ">");
      refusalText_ = text;
      return;
    }
    std::vector<std::string> answers;
    if (r.header("Content-Type") == "text/event-stream") {
      EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-transform");
      EXPECT_EQ(r.header("Connection"), "keep-alive");
      answers = support::events(r.body);
    } else {
      answers.push_back(r.body);
    }
    for (const auto& a : answers) noteVersion(a);
    const size_t first = message.find_first_not_of(" \t\r\n");
    const bool batch = first != std::string_view::npos && message[first] == '[';
    if (batch && !answers.empty()) {
      for (const auto& a : answers) EXPECT_FALSE(a.starts_with('[')) << "a batch answered as an array: " << a;
      std::string joined = "[";
      for (size_t i = 0; i < answers.size(); ++i) joined += (i ? "," : "") + answers[i];
      answers = {joined + "]"};
    }
    for (auto& a : answers) queue_.push_back(std::move(a));
  }
  void sendRaw(std::string_view) override {
    ADD_FAILURE() << "raw bytes need a byte stream; mark the file !only pipe";
  }
  void header(std::string name, std::optional<std::string> value) override {
    overrides_.push_back({std::move(name), std::move(value)});
  }
  void status(unsigned want) override { EXPECT_EQ(lastStatus_, want); }
  std::string recv() override {
    if (queue_.empty()) return refusal_ ? *refusal_ : deleted_ ? "<eof>" : "<no answer left>";
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  base::Expected<void> ended() override {
    EXPECT_TRUE(queue_.empty()) << "unread answer: " << queue_.front();
    if (!refusal_) return {};
    return base::unexpected(base::Error(refusalText_));
  }
  base::Expected<void> closeInput() override {
    if (refusal_) return base::unexpected(base::Error(*refusal_));
    if (!queue_.empty()) return base::unexpected(base::Error("unread answer: " + queue_.front()));
    if (!session_.empty()) {
      support::Client c(port_);
      auto r = c.send("DELETE", "", session_, {}, nextPath());
      if (r.status != 204) return base::unexpected(base::Error(base::cat("DELETE answered ", r.status)));
    }
    deleted_ = true;
    return {};
  }

 private:
  // The transport answers on any path: the requests go round a few.
  std::string nextPath() {
    static constexpr const char* paths[] = {"/mcp", "/", "/a/b?c=d"};
    return paths[posts_++ % std::size(paths)];
  }

  // Whether a client message is, or holds, an initialize request.
  static bool initializes(std::string_view message) {
    auto v = json::parse(message);
    if (!v) return false;
    auto isInit = [](const json::Value& m) {
      const json::Value* method = m.isObject() ? m.find("method") : nullptr;
      return method && method->isString() && method->text == "initialize" && m.find("id");
    };
    if (v->isArray()) return std::any_of(v->items.begin(), v->items.end(), isInit);
    return isInit(*v);
  }

  // The headers a client of the stateless revision sends with a message
  // whose "_meta" names a revision (or that is a discovery): the revision,
  // the method and what it names. False for any other message.
  static bool modernHeaders(std::string_view message, support::Headers& extra) {
    auto v = json::parse(message);
    if (!v || !v->isObject()) return false;
    const json::Value* method = v->find("method");
    const json::Value* params = v->find("params");
    const json::Value* meta = params && params->isObject() ? params->find("_meta") : nullptr;
    const json::Value* version =
        meta && meta->isObject() ? meta->find("io.modelcontextprotocol/protocolVersion") : nullptr;
    const bool discover = method && method->isString() && method->text == "server/discover";
    if (!version && !discover) return false;
    if (version && version->isString()) extra.push_back({"Mcp-Protocol-Version", version->text});
    if (method && method->isString()) extra.push_back({"Mcp-Method", method->text});
    for (const char* key : {"name", "uri"})
      if (const json::Value* n = params && params->isObject() ? params->find(key) : nullptr;
          n && n->isString())
        extra.push_back({"Mcp-Name", n->text});
    return true;
  }

  void noteVersion(const std::string& answer) {
    auto v = json::parse(answer);
    if (!v || !v->isObject()) return;
    const json::Value* result = v->find("result");
    const json::Value* version = result ? result->find("protocolVersion") : nullptr;
    if (version && version->isString() && result->find("serverInfo")) version_ = version->text;
  }

  std::stop_source stop_;
  std::thread thread_;
  base::Expected<void> result_;
  uint16_t port_ = 0;
  std::string session_;
  std::string version_;
  std::deque<std::string> queue_;
  std::optional<std::string> refusal_;
  std::string refusalText_;
  bool deleted_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> overrides_;
  unsigned lastStatus_ = 0;
  size_t posts_ = 0;
};

// ---- the files ----

inline std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The transports a file names on its "!only" line, or all of them.
inline std::vector<std::string> transportsOf(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!line.starts_with("!only ")) continue;
    std::istringstream words(line.substr(6));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {"memory", "pipe", "http"};
}

inline bool appliesTo(const std::vector<std::string>& lines, std::string_view transport) {
  auto t = transportsOf(lines);
  return std::find(t.begin(), t.end(), transport) != t.end();
}

// The files in `dir`, discovered when the tests are registered, that apply
// to a transport: each becomes its own test case.
inline std::vector<std::string> transcriptsFor(const fs::path& dir, std::string_view transport) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".txt" && appliesTo(readLines(e.path()), transport))
      out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string unescapeRaw(std::string raw) {
  for (size_t p; (p = raw.find("\\n")) != std::string::npos;) raw.replace(p, 2, "\n");
  for (size_t p; (p = raw.find("\\r")) != std::string::npos;) raw.replace(p, 2, "\r");
  return raw;
}

// How many answers a client message asks for: one for a request, one array
// for a batch holding any request, none for notifications and responses.
// Text that does not parse counts one, for the error it draws (or the end of
// the session, which the reader then sees).
inline size_t answersFor(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return 1;
  auto isRequest = [](const json::Value& m) { return m.isObject() && m.find("id") && m.find("method"); };
  if (v->isArray()) return std::any_of(v->items.begin(), v->items.end(), isRequest) ? 1 : 0;
  return isRequest(*v) ? 1 : 0;
}

// Whether an answer is the one a "<" line wants: the same bytes, except that
// what matches a "!vary" pattern in both stands for whatever matches it.
inline bool agrees(const std::string& got, const std::string& want, const std::vector<std::regex>& varying) {
  if (got == want) return true;
  auto masked = [&](std::string s) {
    for (const auto& re : varying) s = std::regex_replace(s, re, "\x01");
    return s;
  };
  return !varying.empty() && masked(got) == masked(want);
}

inline void replay(const fs::path& file, Wire& wire) {
  const auto lines = readLines(file);
  ASSERT_FALSE(lines.empty()) << file;
  std::vector<std::regex> varying;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.empty() || line[0] == '#' || line.starts_with("!only ")) continue;
    SCOPED_TRACE(file.filename().string() + ":" + std::to_string(n + 1));
    if (line.starts_with("> ")) {
      wire.send(line.substr(2));
    } else if (line.starts_with("<raw ")) {
      wire.sendRaw(unescapeRaw(line.substr(5)));
    } else if (line.starts_with("< ")) {
      const std::string got = wire.recv(), want = line.substr(2);
      if (!agrees(got, want, varying)) {
        EXPECT_EQ(got, want);
      }
    } else if (line.starts_with("!vary ")) {
      varying.emplace_back(line.substr(6));
    } else if (line.starts_with("!header ")) {
      std::string h = line.substr(8);
      auto colon = h.find(": ");
      if (colon == std::string::npos)
        wire.header(h, std::nullopt);
      else
        wire.header(h.substr(0, colon), h.substr(colon + 2));
    } else if (line.starts_with("!status ")) {
      wire.status(static_cast<unsigned>(std::stoul(line.substr(8))));
    } else if (line.starts_with("!end ")) {
      auto r = wire.ended();
      ASSERT_FALSE(r) << "the session did not end with an error";
      EXPECT_EQ(r.error().message, line.substr(5));
      return;
    } else if (line == "!eof") {
      auto r = wire.closeInput();
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_EQ(wire.recv(), "<eof>") << "unexpected extra output";
      return;
    } else {
      FAIL() << "bad transcript line: " << line;
    }
  }
  auto r = wire.closeInput();
  EXPECT_TRUE(r) << r.error().message;
}

// Sends the client lines as replay() does and writes back the file with the
// "<" lines the server actually sent in place of the old ones.
inline void regenerate(const fs::path& file, Wire& wire) {
  std::vector<std::string> out;
  auto take = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::string m = wire.recv();
      if (m == "<eof>" || m == "<timeout>") return;
      out.push_back("< " + m);
    }
  };
  auto drain = [&] {
    for (std::string m; (m = wire.recv()) != "<eof>" && m != "<timeout>";) out.push_back("< " + m);
  };
  bool ended = false;
  for (const auto& line : readLines(file)) {
    if (line.starts_with("< ")) continue;
    if (ended) {
      out.push_back(line);
      continue;
    }
    if (line.starts_with("> ")) {
      out.push_back(line);
      wire.send(line.substr(2));
      take(answersFor(line.substr(2)));
    } else if (line.starts_with("<raw ")) {
      out.push_back(line);
      std::string raw = unescapeRaw(line.substr(5));
      wire.sendRaw(raw);
      std::istringstream parts(raw);
      for (std::string part; std::getline(parts, part);)
        if (part.find_first_not_of(" \t\r") != std::string::npos) take(answersFor(part));
    } else if (line.starts_with("!end ") || line == "!eof") {
      auto r = line == "!eof" ? wire.closeInput() : wire.ended();
      EXPECT_EQ(r ? "!eof" : "!end " + r.error().message, line) << "the session ended otherwise";
      drain();
      out.push_back(line);
      ended = true;
    } else {
      out.push_back(line);
    }
  }
  std::ofstream o(file, std::ios::trunc);
  for (const auto& line : out) o << line << '\n';
  ASSERT_TRUE(o.good()) << "could not write " << file;
}

inline bool updating() {
  const char* v = std::getenv("UPDATE_TRANSCRIPTS");
  return v && *v && std::string_view(v) != "0";
}

// Whether this transport is the one that rewrites the file when updating.
inline bool rewrites(const fs::path& file, std::string_view transport) {
  auto t = transportsOf(readLines(file));
  for (std::string_view candidate : {"memory", "pipe"})
    if (std::find(t.begin(), t.end(), candidate) != t.end()) return candidate == transport;
  return false;
}

// A fresh server for each replay; the pointer may own more than the server
// (what it talks to), which all goes when the replay ends.
using MakeServer = std::function<std::shared_ptr<const mcp::Server>()>;

template <class W>
void run(const MakeServer& make, const fs::path& file, std::string_view transport) {
  auto server = make();
  ASSERT_TRUE(server) << "no server to talk to";
  W wire(*server);
  if (updating() && rewrites(file, transport)) return regenerate(file, wire);
  replay(file, wire);
}

// Discovery must not lose a file silently: a missing folder or a misspelt
// "!only" would otherwise just mean fewer test cases.
inline void expectEveryFileRunsSomewhere(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  ASSERT_FALSE(files.empty()) << dir;
  for (const auto& f : files) {
    auto t = transportsOf(readLines(f));
    EXPECT_FALSE(t.empty()) << f.filename() << ": \"!only\" names no transport";
    for (const auto& name : t)
      EXPECT_TRUE(name == "memory" || name == "pipe" || name == "http")
          << f.filename() << ": unknown transport " << name;
  }
}

using Replay = void (*)(const MakeServer&, const fs::path&, std::string_view);

// One file over one transport.
class ReplayCase : public ::testing::Test {
 public:
  ReplayCase(Replay replay, MakeServer make, fs::path file, std::string transport)
      : replay_(replay), make_(std::move(make)), file_(std::move(file)), transport_(std::move(transport)) {}
  void TestBody() override { replay_(make_, file_, transport_); }

 private:
  Replay replay_;
  MakeServer make_;
  fs::path file_;
  std::string transport_;
};

// Registers one test per file of `dir` and transport, when the program
// starts, named like "<suite>/Pipe.Replay/01_initialize". Registered
// directly rather than as value-parameterised tests so that the names carry
// no printed parameter and ctest lists them as they read.
inline bool registerFolder(const std::string& suite, const fs::path& dir, MakeServer make) {
  struct Transport {
    const char* name;
    const char* suite;
    Replay replay;
  };
  // Memory first: when updating, it rewrites the files the others then check.
  const Transport transports[] = {{"memory", "/Memory", run<MemoryWire>},
                                  {"pipe", "/Pipe", run<PipeWire>},
                                  {"http", "/Http", run<HttpWire>}};
  for (const auto& t : transports)
    for (const auto& name : transcriptsFor(dir, t.name)) {
      const fs::path file = dir / (name + ".txt");
      ::testing::RegisterTest(
          (suite + t.suite).c_str(), ("Replay/" + name).c_str(), nullptr, nullptr, __FILE__, __LINE__,
          [replay = t.replay, make, file, transport = std::string(t.name)]() -> ::testing::Test* {
            return new ReplayCase(replay, make, file, transport);
          });
    }
  return true;
}

}  // namespace kestrova::testing::transcript
