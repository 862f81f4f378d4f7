/*
 * Turns the text of a policy file into rules indexed by user and by group, and works out from them
 * which queues a caller may see. Parsing goes through small readers that each return either
 * nothing or a fault with its text offset; the first fault stops the parse and is turned into a
 * line and column at the end. The constructor then indexes the rules, which stay unchanged, so
 * lookups read them without a lock. A scope request tries the cache first and merges the applying
 * grants only on a miss; the cache is the one part that changes, and the mutex guards it.
 */
#include "ov/queue_policy.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>

#include "base/strings.hpp"
#include "json/text_position.hpp"
#include "json/value.hpp"

namespace kestrova::ov {
namespace {

// So many distinct callers' scopes are kept; past it the cache starts
// afresh, which costs the callers that come next one resolution each.
constexpr size_t maxCachedScopes = 4096;

// A fault in the file: where it is (an offset into the text) and what.
struct Fault {
  size_t at = 0;
  std::string message;
};
using Check = std::optional<Fault>;

// `what` names the list for the message: "\"users\" of rule 2".
Check readNames(const json::Value& v, const std::string& what, std::vector<std::string>& out) {
  // Names are appended to `out`, so the caller passes an empty list. An empty array is accepted
  // and grants or names nothing, while an empty string inside one is a fault. Items are numbered
  // from 1 in messages.
  if (!v.isArray())
    return Fault{v.begin,
                 base::cat(what, " must be an array of strings, not ", json::kindWithArticle(v.kind))};
  out.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    const json::Value& item = v.items[i];
    if (!item.isString())
      return Fault{item.begin, base::cat("item ", i + 1, " of ", what, " must be a string, not ",
                                         json::kindWithArticle(item.kind))};
    if (item.text.empty())
      return Fault{item.begin, base::cat("item ", i + 1, " of ", what, " is an empty string")};
    out.push_back(item.text);
  }
  return std::nullopt;
}

// One member an object may have: its key and the reader that stores its value. The key is a view,
// so its text must outlive the field; the keys used here are literals.
struct Field {
  std::string_view key;
  std::function<Check(const json::Value&)> read;
};

// Reads the members of `v`, an object `where` names ("rule 2"), into the
// fields; a member that is none of them, or one given twice, is a fault.
// `shape` says which members there are, for the message.
Check readObject(const json::Value& v, const std::string& where, std::string_view shape,
                 std::initializer_list<Field> fields) {
  if (!v.isObject())
    return Fault{v.begin, base::cat(where, " must be an object, not ", json::kindWithArticle(v.kind))};
  std::vector<std::string_view> seen;
  // Members are read in file order and a missing one is no fault: its target keeps the value it
  // had, such as an empty list.
  for (const json::Member& m : v.members) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == m.key; });
    if (f == fields.end())
      return Fault{m.value.begin,
                   base::cat("unknown member ", base::quote(m.key), " in ", where, " (", shape, ")")};
    // Without this a second "users" would be appended to the first by readNames, and the two lists
    // would silently merge.
    if (std::find(seen.begin(), seen.end(), f->key) != seen.end())
      return Fault{m.value.begin, base::cat("member ", base::quote(m.key), " given twice in ", where)};
    seen.push_back(f->key);
    if (auto fault = f->read(m.value)) return fault;
  }
  return std::nullopt;
}

// The reader keeps a reference to `out`, so the list must stay in place until the object has been
// read; `where` is copied.
Field names(std::string_view key, const std::string& where, std::vector<std::string>& out) {
  return Field{key, [key, where, &out](const json::Value& v) {
                 return readNames(v, base::cat(base::quote(key), " of ", where), out);
               }};
}

Check readRule(const json::Value& v, size_t number, QueueRule& rule) {
  const std::string where = base::cat("rule ", number);
  if (auto fault = readObject(
          v, where, "a rule has users, groups, queues and queueGroups",
          {names("users", where, rule.users), names("groups", where, rule.groups),
           names("queues", where, rule.grant.queues), names("queueGroups", where, rule.grant.queueGroups)}))
    return fault;
  // Checked only after the whole object is read, since "users" and "groups" are each optional and
  // may come in either order. The fault points at the rule itself, as no single member is to
  // blame.
  if (rule.users.empty() && rule.groups.empty())
    return Fault{v.begin, base::cat(where, " names no user and no group, so it applies to no one")};
  return std::nullopt;
}

// Adds to what the scope already holds, which is how several rules form a union. Only the exact id
// "*" is special: "12*" is stored as an ordinary id.
void addGrant(QueueScope& scope, const QueueGrant& g) {
  for (const std::string& q : g.queues) {
    if (q == "*")
      scope.everyQueue = true;
    else
      scope.queues.insert(q);
  }
  scope.queueGroups.insert(g.queueGroups.begin(), g.queueGroups.end());
}

}  // namespace

