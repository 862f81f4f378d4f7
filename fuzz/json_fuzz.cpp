// The JSON reader: the parser and the skipping scanner accept exactly the
// same texts (and fail with the same words), and whatever parses prints as
// JSON that parses back to the same value. A parse that folds containers
// from some depth on accepts and refuses the same texts with the same words
// and builds the full tree cut there; unfolding an object's members builds
// them as the full parse did, and so does reading them one by one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/scanner.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

using namespace kestrova;
using kestrova::fuzz::check;

namespace {

// Strings are not checked for UTF-8 on the way in; the writer replaces bad
// bytes with U+FFFD. Two strings are the same value when they read the same
// once written: the writer escapes a bad byte as \ufffd but writes a real
// U+FFFD as it is, so the written texts themselves may differ.
std::string printed(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  auto v = json::parse(out);
  check(v.has_value() && v->isString(), "a written string does not read back", out);
  return v->text;
}

bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.boolean == b.boolean;
    case json::Kind::Number: return a.text == b.text;
    case json::Kind::String: return printed(a.text) == printed(b.text);
    case json::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i)
        if (!sameValue(a.items[i], b.items[i])) return false;
      return true;
    case json::Kind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (size_t i = 0; i < a.members.size(); ++i)
        if (printed(a.members[i].key) != printed(b.members[i].key) ||
            !sameValue(a.members[i].value, b.members[i].value))
          return false;
      return true;
  }
  return false;
}

// Every value's span holds exactly its own text: re-parsing the span gives
// the same value, which is what handing on a member as sent relies on.
void checkSpans(std::string_view src, const json::Value& v, int budget) {
  if (budget <= 0) return;
  auto again = json::parse(src.substr(v.begin, v.end - v.begin));
  check(again.has_value(), "a value's span does not parse on its own");
  check(sameValue(v, *again), "a value's span parses to another value");
  for (const auto& item : v.items) checkSpans(src, item, budget - 1);
  for (const auto& m : v.members) checkSpans(src, m.value, budget - 1);
}

// `folded` is `full` with every container `fold` deep or deeper folded.
void checkFolded(const json::Value& full, const json::Value& folded, int depth, int fold) {
  check(full.kind == folded.kind && full.begin == folded.begin && full.end == folded.end,
        "a folding parse built another value");
  if ((full.isArray() || full.isObject()) && depth >= fold) {
    check(folded.folded && folded.items.empty() && folded.members.empty(), "a container was not folded");
    return;
  }
  check(!folded.folded && full.text == folded.text && full.boolean == folded.boolean &&
            full.items.size() == folded.items.size() && full.members.size() == folded.members.size(),
        "a folding parse built another value");
  for (size_t i = 0; i < full.items.size(); ++i) checkFolded(full.items[i], folded.items[i], depth + 1, fold);
  for (size_t i = 0; i < full.members.size(); ++i) {
    check(full.members[i].key == folded.members[i].key, "a folding parse read another key");
    checkFolded(full.members[i].value, folded.members[i].value, depth + 1, fold);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);

  json::Scanner sc(src);
  bool skipped = sc.skipValue();
  std::string skipError = sc.error();
  bool wholeText = skipped && sc.atEnd();

  auto parsed = json::parse(src);
  check(parsed.has_value() == wholeText, "parse and skipValue disagree on validity",
        parsed ? "parse accepted" : parsed.error().message);
  if (!skipped) check(parsed.error().message == skipError, "parse and skipValue fail differently", skipError);
  for (int fold : {0, 1, 2}) {
    auto folded = json::parse(src, fold);
    check(folded.has_value() == parsed.has_value(), "a folding parse disagrees on validity");
    if (!parsed)
      check(folded.error().message == parsed.error().message, "a folding parse fails differently",
            folded.error().message);
    else
      checkFolded(*parsed, *folded, 0, fold);
  }
  if (!parsed) return 0;
  if (parsed->isObject()) {
    auto folded = json::parse(src, 0);
    json::unfoldMembers(
        src, *folded, [](std::string_view) { return true; }, json::unfolded);
    check(sameValue(*parsed, *folded), "unfolding every member built another object");
  }
  if (parsed->isObject()) {
    // Reading each member on its own, as a one-pass reader of an object
    // does, builds what a parse folding inside the object builds.
    json::Scanner walk(src);
    walk.peek();
    std::string scratch;
    std::string_view key;
    size_t n = 0;
    if (walk.enter()) {
      do {
        check(walk.readKey(key, scratch) && n < parsed->members.size(), "a member key does not read");
        check(key == parsed->members[n].key, "a member key reads otherwise");
        json::Value v;
        check(json::readFolded(walk, v, 1), "readFolded refuses a member parse accepts", walk.error());
        checkFolded(parsed->members[n].value, v, 1, 1);
        ++n;
      } while (walk.afterElement('}') == json::Scanner::Step::Next);
    }
    check(!walk.failed() && n == parsed->members.size(),
          "the members read one by one differ from the object's");
  }
  if (parsed->isArray()) {
    auto folded = json::parse(src, 0);
    size_t n = 0;
    bool same = true;
    json::forEachItem(
        src, *folded,
        [&](json::Value& item) {
          same = same && n < parsed->items.size() && sameValue(parsed->items[n], item);
          ++n;
          return true;
        },
        json::unfolded);
    check(same && n == parsed->items.size(), "the items handed over one at a time differ from the array's");
  }

  size_t pos = 0;
  auto one = json::parseOne(src, pos);
  check(one.has_value() && pos == parsed->end, "parseOne stops elsewhere than the value's end");

  std::string out;
  json::appendValue(out, *parsed);
  auto reparsed = json::parse(out);
  check(reparsed.has_value(), "printed JSON does not parse", out);
  check(sameValue(*parsed, *reparsed), "printed JSON parses to another value", out);
  // Once bad bytes are replaced, printing changes nothing more.
  std::string again, third;
  json::appendValue(again, *reparsed);
  json::appendValue(third, *json::parse(again));
  check(third == again, "printing is not stable", again);

  checkSpans(src, *parsed, 3);
  return 0;
}
