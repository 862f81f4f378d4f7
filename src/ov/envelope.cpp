/*
 * Turns a statistics answer into an envelope and writes envelopes and the queue directory as JSON.
 * decodeStatsAnswer walks the top-level object once; key reading, row decoding and skipping all
 * advance the same scanner, so their order matters. Errors in blocks and in "result" are held back
 * until the whole text has proved well formed. On the way out, jsonSizeHint estimates the length
 * and writeJSON reserves it before writing, either leaving the rows intact or releasing their text
 * as it goes.
 */
#include "ov/envelope.hpp"

#include <map>

#include "base/large_string.hpp"
#include "base/strings.hpp"
#include "json/writer.hpp"

namespace kestrova::ov {

// Writes all four members even when they are empty. The names, spaces included, are the ones
// decodeStatsAnswer looks for inside "result".
void appendJSON(std::string& out, const OvResult& r) {
  out += "{\"Status\":";
  json::appendString(out, r.Status);
  out += ",\"Description\":";
  json::appendString(out, r.Description);
  out += ",\"Time elapsed (ms)\":";
  base::appendInt(out, r.TimeElapsedMs);
  out += ",\"OV Version\":";
  json::appendString(out, r.OVVersion);
  out += '}';
}

size_t jsonSizeHint(const OvStatsResponse& r, std::vector<size_t>* blockHints) {
  // 128 covers the fixed text: 84 characters of names and punctuation, 6 quotes around the three
  // strings and at most 20 characters for the time, 110 in all.
  size_t hint = 128 + r.Result.Status.size() + r.Result.Description.size() + r.Result.OVVersion.size();
  for (const auto& [name, rows] : r.Blocks) {
    const size_t block = rows.jsonSizeHint();
    // Appended without clearing, so the caller passes an empty vector to get one figure per block.
    if (blockHints) blockHints->push_back(block);
    // The 4 stands for the name's two quotes, the colon and the comma.
    hint += name.size() + 4 + block;
  }
  return hint;
}

std::string toJSON(const OvStatsResponse& r) { return toJSON(r, jsonSizeHint(r)); }

namespace {

template <bool Releasing>
std::string writeJSON(const OvStatsResponse& r, size_t hint) {
  // Answers can be large: size the text once rather than let it grow by
  // doubling, which would briefly hold two copies.
  std::string out;
  // The extra 64th leaves some room for escapes: a hint of 6400 reserves 6500. Too low a figure
  // only costs a regrowth, not a wrong text.
  base::reserveLarge(out, hint + hint / 64);
  out += "{\"Result\":";
  appendJSON(out, r.Result);
  out += ",\"Blocks\":{";
  bool first = true;
  for (const auto& [name, rows] : r.Blocks) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, name);
    out += ':';
    if constexpr (Releasing)
      rows.appendJSONReleasing(out);
    else
      rows.appendJSON(out);
  }
  out += "}}";
  return out;
}

}  // namespace

std::string toJSON(const OvStatsResponse& r, size_t hint) { return writeJSON<false>(r, hint); }

std::string toJSONReleasing(const OvStatsResponse& r, size_t hint) { return writeJSON<true>(r, hint); }

base::Expected<OvStatsResponse, StatsDecodeError> decodeStatsAnswer(json::RowDecoder& d) {
  // One pass over the answer: the blocks are decoded as they come, "result"
  // is only located and decoded at the end. A syntax error anywhere outranks
  // a bad "result", which outranks a bad block; of repeated members the last
  // one counts.
  json::Scanner& sc = d.scanner();
  std::string_view src = d.source();
  auto responseError = [](std::string why) {
    return base::unexpected(StatsDecodeError{StatsDecodeError::Response, {}, std::move(why)});
  };

  OvStatsResponse resp;
  // A name is never both here and in resp.Blocks: each outcome removes it from the other map, so a
  // good block clears an earlier bad one of the same name, and the reverse.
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
        if (!sc.readKey(tok, scratch)) return responseError(sc.error());
        std::string name(tok);
        if (name == "result") {
          sc.skipWs();
          // Only the span is kept, and a repeated "result" overwrites it, so that the last one
          // counts.
          result.begin = sc.pos();
          if (!sc.skipValue(1)) return responseError(sc.error());
          result.end = sc.pos();
          haveResult = true;
        } else {
          json::RowList rows;
          switch (d.decode(rows)) {
            case json::RowDecoder::Outcome::SyntaxError: return responseError(sc.error());
            case json::RowDecoder::Outcome::TypeError:
              // The pass goes on after a type error, because a later syntax error outranks it and
              // a later member of the same name may replace it.
              resp.Blocks.erase(name);
              badBlocks[name] = d.typeError();
              break;
            case json::RowDecoder::Outcome::Ok:
              // Must come before the next line, which moves `name` away.
              badBlocks.erase(name);
              resp.Blocks.insert_or_assign(std::move(name), std::move(rows));
              break;
          }
        }
        json::Scanner::Step step = sc.afterElement('}');
        if (step == json::Scanner::Step::Error) return responseError(sc.error());
        if (step == json::Scanner::Step::Close) break;
      }
    }
  } else {
    // Anything but an object: null counts as an object without members.
    size_t start = sc.pos();
    // Checks run in order of rank: "[1" fails as syntax, "[1] x" for the text after the value, and
    // "[1]" for not being an object. A plain null passes all three and yields an empty response.
    if (!sc.skipValue()) return responseError(sc.error());
    if (!sc.atEnd()) return responseError(json::invalidCharacter(src[sc.pos()], "after top-level value"));
    if (c != 'n' || src.substr(start, 4) != "null")
      return responseError(base::cat("expected an object or null, got ", json::kindAt(c)));
  }
  if (!sc.atEnd()) return responseError(json::invalidCharacter(src[sc.pos()], "after top-level value"));

  // Reached only once the whole text has been scanned, which is what lets a syntax error outrank a
  // bad "result".
  if (haveResult) {
    auto fail = [](std::string why) {
      return base::unexpected(StatsDecodeError{StatsDecodeError::Result, {}, std::move(why)});
    };
    std::string_view text = src.substr(result.begin, result.end - result.begin);
    auto members = json::objectMembers(text);
    if (!members) return fail(members.error().message);
    OvResult& r = resp.Result;
    // A missing member leaves its field empty. The first one that does not decode ends the call,
    // in the order Status, Description, OV Version, then the time.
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
    // Reports the first name in byte order, not the first one met: if "b" and then "a" are bad,
    // the error names "a".
    auto& [name, why] = *badBlocks.begin();
    return base::unexpected(StatsDecodeError{StatsDecodeError::Block, name, std::move(why)});
  }
  return resp;
}

std::string queuesToJSON(const std::vector<queueGroup>& groups) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& g : groups) {
    w.beginObject().key("name").string(g.Name).key("queues");
    // Keeps an absent list (null) apart from a present but empty one ([]).
    if (g.Queues) {
      w.beginArray();
      for (const auto& q : *g.Queues) w.string(q);
      w.endArray();
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endArray();
  return out;
}

}  // namespace kestrova::ov
