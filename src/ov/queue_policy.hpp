#pragma once

// An access policy over the Orvalis queues, as its file states it:
//   {"rules": [{"users": [..], "groups": [..], "queues": [..],
//               "queueGroups": [..]}, ..],
//    "default": {"queues": [..], "queueGroups": [..]}}
// A rule applies to a caller named in its users or belonging to one of its
// groups; the caller sees the union of what every rule that applies grants,
// or what the default grants when none applies (no default: nothing). A
// queue id "*" grants every queue.
//
// A policy is settled once parsed and read by every call at once; what it
// resolves per caller is kept (bounded), so that a policy of thousands of
// rules costs a call a lookup.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "model/caller.hpp"
#include "ov/queue_scope.hpp"

namespace kestrova::ov {

struct QueueGrant {
  std::vector<std::string> queues;
  std::vector<std::string> queueGroups;
};

struct QueueRule {
  std::vector<std::string> users;
  std::vector<std::string> groups;
  QueueGrant grant;
};

class QueuePolicy {
 public:
  // Parses the file's text. Every fault is an error that says where it is,
  // "line 3, column 14: ...": syntax, a member the shape does not have, a
  // value of the wrong type, an empty name, a rule that names no one.
  static base::Expected<std::shared_ptr<const QueuePolicy>> parse(std::string_view text);

  QueuePolicy(std::vector<QueueRule> rules, std::optional<QueueGrant> fallback);
  QueuePolicy(const QueuePolicy&) = delete;
  QueuePolicy& operator=(const QueuePolicy&) = delete;

  const std::vector<QueueRule>& rules() const { return rules_; }
  const std::optional<QueueGrant>& fallback() const { return fallback_; }
  // Whether any grant names a queue group: only then does a decision need
  // the queue directory.
  bool namesQueueGroups() const { return namesQueueGroups_; }

  // What `caller` may see; the same object for the same user and groups
  // while it stays in the bounded cache.
  std::shared_ptr<const QueueScope> scopeOf(const model::Caller& caller) const;

 private:
  std::shared_ptr<const QueueScope> resolve(const model::Caller& caller) const;

  std::vector<QueueRule> rules_;
  std::optional<QueueGrant> fallback_;
  bool namesQueueGroups_ = false;
  // The rules that name each user and each group, by index in rules_.
  std::unordered_map<std::string, std::vector<size_t>, TextHash, std::equal_to<>> byUser_;
  std::unordered_map<std::string, std::vector<size_t>, TextHash, std::equal_to<>> byGroup_;

  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const QueueScope>> cache_;
};

// The policy in force, swapped whole when its file is read again: each call
// takes it once and decides with that one throughout. Empty holds no policy.
// The swap is a pointer copy under a lock held for nothing else, rather
// than std::atomic<std::shared_ptr>: libstdc++ makes that one lock-free with
// a bit of the pointer, which ThreadSanitizer cannot follow.
class QueuePolicyHolder {
 public:
  explicit QueuePolicyHolder(std::shared_ptr<const QueuePolicy> policy = nullptr)
      : policy_(std::move(policy)) {}
  std::shared_ptr<const QueuePolicy> current() const {
    std::lock_guard lock(mu_);
    return policy_;
  }
  void replace(std::shared_ptr<const QueuePolicy> policy) {
    // The policy let go is destroyed outside the lock.
    {
      std::lock_guard lock(mu_);
      policy_.swap(policy);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const QueuePolicy> policy_;
};

}  // namespace kestrova::ov
