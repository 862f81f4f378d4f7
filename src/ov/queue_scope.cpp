/*
 * Decides which queues a caller's scope lets through, for listing the directory and for naming
 * queues in a report. Both paths rest on the same test: a queue passes by its own id, or through a
 * directory group looked up in the index. Listing filters each group with it, while a refusal
 * first splits the requested names and then collects those that fail.
 */
#include "ov/queue_scope.hpp"

#include "base/strings.hpp"

namespace kestrova::ov {
namespace {

// A refusal names this many queues at most: a call naming thousands gets a
// line, not a page.
constexpr size_t namedInRefusal = 20;

constexpr std::string_view howToList = "ov_list_available_queues lists the queues you may see.";

}  // namespace

QueueDirectoryIndex::QueueDirectoryIndex(const std::vector<queueGroup>& groups) {
  for (const queueGroup& g : groups) {
    if (!g.Queues) continue;
    for (const std::string& q : *g.Queues) {
      // Comparing with the last name is enough because one group's queues are handled together, so
      // its repeats find their own name at the back.
      auto& of = groupsOf_[q];
      // A group that lists a queue twice ("*" expands to duplicates) needs
      // it once here.
      if (of.empty() || of.back() != g.Name) of.push_back(g.Name);
    }
  }
}

// The result points into the index and is valid only while the index lives.
const std::vector<std::string>* QueueDirectoryIndex::groupsOf(std::string_view queue) const {
  auto it = groupsOf_.find(queue);
  return it == groupsOf_.end() ? nullptr : &it->second;
}

bool QueueScope::permits(std::string_view queue, const QueueDirectoryIndex* directory) const {
  if (everyQueue || queues.contains(queue)) return true;
  // With no directory a group grant cannot be proven, so the queue is denied.
  if (queueGroups.empty() || !directory) return false;
  if (const auto* of = directory->groupsOf(queue))
    for (const std::string& g : *of)
      if (queueGroups.contains(g)) return true;
  return false;
}

std::vector<queueGroup> QueueScope::visible(const std::vector<queueGroup>& groups,
                                            const QueueDirectoryIndex* directory) const {
  if (everyQueue) return groups;
  std::vector<queueGroup> out;
  for (const queueGroup& g : groups) {
    if (!g.Queues) continue;
    // A group granted by name is copied unfiltered, without looking up its queues one by one; an
    // empty one is still left out.
    if (queueGroups.contains(g.Name)) {
      if (!g.Queues->empty()) out.push_back(g);
      continue;
    }
    std::vector<std::string> kept;
    for (const std::string& q : *g.Queues)
      if (permits(q, directory)) kept.push_back(q);
    if (!kept.empty()) out.push_back(queueGroup{g.Name, std::move(kept)});
  }
  return out;
}

std::vector<std::string_view> namedQueues(const std::vector<std::string>& named) {
  std::vector<std::string_view> out;
  out.reserve(named.size());
  for (std::string_view item : named) {
    size_t from = 0;
    // "7||9|" gives "7" and "9": the empty parts fail the length test below. The views point into
    // `named`, which must outlive them.
    while (from <= item.size()) {
      size_t bar = item.find('|', from);
      if (bar == std::string_view::npos) bar = item.size();
      if (bar > from) out.push_back(item.substr(from, bar - from));
      from = bar + 1;
    }
  }
  return out;
}

std::string refusal(const QueueScope& scope, const std::vector<std::string>& named,
                    const QueueDirectoryIndex* directory) {
  if (scope.everyQueue) return {};
  const std::vector<std::string_view> queues = namedQueues(named);
  // Also reached by names made only of separators, such as "|", not just by an empty list.
  if (queues.empty())
    return base::cat(
        "A call naming no queue reports on every queue, and not every queue is in your scope: "
        "name the queues. ",
        howToList);
  std::vector<std::string_view> refused;
  std::unordered_set<std::string_view> seen;
  for (std::string_view q : queues)
    if (!scope.permits(q, directory) && seen.insert(q).second) refused.push_back(q);
  if (refused.empty()) return {};
  std::string text = refused.size() == 1 ? "Queue not in your scope: " : "Queues not in your scope: ";
  for (size_t i = 0; i < refused.size() && i < namedInRefusal; ++i) {
    if (i) text += ", ";
    text += refused[i];
  }
  // With 23 refused queues, 20 are named and the text ends "and 3 more".
  if (refused.size() > namedInRefusal) text += base::cat(" and ", refused.size() - namedInRefusal, " more");
  return base::cat(text, ". ", howToList);
}

}  // namespace kestrova::ov
