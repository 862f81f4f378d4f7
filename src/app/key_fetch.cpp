/*
 * Fetches key documents with a GET through a client whose time bounds derive from the Orvalis
 * client's, and hands back the body or an error text. The returned function shares ownership of
 * the client.
 */
#include "app/key_fetch.hpp"

#include <algorithm>
#include <stop_token>

namespace kestrova::app {

ov::HttpClientOptions keyFetchOptions(const ov::HttpClientOptions& orvalis) {
  using Seconds = std::chrono::duration<double>;
  const Seconds most(30);
  ov::HttpClientOptions o;
  o.maxConnections = 4;
  // Caps the three time bounds alike: 5 s stays 5 s, 120 s becomes 30 s, and zero or less also
  // becomes 30 s, so none is left open.
  o.connectTimeout = orvalis.connectTimeout.count() > 0 ? std::min(orvalis.connectTimeout, most) : most;
  o.stallTimeout = orvalis.stallTimeout.count() > 0 ? std::min(orvalis.stallTimeout, most) : most;
  o.totalTimeout = orvalis.totalTimeout.count() > 0 ? std::min(orvalis.totalTimeout, most) : most;
  o.maxBody = uint64_t{1} << 20;
  o.maxAnswerMemory = uint64_t{16} << 20;
  // Keys fetched over https and redirected to http could come from anyone
  // on the way.
  o.redirectsStayOnTls = true;
  return o;
}

auth::Fetch keyFetch(std::shared_ptr<ov::HttpClient> client) {
  return [client = std::move(client)](std::string url, auth::FetchDone done) {
    ov::HttpRequest req;
    req.url = std::move(url);
    req.headers = {{"Accept", "application/json"}};
    client->start(std::stop_token{}, std::move(req),
                  [done = std::move(done)](base::Expected<ov::HttpResponse> r) {
                    if (!r) return done(base::unexpected(r.error().message));
                    // Each branch returns after calling done, so one answer reports once. A broken
                    // read is reported ahead of the status.
                    if (r->readError) return done(base::unexpected(r->readError->message));
                    if (r->status != 200)
                      return done(base::unexpected("status " + std::to_string(r->status)));
                    done(std::move(r->body));
                  });
  };
}

}  // namespace kestrova::app
