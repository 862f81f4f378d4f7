#include "ov/block_suggest.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace kestrova::ov {
namespace {

// Past this length a name is not a typo of a block name, and the quadratic
// edit distance must not run over arbitrary client text.
constexpr size_t maxComparedLength = 64;

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> closestBlockNames(const std::vector<blockInfo>& catalog, std::string_view name,
                                           size_t limit) {
  const std::string query = base::asciiLower(name);
  std::string_view family = query;
  if (family.ends_with('.')) family.remove_suffix(1);
  const bool dotted = query.find('.') != std::string::npos;
  // Small typos only: two edits in a short name, a quarter of a long one.
  const size_t allowed = std::max<size_t>(2, query.size() / 4);

  struct Candidate {
    size_t rank;  // tier first, then distance within the last tier
    size_t order;
    const std::string* name;
  };
  std::vector<Candidate> found;
  for (size_t i = 0; i < catalog.size(); ++i) {
    const blockInfo& b = catalog[i];
    const std::string lower = base::asciiLower(b.Name);
    size_t rank;
    if (lower == query) {
      rank = 0;
    } else if (!family.empty() && base::asciiLower(b.Family) == family) {
      rank = 1;
    } else if (query.size() >= 3 && lower.find(query) != std::string::npos) {
      rank = 2;
    } else if (!query.empty() && query.size() <= maxComparedLength) {
      size_t d = editDistance(query, lower);
      if (!dotted) {
        size_t dot = lower.find('.');
        if (dot != std::string::npos)
          d = std::min(d, editDistance(query, std::string_view(lower).substr(dot + 1)));
      }
      if (d > allowed) continue;
      rank = 3 + d;
    } else {
      continue;
    }
    found.push_back({rank, i, &b.Name});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  // The same name in another case is surely the one meant: it stands alone.
  if (!found.empty() && found.front().rank == 0) limit = std::min<size_t>(limit, 1);
  std::vector<std::string> out;
  for (size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(*found[i].name);
  return out;
}

std::string blockSuggestion(const std::vector<blockInfo>& catalog, std::string_view name,
                            std::string_view listingTool) {
  std::vector<std::string> names = closestBlockNames(catalog, name);
  std::string out = names.empty() ? ". No known block name is close to it; " : ". Closest known blocks: ";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  if (!names.empty()) out += "; ";
  out += base::cat(listingTool, " without a block lists them all.");
  return out;
}

}  // namespace kestrova::ov