base::Expected<std::shared_ptr<const QueuePolicy>> QueuePolicy::parse(std::string_view text) {
  auto located = [text](size_t at, std::string_view message) {
    const json::TextPosition p = json::textPosition(text, at);
    return base::unexpected(base::Error(base::cat("line ", p.line, ", column ", p.column, ": ", message)));
  };
  size_t stopped = 0;
  auto doc = json::parseLocated(text, stopped);
  if (!doc) return located(stopped, doc.error().message);

  std::vector<QueueRule> rules;
  std::optional<QueueGrant> fallback;
  Field rulesField{"rules", [&](const json::Value& v) -> Check {
                     if (!v.isArray())
                       return Fault{v.begin, base::cat("\"rules\" must be an array of rules, not ",
                                                       json::kindWithArticle(v.kind))};
                     // Sized once before any rule is read, because the field readers hold
                     // references into the elements and growing the vector midway would move them.
                     rules.resize(v.items.size());
                     for (size_t i = 0; i < v.items.size(); ++i)
                       if (auto fault = readRule(v.items[i], i + 1, rules[i])) return fault;
                     return std::nullopt;
                   }};
  Field defaultField{"default", [&](const json::Value& v) -> Check {
                       QueueGrant g;
                       const std::string where = "the default";
                       if (auto fault = readObject(v, where, "the default has queues and queueGroups",
                                                   {names("queues", where, g.queues),
                                                    names("queueGroups", where, g.queueGroups)}))
                         return fault;
                       // Set even for an empty object: `"default": {}` gives a fallback that
                       // grants nothing, so callers see the same as with no default.
                       fallback = std::move(g);
                       return std::nullopt;
                     }};
  if (auto fault =
          readObject(*doc, "the policy", "a policy has rules and default", {rulesField, defaultField}))
    return located(fault->at, fault->message);
  return std::make_shared<const QueuePolicy>(std::move(rules), std::move(fallback));
}

QueuePolicy::QueuePolicy(std::vector<QueueRule> rules, std::optional<QueueGrant> fallback)
    : rules_(std::move(rules)), fallback_(std::move(fallback)) {
  namesQueueGroups_ = fallback_ && !fallback_->queueGroups.empty();
  for (size_t i = 0; i < rules_.size(); ++i) {
    const QueueRule& r = rules_[i];
    namesQueueGroups_ = namesQueueGroups_ || !r.grant.queueGroups.empty();
    // A name listed twice in one rule puts the same index in twice; resolve removes such repeats.
    for (const std::string& u : r.users) byUser_[u].push_back(i);
    for (const std::string& g : r.groups) byGroup_[g].push_back(i);
  }
}

std::shared_ptr<const QueueScope> QueuePolicy::resolve(const model::Caller& caller) const {
  std::vector<size_t> applying;
  if (auto it = byUser_.find(caller.user); it != byUser_.end())
    applying.insert(applying.end(), it->second.begin(), it->second.end());
  for (const std::string& g : caller.groups)
    if (auto it = byGroup_.find(g); it != byGroup_.end())
      applying.insert(applying.end(), it->second.begin(), it->second.end());
  // A caller can reach one rule by several ways. With rules 0 and 2 found by user and 2 again by a
  // group, the list {0, 2, 2} becomes {0, 2}. The sort is needed because unique drops only
  // neighbouring repeats.
  std::sort(applying.begin(), applying.end());
  applying.erase(std::unique(applying.begin(), applying.end()), applying.end());

  auto scope = std::make_shared<QueueScope>();
  // The default stands in for rules and is never added to them: a caller matched by a rule that
  // grants nothing gets an empty scope, not the default.
  if (applying.empty() && fallback_) addGrant(*scope, *fallback_);
  for (size_t i : applying) addGrant(*scope, rules_[i].grant);
  // Once every queue is granted, single ids and groups decide nothing more, so the kept scope need
  // not carry them.
  if (scope->everyQueue) {
    scope->queues.clear();
    scope->queueGroups.clear();
  }
  return scope;
}

std::shared_ptr<const QueueScope> QueuePolicy::scopeOf(const model::Caller& caller) const {
  // Each part with its length before it: no user name or group name can
  // make two callers' keys alike.
  std::string key = base::cat(caller.user.size(), ':', caller.user);
  // User "ann" in groups "a" and "bc" gives "3:ann,1:a,2:bc". The order of the groups counts, so
  // the same groups in another order take a second entry with equal contents.
  for (const std::string& g : caller.groups) key += base::cat(',', g.size(), ':', g);
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // Resolved outside the lock: two callers with one key may both resolve,
  // and the scopes they get are alike.
  auto scope = resolve(caller);
  std::lock_guard lock(mu_);
  // Scopes already handed out survive the clearing, as their holders share ownership.
  if (cache_.size() >= maxCachedScopes) cache_.clear();
  // If another thread stored this key meanwhile, emplace keeps that entry and this call still
  // returns its own equal scope.
  cache_.emplace(std::move(key), scope);
  return scope;
}

}  // namespace kestrova::ov
