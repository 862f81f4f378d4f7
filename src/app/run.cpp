#include "app/run.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/access_file.hpp"
#include "app/admin.hpp"
#include "app/admin_listener.hpp"
#include "app/audit.hpp"
#include "app/audit_file.hpp"
#include "app/call_log.hpp"
#include "app/callers.hpp"
#include "app/cli.hpp"
#include "app/descriptors.hpp"
#include "app/key_fetch.hpp"
#include "app/limits.hpp"
#include "app/log_file.hpp"
#include "app/metrics.hpp"
#include "app/oauth.hpp"
#include "app/oauth_settings.hpp"
#include "app/orvalis_tls.hpp"
#include "app/readiness.hpp"
#include "app/refusals.hpp"
#include "app/settings.hpp"
#include "app/signals.hpp"
#include "auth/token_verifier.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/strings.hpp"
#include "mcp/drain.hpp"
#include "mcp/http/server.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"
#include "ov/orvalis_provider.hpp"

namespace kestrova::app {
namespace {

constexpr const char* instructions =
    "Always use tools ov_list_available_queues and ov_list_available_historical_reports to know the values "
    "to use. "
    "Never guess names.";

// "10", "0.5": as the setting is written.
std::string secondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

// What a stopping server says: the signal that stopped it and the calls it
// waits for, then what became of them.
mcp::Drain drainOn(const std::stop_source& stop, const std::atomic<int>& signo, Limits::Seconds timeout) {
  mcp::Drain d;
  d.begin = stop.get_token();
  // Zero waits as long as the calls need; otherwise rounded up, as the
  // other bounds are.
  if (timeout.count() > 0) d.timeout = std::chrono::ceil<std::chrono::nanoseconds>(timeout);
  d.onBegin = [&signo, timeout](size_t n) {
    base::processlog::write(base::cat(
        "shutting down on ", signalName(signo.load()), ": ", n, n == 1 ? " call" : " calls", " in flight",
        timeout.count() > 0 ? base::cat(", waiting up to ", secondsText(timeout.count()), "s")
                            : std::string(", waiting for them")));
  };
  d.onEnd = [](size_t finished, size_t cancelled) {
    base::processlog::write(base::cat("shutdown: ", finished, finished == 1 ? " call" : " calls",
                                      " finished, ", cancelled, " cancelled"));
  };
  return d;
}

}  // namespace

base::Expected<void> run(const Settings& s) {
  // A bound that does not parse stops the start before anything is opened.
  auto limits = limitsFromEnvironment();
  if (!limits) return base::unexpected(std::move(limits.error()));
  auto reportForm = reportFormFromEnvironment();
  if (!reportForm) return base::unexpected(std::move(reportForm.error()));
  // So does a TLS file that cannot be read.
  auto tls = orvalisTlsFromEnvironment();
  if (!tls) return base::unexpected(std::move(tls.error()));
  // And OAuth settings that cannot work together.
  auto oauth = oauthFromEnvironment();
  if (!oauth) return base::unexpected(std::move(oauth.error()));
  auto audit = auditFromEnvironment();
  if (!audit) return base::unexpected(std::move(audit.error()));
  // What /metrics shows; its render() is the whole exposition.
  auto metrics = std::make_shared<Metrics>();
  // Both sides read zero as "no bound".
  const ov::HttpClientOptions clientOptions{limits->orvalisMaxConnections,
                                            limits->orvalisConnectTimeout,
                                            limits->orvalisStallTimeout,
                                            limits->orvalisTimeout,
                                            limits->orvalisMaxBody,
                                            *tls,
                                            metrics,
                                            limits->maxAnswerMemory};
  ov::HttpClient::setDefaultOptions(clientOptions);

  auto logFile = LogFile::open(s.logFile);
  if (!logFile) return base::unexpected(std::move(logFile.error()));
  // So does a policy file that cannot be read or parsed; opened after the
  // log so that what it holds is logged there.
  auto accessFile = AccessFile::open(accessFileFromEnvironment());
  if (!accessFile) return base::unexpected(std::move(accessFile.error()));
  std::unique_ptr<AuditFile> auditFile;
  if (!audit->path.empty()) {
    auto f = AuditFile::open(audit->path);
    if (!f) return base::unexpected(std::move(f.error()));
    auditFile = std::move(*f);
  }
  // SIGTERM or SIGINT drains the server; SIGHUP reopens the log file and the
  // audit file and reads the policy file again (and does nothing without
  // them).
  std::stop_source stop;
  std::atomic<int> stopSignal{0};
  // The thread that takes them starts in HTTP mode at once, in stdio mode
  // once the first answers are out: a first thread costs a stdio start a
  // tenth of its time to the first answer. A signal that comes before it
  // runs waits for it.
  auto signals = SignalThread::open({[&](int signo) {
                                       stopSignal = signo;
                                       stop.request_stop();
                                     },
                                     [&logFile, &accessFile, &auditFile] {
                                       logFile->reopen();
                                       if (auditFile) auditFile->reopen();
                                       if (*accessFile) (*accessFile)->reload();
                                     }});
  if (!signals) return base::unexpected(std::move(signals.error()));
  const mcp::Drain drain = drainOn(stop, stopSignal, limits->shutdownTimeout);
  // Counted once the log is open, so that its descriptor is among those taken.
  const ConnectionCaps caps =
      fitConnectionCaps(*limits, raiseDescriptorLimit(), descriptorsInUse(), !s.httpAddress.empty());
  if (!caps.shrunk.empty()) base::processlog::write(caps.shrunk);
  if (std::string warning = orvalisTlsWarning(*tls); !warning.empty()) base::processlog::write(warning);
  // Said once here rather than as a bare 401 on every call.
  if (!s.orvalisURL.empty() && s.orvalisCreds.empty())
    base::processlog::write("no Orvalis credentials: every request will be refused");

  // The one provider; the Brasswick values are validated but serve nothing.
  auto provider = std::make_shared<const ov::OrvalisProvider>(
      ov::Orvalis(s.orvalisURL, s.orvalisCreds), ov::ReportTextOptions{*reportForm, limits->maxResultBytes},
      *accessFile ? (*accessFile)->holder() : nullptr);

  mcp::http::AccessPolicy access = accessPolicyFromEnvironment();
  // Over HTTP with an issuer, every request brings an access token of its
  // authorization server; the keys load in the background, and requests
  // get 503 until they are in.
  std::shared_ptr<auth::TokenVerifier> verifier;
  if (oauth->enabled() && s.httpAddress.empty())
    base::processlog::write(
        "KESTROVA_OAUTH_ISSUER applies to HTTP mode only: stdio requests are the local user's");
  if (oauth->enabled() && !s.httpAddress.empty()) {
    base::processlog::write(base::cat("OAuth resource server: access tokens of issuer ", oauth->issuer,
                                      " for audience ", oauth->audience));
    auth::VerifierOptions vo;
    vo.issuer = oauth->issuer;
    vo.audience = oauth->audience;
    vo.requiredScopes = oauth->scopes;
    vo.userClaim = oauth->userClaim;
    vo.groupsClaim = oauth->groupsClaim;
    verifier = auth::TokenVerifier::create(
        std::move(vo), keyFetch(ov::HttpClient::create(keyFetchOptions(clientOptions))),
        [](std::string_view line) { base::processlog::write(std::string(line)); });
    access.authenticator = std::make_shared<BearerAuthenticator>(
        [verifier](std::string_view token, std::function<void(auth::Verdict)> done) {
          verifier->verify(token, std::move(done));
        });
    access.resourceMetadata = resourceMetadataFor(*oauth);
  }
  mcp::ServerOptions serverOptions{instructions, logHandler(), 1000, {std::make_shared<CallLog>(), metrics}};
  // The record, when there is one, hears of every call and every refusal,
  // as the metrics count them.
  auto refusals = std::make_shared<RefusalFanOut>();
  refusals->add(metrics);
  if (auditFile) {
    auto record = std::make_shared<AuditLog>(
        [f = auditFile.get()](std::string line) { f->write(std::move(line)); }, audit->arguments);
    serverOptions.observers.push_back(record);
    refusals->add(record);
    metrics->watchAudit([f = auditFile.get()] { return f->writeErrors(); });
  }
  serverOptions.caller =
      s.httpAddress.empty() ? localCaller(*accessFile || auditFile) : httpCaller(!access.token.empty());
  mcp::Server server(mcp::Implementation{"kestrova-mcp", versionString()}, std::move(serverOptions));
  if (auto r = server.addProvider(*provider); !r) return r;

  // The admin listener, when its address is set, in either mode.
  const AdminSettings admin = adminFromEnvironment();
  std::optional<AdminOptions> adminOpts;
  if (!admin.address.empty()) {
    AdminEndpoints endpoints;
    // The readiness check has a client of its own, bounded like the calls'
    // but for its whole exchange by the check's short bound: a server that
    // takes the request and never answers makes it fail in seconds, and
    // calls that fill every slot of the calls' client do not hold it back.
    ov::HttpClientOptions readyOptions = clientOptions;
    const Limits::Seconds checkTimeout(Readiness::checkTimeout);
    if (readyOptions.totalTimeout.count() == 0 || readyOptions.totalTimeout > checkTimeout)
      readyOptions.totalTimeout = checkTimeout;
    endpoints.orvalis = std::make_shared<const ov::Orvalis>(s.orvalisURL, s.orvalisCreds,
                                                            ov::HttpClient::create(readyOptions));
    endpoints.metrics = [metrics] { return metrics->render(); };
    endpoints.readyWarning = orvalisTlsWarning(*tls);
    endpoints.onReadiness = [metrics](bool ready) { metrics->setOrvalisReady(ready); };
    if (verifier) endpoints.tokenKeysLoaded = [verifier] { return verifier->ready(); };
    adminOpts = adminOptions(admin, *limits, std::move(endpoints));
    adminOpts->maxConnections = caps.admin;
    base::processlog::write(base::cat("starting admin listener on ", admin.address));
  }

  base::keepFreedMemory();
  if (!s.httpAddress.empty()) {
    base::processlog::write(base::cat("starting HTTP MCP server on ", s.httpAddress));
    mcp::http::ServeOptions opts;
    opts.access = access;
    opts.refusals = refusals;
    // Rounded up: a bound set to a sliver of a second stays a bound.
    auto nanos = [](Limits::Seconds d) { return std::chrono::ceil<std::chrono::nanoseconds>(d); };
    opts.headerTimeout = nanos(limits->httpHeaderTimeout);
    opts.idleTimeout = nanos(limits->httpIdleTimeout);
    opts.bodyTimeout = nanos(limits->httpBodyTimeout);
    opts.maxConnections = caps.http;
    opts.maxSessions = limits->httpMaxSessions;
    opts.maxPendingBytes = limits->maxPendingBytes;
    opts.counters = std::make_shared<mcp::http::ServeCounters>();
    opts.drain = drain;
    metrics->watch(opts.counters);
    if (adminOpts)
      opts.beside = mcp::http::ServeOptions::Beside{
          [address = admin.address, o = std::move(*adminOpts)](
              boost::asio::io_context& ioc) -> base::Expected<std::shared_ptr<net::Listener>> {
            auto l = AdminListener::open(ioc, address, o);
            if (!l) return base::unexpected(std::move(l.error()));
            return std::shared_ptr<net::Listener>(std::move(*l));
          },
          {}};
    (*signals)->begin();
    if (verifier) verifier->start();
    return mcp::http::serve(server, s.httpAddress, std::move(opts));
  }
  std::unique_ptr<AdminThread> adminThread;
  if (adminOpts) {
    auto t = AdminThread::start(admin.address, std::move(*adminOpts));
    if (!t) return base::unexpected(std::move(t.error()));
    adminThread = std::move(*t);
  }
  base::processlog::write("starting stdio MCP server");
  server.log(mcp::Level::Info, "server run start");
  mcp::StdioOptions stdio;
  stdio.stop = stop.get_token();
  // The one reader is this thread, which outlives the connection.
  stdio.interruptRead = readInterrupterForThisThread();
  stdio.beforeFirstWait = [&signals] { (*signals)->begin(); };
  stdio.maxPendingBytes = limits->maxPendingBytes;
  mcp::StdioConnection conn(STDIN_FILENO, STDOUT_FILENO, std::move(stdio));
  return mcp::serveConnection(server, conn, drain);
}

}  // namespace kestrova::app
