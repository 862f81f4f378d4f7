#include "ov/args.hpp"

#include <initializer_list>

#include "base/strings.hpp"
#include "json/value.hpp"

namespace kestrova::ov {
namespace {

// One field of an argument record, bound to its storage: exactly one of
// `str` and `list` is set.
struct FieldRef {
  std::string_view key;
  std::string* str = nullptr;
  std::vector<std::string>* list = nullptr;
};

// Articles for the kinds in messages ("an array", "a string").
const FieldRef* match(std::initializer_list<FieldRef> fields, std::string_view key) {
  for (const FieldRef& f : fields)
    if (f.key == key) return &f;
  for (const FieldRef& f : fields)
    if (json::equalFold(f.key, key)) return &f;
  return nullptr;
}

// Fills one field from a member value. Null clears a list and leaves a
// string as it is (a fresh record's string is empty anyway). On a type
// mismatch the field keeps its value, except that a list element of the
// wrong type is left empty in place, and the first error is kept in `err`.
void decodeField(const FieldRef& f, const json::Value& v, std::optional<base::Error>& err) {
  auto fail = [&](std::string msg) {
    if (!err) err = base::Error(std::move(msg));
  };
  if (v.isNull()) {
    if (f.list) f.list->clear();
    return;
  }
  if (f.str) {
    if (v.isString())
      *f.str = v.text;
    else
      fail(base::cat(base::quote(f.key), " must be a string, not ", json::kindWithArticle(v.kind)));
    return;
  }
  if (!v.isArray()) {
    fail(base::cat(base::quote(f.key), " must be an array of strings, not ", json::kindWithArticle(v.kind)));
    return;
  }
  f.list->clear();
  f.list->reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    const json::Value& item = v.items[i];
    if (item.isString()) {
      f.list->push_back(item.text);
      continue;
    }
    f.list->emplace_back();
    if (!item.isNull())
      fail(base::cat(base::quote(f.key), " must be an array of strings, but item ", i, " is ",
                     json::kindWithArticle(item.kind)));
  }
}

base::Expected<void> decodeObject(std::string_view raw, std::initializer_list<FieldRef> fields) {
  // Only the fields asked for are built, and below their items nothing: the
  // rest of what a client sends costs its bytes alone.
  auto doc = json::parse(raw, 0);
  if (!doc) return base::unexpected(doc.error());
  json::unfoldMembers(
      raw, *doc, [&](std::string_view key) { return match(fields, key) != nullptr; }, 1);
  if (doc->isNull()) return {};
  if (!doc->isObject())
    return base::unexpected(
        base::Error(base::cat("arguments must be a JSON object, not ", json::kindWithArticle(doc->kind))));
  std::optional<base::Error> err;
  for (const json::Member& m : doc->members)
    if (const FieldRef* f = match(fields, m.key)) decodeField(*f, m.value, err);
  if (err) return base::unexpected(std::move(*err));
  return {};
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

}  // namespace

base::Expected<void> decodeArgs(std::string_view raw, runReportInput& in) {
  return decodeObject(raw, {{"queues", nullptr, &in.Queues},
                            {"from", &in.From, nullptr},
                            {"to", &in.To, nullptr},
                            {"blocks", nullptr, &in.Blocks},
                            {"query", &in.Query, nullptr}});
}

base::Expected<void> decodeArgs(std::string_view raw, realtimeInput& in) {
  return decodeObject(raw, {{"queues", nullptr, &in.Queues}, {"blocks", nullptr, &in.Blocks}});
}

std::optional<DateTime> parseReportDate(std::string_view s) {
  DateTime t;
  size_t p = 0;
  auto sep = [&](char c) {
    if (p >= s.size() || s[p] != c) return false;
    ++p;
    return true;
  };
  if (!digits(s, p, 4, t.year)) return std::nullopt;
  p += 4;
  if (!sep('-') || !digits(s, p, 2, t.month) || t.month < 1 || t.month > 12) return std::nullopt;
  p += 2;
  if (!sep('-') || !digits(s, p, 2, t.day) || t.day < 1 || t.day > daysIn(t.year, t.month))
    return std::nullopt;
  p += 2;
  if (!sep('.')) return std::nullopt;
  // The hour takes one or two digits: "9" and "09" are both nine o'clock.
  size_t hourLen = p + 1 < s.size() && s[p + 1] >= '0' && s[p + 1] <= '9' ? 2 : 1;
  if (!digits(s, p, hourLen, t.hour) || t.hour > 23) return std::nullopt;
  p += hourLen;
  if (!sep(':') || !digits(s, p, 2, t.minute) || t.minute > 59) return std::nullopt;
  p += 2;
  if (!sep(':') || !digits(s, p, 2, t.second) || t.second > 59) return std::nullopt;
  p += 2;
  if (p == s.size()) return t;
  // A fraction of a second is accepted and dropped: the server takes whole seconds.
  if (s[p] != '.' && s[p] != ',') return std::nullopt;
  if (++p == s.size()) return std::nullopt;
  for (; p < s.size(); ++p)
    if (s[p] < '0' || s[p] > '9') return std::nullopt;
  return t;
}

}  // namespace kestrova::ov
