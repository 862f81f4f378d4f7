// The one HTTP exchange every Orvalis request goes through, and the decoding
// of a statistics answer into its envelope.

#include "base/log.hpp"
#include "base/strings.hpp"
#include "json/rows.hpp"
#include "ov/orvalis.hpp"
#include "ov/request.hpp"

namespace kestrova::ov {
namespace {

std::string base64(std::string_view in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += rest == 2 ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "Basic " and the pair split at the first ':' of the configured credentials
// (no ':': all of it is the user name and the password is empty).
std::string basicAuth(std::string_view creds) {
  size_t colon = creds.find(':');
  std::string_view user = creds.substr(0, colon);
  std::string_view pass = colon == std::string_view::npos ? std::string_view() : creds.substr(colon + 1);
  return "Basic " + base64(base::cat(user, ':', pass));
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

}  // namespace

HttpClient& Orvalis::client() const { return HTTPClient ? *HTTPClient : *HttpClient::defaultClient(); }

GetResult Orvalis::doGet(std::stop_token stop, std::chrono::steady_clock::time_point start,
                         const base::Url& url) const {
  Elapsed since{start};
  GetResult out;
  auto failed = [&](std::string cause) {
    // Go's client words these as `Get "<url>": <cause>`; the URL is shown
    // without its password.
    out.exchangeError = base::Error(base::cat("Get ", base::quote(url.redacted()), ": ", cause));
    out.elapsed = since();
    return std::move(out);
  };
  if (url.scheme != "http" && url.scheme != "https")
    return failed(base::cat("unsupported protocol scheme ", base::quote(url.scheme)));
  if (url.host.empty()) return failed("no Host in request URL");

  HttpRequest req;
  req.url = wireUrl(url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", basicAuth(Creds));
  auto resp = client().get(stop, req);
  if (!resp) return failed(resp.error().message);
  out.elapsed = since();  // the body has been read by now
  out.status = resp->status;
  out.body = std::move(resp->body);
  out.readError = std::move(resp->readError);
  return out;
}

OvStatsResponse Orvalis::fetchStatsJSON(std::stop_token stop, const base::Url& url,
                                        std::string_view label) const {
  GetResult g = doGet(stop, std::chrono::steady_clock::now(), url);
  const int64_t ms = wholeMs(g.elapsed);
  const std::string shown = url.redacted();
  auto failure = [&](RequestFailure f) {
    base::processlog::write(f.log);
    return statsError(std::move(f.description), ms);
  };
  if (auto f = exchangeFailure(g, label, shown, ms)) return failure(std::move(*f));

  json::RowDecoder d(std::move(g.body));
  auto resp = decodeStatsAnswer(d);
  if (resp) return std::move(*resp);
  const StatsDecodeError& e = resp.error();
  std::string_view body = d.source();
  switch (e.part) {
    case StatsDecodeError::Response:
      return failure(decodeFailure(label, shown, ms, "response", e.message, body));
    case StatsDecodeError::Result:
      return failure(decodeFailure(label, shown, ms, "result block", e.message, body));
    case StatsDecodeError::Block: break;
  }
  return failure(decodeFailure(label, shown, ms, base::cat("block ", base::quote(e.block)), e.message, body));
}

}  // namespace kestrova::ov
