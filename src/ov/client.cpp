// The one HTTP exchange every Orvalis request goes through, and the decoding
// of a statistics answer into its envelope.

#include <map>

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
  auto failure = [&](std::string log, std::string description) {
    base::processlog::write(log);
    return statsError(std::move(description), ms);
  };

  if (g.exchangeError)
    return failure(base::cat(label, ": GET ", shown, " failed after ", ms, "ms: ", g.exchangeError->message),
                   g.exchangeError->message);
  if (g.status != 200)
    return failure(
        base::cat(label, ": GET ", shown, " returned HTTP ", g.status, " after ", ms, "ms; body: ", g.body),
        base::cat("unexpected HTTP status ", g.status));
  if (g.readError)
    return failure(
        base::cat(label, ": GET ", shown, " body read failed after ", ms, "ms: ", g.readError->message),
        base::cat("reading response: ", g.readError->message));

  // One pass over the answer: the blocks are decoded as they come, "result"
  // is only located and decoded at the end. A syntax error anywhere outranks
  // a bad "result", which outranks a bad block; of repeated members the last
  // one counts.
  json::RowDecoder d(std::move(g.body));
  json::Scanner& sc = d.scanner();
  std::string_view src = d.source();
  auto responseError = [&](const std::string& why) {
    return failure(
        base::cat(label, ": GET ", shown, " response decode failed after ", ms, "ms: ", why, "\nbody: ", src),
        base::cat("decoding response: ", why));
  };

  OvStatsResponse resp;
  std::map<std::string, std::string> badBlocks;  // name -> what is wrong with it
  bool haveResult = false;
  json::MemberSpan result;
  std::string scratch;
  std::string_view tok;

  char c = sc.peek();
  if (c == '{') {
    sc.setPos(sc.pos() + 1);
    if (sc.peek() == '}') {
      sc.setPos(sc.pos() + 1);
    } else {
      for (;;) {
        if (sc.peek() != '"') {
          sc.failUnexpected("looking for beginning of object key string");
          return responseError(sc.error());
        }
        if (!sc.readString(tok, scratch)) return responseError(sc.error());
        std::string name(tok);
        if (!sc.expect(':', "after object key")) return responseError(sc.error());
        if (name == "result") {
          sc.skipWs();
          result.begin = sc.pos();
          if (!sc.skipValue(1)) return responseError(sc.error());
          result.end = sc.pos();
          haveResult = true;
        } else {
          json::RowList rows;
          switch (d.decode(rows)) {
            case json::RowDecoder::Outcome::SyntaxError: return responseError(sc.error());
            case json::RowDecoder::Outcome::TypeError:
              resp.Blocks.erase(name);
              badBlocks[name] = d.typeError();
              break;
            case json::RowDecoder::Outcome::Ok:
              badBlocks.erase(name);
              resp.Blocks.insert_or_assign(std::move(name), std::move(rows));
              break;
          }
        }
        c = sc.peek();
        if (c == ',') {
          sc.setPos(sc.pos() + 1);
          continue;
        }
        if (c == '}') {
          sc.setPos(sc.pos() + 1);
          break;
        }
        sc.failUnexpected("after object key:value pair");
        return responseError(sc.error());
      }
    }
  } else {
    // Anything but an object: null counts as an object without members.
    size_t start = sc.pos();
    if (!sc.skipValue()) return responseError(sc.error());
    if (!sc.atEnd()) return responseError(json::invalidCharacter(src[sc.pos()], "after top-level value"));
    if (c != 'n' || src.substr(start, 4) != "null")
      return responseError(base::cat("expected an object or null, got ", json::kindAt(c)));
  }
  if (!sc.atEnd()) return responseError(json::invalidCharacter(src[sc.pos()], "after top-level value"));

  if (haveResult) {
    auto fail = [&](const std::string& why) {
      return failure(base::cat(label, ": GET ", shown, " result block decode failed after ", ms, "ms: ", why,
                               "\nbody: ", src),
                     base::cat("decoding result block: ", why));
    };
    std::string_view text = src.substr(result.begin, result.end - result.begin);
    auto members = json::objectMembers(text);
    if (!members) return fail(members.error().message);
    OvResult& r = resp.Result;
    for (auto [field, name] : {std::pair{&r.Status, "Status"}, std::pair{&r.Description, "Description"},
                               std::pair{&r.OVVersion, "OV Version"}}) {
      if (const json::MemberSpan* m = json::findField(*members, name)) {
        auto v = json::decodeStringField(text, *m, name);
        if (!v) return fail(v.error().message);
        *field = std::move(*v);
      }
    }
    if (const json::MemberSpan* m = json::findField(*members, "Time elapsed (ms)")) {
      auto v = json::decodeInt64Field(text, *m, "Time elapsed (ms)");
      if (!v) return fail(v.error().message);
      r.TimeElapsedMs = *v;
    }
  }

  if (!badBlocks.empty()) {
    const auto& [name, why] = *badBlocks.begin();
    return failure(base::cat(label, ": GET ", shown, " block ", base::quote(name), " decode failed after ",
                             ms, "ms: ", why, "\nbody: ", src),
                   base::cat("decoding block ", base::quote(name), ": ", why));
  }
  return resp;
}

}  // namespace kestrova::ov
