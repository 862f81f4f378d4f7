#pragma once

// What one caller may see of the Orvalis queues, and the decisions made
// with it: which part of the queue directory is listed, and which queues a
// report may name. The queue directory's groups are resolved through an
// index of it (QueueDirectoryIndex), built from the same editor list that
// the listing shows.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ov/envelope.hpp"

namespace kestrova::ov {

// Hashes std::string and std::string_view alike, so that a set of strings
// is searched with a view and no copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The groups of the queue directory that each queue belongs to.
class QueueDirectoryIndex {
 public:
  explicit QueueDirectoryIndex(const std::vector<queueGroup>& groups);
  // Null when no group holds the queue.
  const std::vector<std::string>* groupsOf(std::string_view queue) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>> groupsOf_;
};

struct QueueScope {
  bool everyQueue = false;
  TextSet queues;       // queue ids
  TextSet queueGroups;  // names of directory groups, every queue of which is seen

  // Whether a group lookup could change a decision: some queue is granted
  // only through its group.
  bool needsDirectory() const { return !everyQueue && !queueGroups.empty(); }
  // `directory` may be null when needsDirectory() is false.
  bool permits(std::string_view queue, const QueueDirectoryIndex* directory) const;
  // The directory as this caller sees it: a group named in queueGroups
  // whole, any other with only its permitted queues (those granted by id or
  // through another group), and a group left with none not at all.
  // `directory` is the index of `groups`; it may be null when
  // needsDirectory() is false.
  std::vector<queueGroup> visible(const std::vector<queueGroup>& groups,
                                  const QueueDirectoryIndex* directory) const;
};

// The queues a report naming `named` asks Orvalis for, each item split at
// '|' as Orvalis splits the list it is sent; empty parts name nothing.
std::vector<std::string_view> namedQueues(const std::vector<std::string>& named);

// Why a report or real-time call is refused, or empty when it may go on:
// queues outside the scope, each named once, or a call naming none (which
// Orvalis answers for every queue).
std::string refusal(const QueueScope& scope, const std::vector<std::string>& named,
                    const QueueDirectoryIndex* directory);

}  // namespace kestrova::ov
