#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace kestrova::json {

class Scanner;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// A parsed JSON value. Every value remembers the byte range it came from, so
// a caller can hand on a member exactly as the peer wrote it.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // An array or object the parser checked but did not build (see parse's
  // foldDepth): its kind and span are known, its elements are not.
  bool folded = false;
  size_t begin = 0, end = 0;    // span in the parsed source
  std::string text;             // String: decoded text; Number: the literal
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object: in source order, duplicates kept

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }

  // The member with exactly this key; of duplicates, the last.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// Containers at this depth or deeper (the document itself is at depth 0)
// are checked like the rest but left folded: a caller that needs only the
// top of a large document pays for its bytes, not for a tree of millions of
// values. The outcome and any error text are those of a full parse.
inline constexpr int unfolded = 1 << 30;

// Parses one JSON document with nothing but white space after it. Error texts
// read like "unexpected end of JSON input" or "invalid character 'x' looking
// for beginning of value".
base::Expected<Value> parse(std::string_view src, int foldDepth = unfolded);
// The same, and on failure `stopped` is the offset at which reading stopped:
// the byte that no JSON can have there, or the end of an input cut short.
base::Expected<Value> parseLocated(std::string_view src, size_t& stopped, int foldDepth = unfolded);

// Parses the value at src[pos..] and leaves pos just after it (white space
// after it is not consumed). Used by stream readers that take values one by
// one.
base::Expected<Value> parseOne(std::string_view src, size_t& pos, int foldDepth = unfolded);

// Builds the members of `v`, an object folded by a parse of `src`, that
// `keep` accepts: in source order, duplicates kept, each value parsed with
// the given foldDepth (0 folds every container in it). The others are
// skipped. A reader that wants a few members of a document of any size thus
// builds those alone. Does nothing to a value that is not a folded object.
void unfoldMembers(std::string_view src, Value& v, const std::function<bool(std::string_view)>& keep,
                   int foldDepth = 0);

// Parses the items of `v`, an array folded by a parse of `src`, one at a
// time with the given foldDepth and hands each to `each`, which returns false
// to stop. Returns false when stopped. Only one item is built at a time, so a
// batch of millions of items costs no tree. Does nothing to a value that is
// not a folded array.
bool forEachItem(std::string_view src, const Value& v, const std::function<bool(Value&)>& each,
                 int foldDepth = 0);

// Reads the value at the scanner's position as parse would with `depth`
// containers open around it and foldDepth equal to `depth`: a scalar is
// built, a container is checked and left folded. For readers that walk an
// object's members themselves and build only some of them. On failure the
// scanner holds parse's error.
bool readFolded(Scanner& sc, Value& v, int depth);

// Names the kind in decoder messages ("string", "number", ...).
const char* kindName(Kind k);
// The same for a sentence: "a string", "an array", "null".
std::string_view kindWithArticle(Kind k);

// ASCII case-insensitive comparison, used where keys match fields loosely.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace kestrova::json
