#pragma once

// The block documentation catalogs: the Markdown documents compiled into the
// program, parsed once at start into two sorted, read-only lists.

#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_fs.hpp"

namespace kestrova::embedded {
extern const base::EmbeddedFS blocksFS;    // directory "blocks"
extern const base::EmbeddedFS blocksRtFS;  // directory "blocks-rt"
}  // namespace kestrova::embedded

namespace kestrova::ov {

struct blockInfo {
  std::string Name;         // from the title line, e.g. "AgentsDO.AgentAvail"
  std::string Family;       // from the family line, e.g. "AgentsDO"
  std::string Description;  // the first paragraph, its lines trimmed and joined by one space
  // The whole document as stored. A view, not a copy: the catalogs' texts are
  // compiled into the program, and copying 165 kB of them onto the heap at
  // every start cost more than the rest of start-up together.
  std::string_view Content;
};

// Reads one document. Never fails: a document without a title or family line
// comes back with that field empty. Content views `text`, which must outlive
// the result.
blockInfo parseBlockFile(std::string_view text);

// Parses every file directly inside `dir` of the tree and returns the
// documents that have both a name and a family, sorted by family, then name,
// in unsigned byte order. Unreadable entries are left out silently.
std::vector<blockInfo> loadBlocksCatalogFromFS(const base::EmbeddedFS& fs, std::string_view dir);

// Builds both catalogs (historical first). Call it first thing in main, while
// the program still has one thread; the accessors below build on first use as
// well, so calling it is about start-up cost, not correctness.
void initCatalogs();

// The program-wide catalogs. Immutable once built, so any number of threads
// may read them without locking.
const std::vector<blockInfo>& blocksCatalog();
const std::vector<blockInfo>& blocksRtCatalog();

// The first entry whose Name equals `name` byte for byte, or null.
const blockInfo* findBlock(const std::vector<blockInfo>& catalog, std::string_view name);

// Removes leading and trailing Unicode white space (not U+FEFF).
std::string_view trimSpace(std::string_view s);

}  // namespace kestrova::ov
