// The one HTTP exchange every Orvalis request goes through, and the decoding
// of a statistics answer into its envelope.

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/worker_pool.hpp"
#include "json/rows.hpp"
#include "ov/continuation.hpp"
#include "ov/orvalis.hpp"
#include "ov/request.hpp"

namespace kestrova::ov {
namespace {

// "Basic " and the pair split at the first ':' of the configured credentials
// (no ':': all of it is the user name and the password is empty).
std::string basicAuth(std::string_view creds) {
  size_t colon = creds.find(':');
  std::string_view user = creds.substr(0, colon);
  std::string_view pass = colon == std::string_view::npos ? std::string_view() : creds.substr(colon + 1);
  return "Basic " + base::encodeBase64(base::cat(user, ':', pass));
}

// The wire form of a URL: user and password never travel in it (the
// Authorization header carries the credentials) and a fragment is not sent.
std::string wireUrl(const base::Url& url) {
  base::Url u = url;
  u.hasUser = false;
  u.user.clear();
  u.password.reset();
  u.fragment.clear();
  u.rawFragment.clear();
  return u.toString();
}

struct Elapsed {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds operator()() const { return std::chrono::steady_clock::now() - start; }
};

// Decodes a statistics answer that arrived whole with status 200. Run on a
// worker: tens of megabytes take tens of milliseconds.
OvStatsResponse decodeStats(std::string body, std::string_view label, std::string_view shown, int64_t ms) {
  auto failure = [&](RequestFailure f) {
    base::processlog::write(f.log);
    return errorEnvelope<OvStatsResponse>(std::move(f.description), ms);
  };
  json::RowDecoder d(std::move(body));
  auto resp = decodeStatsAnswer(d);
  if (resp) return std::move(*resp);
  const StatsDecodeError& e = resp.error();
  std::string_view text = d.source();
  switch (e.part) {
    case StatsDecodeError::Response:
      return failure(decodeFailure(label, shown, ms, "response", e.message, text));
    case StatsDecodeError::Result:
      return failure(decodeFailure(label, shown, ms, "result block", e.message, text));
    case StatsDecodeError::Block: break;
  }
  return failure(decodeFailure(label, shown, ms, base::cat("block ", base::quote(e.block)), e.message, text));
}

// How often a client that asked for progress hears of an exchange that is
// still waiting: often enough for a client that resets its time-out on
// progress, seldom enough to cost nothing.
constexpr auto progressEvery = std::chrono::seconds(5);

// "waiting on Orvalis for 15 s, 2.1 MB received"
std::string progressMessage(int64_t seconds, uint64_t received) {
  const uint64_t tenths = (received + 50000) / 100000;  // of a megabyte (10^6 bytes)
  return base::cat("waiting on Orvalis for ", seconds, " s, ", tenths / 10, ".", tenths % 10, " MB received");
}

}  // namespace

Orvalis::Orvalis(std::string baseURL, std::string creds, std::shared_ptr<HttpClient> httpClient)
    : baseURL_(std::move(baseURL)), creds_(std::move(creds)), httpClient_(std::move(httpClient)) {}

HttpClient& Orvalis::client() const { return httpClient_ ? *httpClient_ : *HttpClient::defaultClient(); }

void Orvalis::doGet(std::stop_token stop, std::chrono::steady_clock::time_point start, const base::Url& url,
                    Then<GetResult> then, RequestKind kind, const model::Progress& progress) const {
  Elapsed since{start};
  // An exchange that failed reads `Get "<url>": <cause>`; the URL is shown
  // without its password.
  auto failure = [since](std::string_view shown, std::string_view cause) {
    GetResult out;
    out.exchangeError = base::Error(base::cat("Get ", base::quote(shown), ": ", cause));
    out.elapsed = since();
    return out;
  };
  if (url.scheme != "http" && url.scheme != "https")
    return then(failure(url.redacted(), base::cat("unsupported protocol scheme ", base::quote(url.scheme))));
  if (url.host.empty()) return then(failure(url.redacted(), "no Host in request URL"));

  HttpRequest req;
  req.url = wireUrl(url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", basicAuth(creds_));
  req.kind = kind;
  if (progress.wanted()) {
    req.tickEvery = progressEvery;
    // Whole seconds: each tick comes at least 5 s after the one before, so
    // the figure grows with every report, as the protocol requires.
    req.tick = [progress](std::chrono::nanoseconds waited, uint64_t received) {
      const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
      progress(static_cast<double>(seconds), progressMessage(seconds, received));
    };
  }
  Once<base::Expected<GetResult>> done(std::move(then));
  client().start(std::move(stop), std::move(req),
                 [done, failure, since, progress, shown = url.redacted()](base::Expected<HttpResponse> resp) {
                   atStepEdge(
                       done,
                       [&] {
                         if (!resp) return done(failure(shown, resp.error().message));
                         progress.backendAnswered(resp->status);
                         GetResult out;
                         out.elapsed = since();  // the body has been read by now
                         out.status = resp->status;
                         out.body = std::move(resp->body);
                         out.readError = std::move(resp->readError);
                         out.answerMemory = std::move(resp->answerMemory);
                         done(std::move(out));
                       },
                       failedWith<GetResult>);
                 });
}

void Orvalis::fetchStatsJSON(std::stop_token stop, const base::Url& url, RequestKind kind,
                             Then<OvStatsResponse> then, const model::Progress& progress) const {
  std::string_view label = requestKindName(kind);
  Once<base::Expected<OvStatsResponse>> done(std::move(then));
  auto arrived = [done, label = std::string(label), shown = url.redacted()](base::Expected<GetResult> g) {
    atStepEdge(
        done,
        [&] {
          if (!g) return done(base::unexpected(std::move(g.error())));
          const int64_t ms = wholeMs(g->elapsed);
          // A failed exchange is told at once, from the thread that saw it.
          if (auto f = exchangeFailure(*g, label, shown, ms)) {
            base::processlog::write(f->log);
            return done(errorEnvelope<OvStatsResponse>(std::move(f->description), ms));
          }
          // The answer stays counted against the bound on answer memory
          // until `done` returns: a report has handed its text on by then.
          base::WorkerPool::shared().post([done, label, shown, ms, body = std::move(g->body),
                                           memory = std::move(g->answerMemory)]() mutable {
            atStepEdge(
                done, [&] { done(decodeStats(std::move(body), label, shown, ms)); },
                failedWith<OvStatsResponse>);
            memory.reset();
          });
        },
        failedWith<OvStatsResponse>);
  };
  doGet(std::move(stop), std::chrono::steady_clock::now(), url, std::move(arrived), kind, progress);
}

}  // namespace kestrova::ov
