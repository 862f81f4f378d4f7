/*
 * Fetches the authorization server's documents with a GET through a client whose time, body size
 * and connections are bounded. The options are built first, for the client that issuerFetch then
 * keeps alive inside the returned function.
 */
#include "app/issuer_fetch.hpp"

#include <chrono>
#include <stop_token>

#include "base/strings.hpp"

namespace kestrova::app {

ov::HttpClientOptions issuerClientOptions(const Limits& limits) {
  ov::HttpClientOptions o;
  o.maxConnections = 4;
  o.connectTimeout = limits.orvalisConnectTimeout;
  const std::chrono::duration<double> whole(10);
  // A zero or longer bound becomes 10 s; 3 s stays 3 s.
  if (o.connectTimeout.count() == 0 || o.connectTimeout > whole) o.connectTimeout = whole;
  o.stallTimeout = whole;
  o.totalTimeout = whole;
  o.maxBody = uint64_t{1} << 20;
  o.maxAnswerMemory = uint64_t{8} << 20;
  return o;
}

auth::Fetch issuerFetch(std::shared_ptr<ov::HttpClient> client) {
  return [client = std::move(client)](std::string url, auth::FetchDone done) {
    ov::HttpRequest req;
    req.url = std::move(url);
    req.headers = {{"Accept", "application/json"}};
    // An empty stop token cannot request a stop.
    client->start(std::stop_token(), std::move(req),
                  [done = std::move(done)](base::Expected<ov::HttpResponse> r) {
                    if (!r) return done(base::unexpected(std::move(r.error().message)));
                    // Status comes before the read error, so a 404 with a broken body reports
                    // "HTTP 404".
                    if (r->status != 200) return done(base::unexpected(base::cat("HTTP ", r->status)));
                    if (r->readError) return done(base::unexpected(std::move(r->readError->message)));
                    done(std::move(r->body));
                  });
  };
}

}  // namespace kestrova::app
