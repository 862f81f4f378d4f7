#include "json/value.hpp"

#include <iterator>
#include <vector>

#include "base/large_string.hpp"
#include "base/memory.hpp"
#include "json/scanner.hpp"

namespace kestrova::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// push_back for the elements of an array or object that may run to millions
// (hundreds of megabytes of Values): from 8 MiB on, new storage is asked for
// as huge pages before the elements move in, since filling it one fresh 4 KB
// page at a time costs more than the moving itself.
template <class T>
void append(std::vector<T>& v, T&& x) {
  if (v.size() == v.capacity() && 2 * v.capacity() * sizeof(T) >= 4 * base::hugePageSize) {
    std::vector<T> bigger;
    bigger.reserve(2 * v.capacity());
    base::adviseHugePages(bigger.data(), bigger.capacity() * sizeof(T));
    std::move(v.begin(), v.end(), std::back_inserter(bigger));
    v.swap(bigger);
  }
  v.push_back(std::move(x));
}

// Reads the scalar whose first byte is `c` into `cur` (span included), as
// parse builds it.
bool readScalar(Scanner& sc, char c, Value& cur, std::string& scratch) {
  std::string_view tok;
  cur.begin = sc.pos();
  switch (c) {
    case '"':
      if (!sc.readString(tok, scratch)) return false;
      cur.kind = Kind::String;
      base::reserveLarge(cur.text, tok.size());
      cur.text.assign(tok);
      break;
    case 't':
    case 'f':
    case 'n':
      if (!sc.readLiteral(tok)) return false;
      cur.kind = tok[0] == 'n' ? Kind::Null : Kind::Bool;
      cur.boolean = tok[0] == 't';
      break;
    default:
      if (c != '-' && !isDigit(c)) return sc.failUnexpected("looking for beginning of value");
      if (!sc.readNumber(tok)) return false;
      cur.kind = Kind::Number;
      cur.text.assign(tok);
  }
  cur.end = sc.pos();
  return true;
}

// Builds the tree without recursion: open containers live on an explicit
// stack and are moved into their parent when they close.
bool parseValue(Scanner& sc, Value& result, int foldDepth) {
  struct Frame {
    Value v;
    std::string key;  // key of the member being read, for objects
  };
  std::vector<Frame> stack;
  std::string scratch;
  std::string_view tok;
  for (;;) {
    Value cur;
    char c = sc.peek();
    cur.begin = sc.pos();
    bool container = false;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= static_cast<size_t>(Scanner::maxDepth)) return sc.fail("exceeded max depth");
        cur.kind = c == '{' ? Kind::Object : Kind::Array;
        if (stack.size() >= static_cast<size_t>(foldDepth)) {
          // Skipping counts the depth already open, so that "exceeded max
          // depth" comes at the same nesting as when building.
          if (!sc.skipValue(static_cast<int>(stack.size()))) return false;
          cur.folded = true;
          break;
        }
        if (!sc.enter()) break;
        Frame f{std::move(cur), {}};
        if (c == '{') {
          if (!sc.readKey(tok, scratch)) return false;
          f.key.assign(tok);
        }
        stack.push_back(std::move(f));
        container = true;
        break;
      }
      default:
        if (!readScalar(sc, c, cur, scratch)) return false;
    }
    if (container) continue;
    cur.end = sc.pos();
    // Attach the finished value; close every container that ends here.
    for (;;) {
      if (stack.empty()) {
        result = std::move(cur);
        return true;
      }
      Frame& top = stack.back();
      bool obj = top.v.kind == Kind::Object;
      if (obj)
        append(top.v.members, Member{std::move(top.key), std::move(cur)});
      else
        append(top.v.items, std::move(cur));
      Scanner::Step step = sc.afterElement(obj ? '}' : ']');
      if (step == Scanner::Step::Error) return false;
      if (step == Scanner::Step::Next) {
        if (obj) {
          if (!sc.readKey(tok, scratch)) return false;
          top.key.assign(tok);
        }
        break;
      }
      cur = std::move(top.v);
      cur.end = sc.pos();
      stack.pop_back();
    }
  }
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& m : members)
    if (m.key == key) found = &m.value;
  return found;
}

base::Expected<Value> parseOne(std::string_view src, size_t& pos, int foldDepth) {
  Scanner sc(src, pos);
  Value v;
  if (!parseValue(sc, v, foldDepth)) return base::unexpected(base::Error(sc.error()));
  pos = sc.pos();
  return v;
}

base::Expected<Value> parse(std::string_view src, int foldDepth) {
  size_t stopped = 0;
  return parseLocated(src, stopped, foldDepth);
}

base::Expected<Value> parseLocated(std::string_view src, size_t& stopped, int foldDepth) {
  Scanner sc(src);
  Value v;
  if (!parseValue(sc, v, foldDepth)) {
    stopped = sc.pos();
    return base::unexpected(base::Error(sc.error()));
  }
  if (!sc.atEnd()) {
    stopped = sc.pos();
    return base::unexpected(base::Error(invalidCharacter(src[sc.pos()], "after top-level value")));
  }
  return v;
}

bool readFolded(Scanner& sc, Value& v, int depth) {
  const char c = sc.peek();
  if (c != '{' && c != '[') {
    std::string scratch;
    return readScalar(sc, c, v, scratch);
  }
  if (depth >= Scanner::maxDepth) return sc.fail("exceeded max depth");
  v.kind = c == '{' ? Kind::Object : Kind::Array;
  v.begin = sc.pos();
  if (!sc.skipValue(depth)) return false;
  v.folded = true;
  v.end = sc.pos();
  return true;
}

void unfoldMembers(std::string_view src, Value& v, const std::function<bool(std::string_view)>& keep,
                   int foldDepth) {
  if (!v.folded || !v.isObject()) return;
  v.folded = false;
  // The bytes were checked when the object was folded: they parse.
  Scanner sc(src, v.begin);
  std::string scratch;
  std::string_view key;
  sc.peek();
  if (!sc.enter()) return;
  do {
    if (!sc.readKey(key, scratch)) return;
    if (!keep(key)) {
      if (!sc.skipValue()) return;
      continue;
    }
    Member& m = v.members.emplace_back();
    m.key.assign(key);
    if (!parseValue(sc, m.value, foldDepth)) {
      v.members.pop_back();
      return;
    }
  } while (sc.afterElement('}') == Scanner::Step::Next);
}

bool forEachItem(std::string_view src, const Value& v, const std::function<bool(Value&)>& each,
                 int foldDepth) {
  if (!v.folded || !v.isArray()) return true;
  // The bytes were checked when the array was folded: they parse.
  Scanner sc(src, v.begin);
  sc.peek();
  if (!sc.enter()) return true;
  do {
    Value item;
    if (!parseValue(sc, item, foldDepth) || !each(item)) return false;
  } while (sc.afterElement(']') == Scanner::Step::Next);
  return true;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

std::string_view kindWithArticle(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace kestrova::json
