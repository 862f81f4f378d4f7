/*
 * Runs an authorization server as a child process and gets tokens from it over HTTP. The
 * constructor picks a port and start() forks the server with its output sent to files, then polls
 * the output file until the line with the listening ports appears. The same files later serve as
 * the request log that jwksRequests() counts. pid_ says whether there is a child to stop, and
 * rotate() is a stop followed by a start on the same port, so the issuer's URL stays the same.
 */
#include "support/oidc_provider.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "json/value.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"

extern char** environ;

namespace kestrova::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readAll(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// application/x-www-form-urlencoded; the values here are URLs, words and
// numbers.
std::string formEncode(std::string_view v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum() must not get a negative value, and c >> 4 has to stay
  // within the 16 digits.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A ':' is 0x3A, so it becomes %3A: the high four bits give '3', the low four give 'A'.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> interopDeps(const fs::path& sourceDir, std::string& why) {
  // The process id in the name keeps test processes that run at the same time from overwriting one
  // another's file.
  const fs::path err = fs::temp_directory_path() / base::cat("interop-deps-", ::getpid(), ".err");
  const std::string cmd =
      base::cat("bash '", (sourceDir / "scripts" / "interop_deps.sh").string(), "' 2>'", err.string(), "'");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    why = "could not run scripts/interop_deps.sh";
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Output is read to its end before this wait, so the script can't block on a full pipe; after
  // it, the error file is complete.
  const int rc = ::pclose(p);
  why = readAll(err);
  fs::remove(err);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Success takes both a zero exit status and a printed path, with its line end already trimmed.
  if (rc != 0 || out.empty()) return std::nullopt;
  return fs::path(out);
}

OidcProvider::OidcProvider(const fs::path& sourceDir, const fs::path& deps, const fs::path& workDir,
                           Options opt)
    : script_(sourceDir / "tests" / "support" / "oidc" / "provider.mjs"),
      node_(deps / "node_modules" / ".bin" / "node"),
      deps_(deps),
      work_(workDir),
      keys_(workDir / "oidc-keys.json"),
      opt_(opt) {
  port_ = support::freeLoopbackPort();
  // After a failed start, stop() ends a child that may still run and sets pid_ to -1, which makes
  // ok() false.
  if (!start(false)) stop();
}

OidcProvider::~OidcProvider() { stop(); }

std::string OidcProvider::issuer() const { return base::cat("http://127.0.0.1:", port_); }
std::string OidcProvider::strangerIssuer() const { return base::cat("http://127.0.0.1:", strangerPort_); }

bool OidcProvider::start(bool rotateKeys) {
  // The start number in the names gives a restart files of its own, so the requests logged before
  // a rotation still count.
  const fs::path out = work_ / base::cat("oidc-", starts_, ".out");
  const fs::path err = work_ / base::cat("oidc-", starts_, ".err");
  ++starts_;
  std::vector<std::string> argv = {node_.string(), script_.string(), deps_.string(),
                                   keys_.string(), "--port",         std::to_string(port_)};
  if (rotateKeys) argv.push_back("--rotate");
  if (opt_.stranger) argv.push_back("--stranger");
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must not change from here on. All of it is
  // built before the fork, leaving the child only system calls to make.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test killed at its time limit takes the server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 means a log file could not be opened, 127 that Node could not be run. The parent
    // sees either as a server that ended before listening.
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  // The script prints its ports once it accepts connections; it takes about
  // a third of a second, the bound is loose.
  for (int i = 0; i < 1000; ++i) {
    const std::string text = readAll(out);
    const size_t at = text.find("listening ");
    // The file may be read while the line is still being written. Waiting for the newline keeps a
    // port such as 18080 from being taken as 180.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // "listening " is 10 characters long, so the text from there starts with the main port. If
      // no second number follows, `other` stays 0.
      std::istringstream line(text.substr(at + 10));
      unsigned main = 0, other = 0;
      line >> main >> other;
      if (main != port_) return false;
      strangerPort_ = static_cast<uint16_t>(other);
      return true;
    }
    // WNOHANG makes this a check rather than a wait. It also reaps an ended child, so pid_ is
    // cleared lest stop() signal an id the system has given to another process.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "the authorization server ended before listening: " << readAll(err);
      return false;
    }
    // 1000 rounds of 10 ms make up the limit of 10 s.
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the authorization server did not listen within 10 s: " << readAll(err);
  return false;
}

// Waits for the child to be gone, so its listening socket is closed when this returns. Calling it
// again does nothing, as pid_ is then -1.
void OidcProvider::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool OidcProvider::rotate() {
  stop();
  return start(true);
}

std::optional<std::string> OidcProvider::token(const TokenRequest& r, std::string* error) const {
  std::string body;
  std::string credentials;
  // The two grants use different client credentials. Lifetime and issue time offset are sent only
  // for a named user, and only when not 0; for the client-credentials client they have no effect.
  if (r.user.empty()) {
    body = "grant_type=client_credentials";
    credentials = "mcp-client:mcp-secret";
  } else {
    body = base::cat("grant_type=", formEncode("urn:kestrova:test:user"), "&user=", formEncode(r.user));
    credentials = "tests:tests-secret";
    if (r.ttlSeconds) body += base::cat("&ttl=", r.ttlSeconds);
    if (r.issuedAtOffsetSeconds) body += base::cat("&issued_at_offset=", r.issuedAtOffsetSeconds);
  }
  body += base::cat("&resource=", formEncode(r.resource));
  if (!r.scope.empty()) body += base::cat("&scope=", formEncode(r.scope));
  const uint16_t port = r.fromStranger ? strangerPort_ : port_;
  support::Client c(port);
  // The form's content type has to be given here, as the client would otherwise label a body that
  // isn't empty as JSON.
  support::Response resp = c.send("POST", body, {},
                                  {{"Content-Type", "application/x-www-form-urlencoded"},
                                   {"Accept", "application/json"},
                                   {"Authorization", "Basic " + base::encodeBase64(credentials)}},
                                  "/token");
  auto v = json::parse(resp.body);
  // `t` points into `v`, and stays null for an answer that isn't JSON, has another status than 200
  // or lacks the field; all of these are reported through `error`.
  const json::Value* t = v && resp.status == 200 ? v->find("access_token") : nullptr;
  if (!t || !t->isString()) {
    if (error) *error = base::cat(resp.status, " ", resp.body);
    return std::nullopt;
  }
  return t->text;
}

// Reads the output file of every start so far: after one rotation, oidc-0.out and oidc-1.out. Only
// lines that match exactly count.
size_t OidcProvider::jwksRequests() const {
  size_t n = 0;
  for (int i = 0; i < starts_; ++i) {
    std::istringstream lines(readAll(work_ / base::cat("oidc-", i, ".out")));
    std::string line;
    while (std::getline(lines, line))
      if (line == "request GET /jwks") ++n;
  }
  return n;
}

// The name is the whole key file name with a suffix added, oidc-keys.json.pub.pem. The file is
// read anew at each call, and the result is empty if it can't be opened.
std::string OidcProvider::signingKeyPem() const { return readAll(fs::path(keys_.string() + ".pub.pem")); }

}  // namespace kestrova::testing
