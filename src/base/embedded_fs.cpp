/*
 * Both lookups scan the flat list of files; directories are not stored but follow from the paths,
 * so apart from the root one exists only while a file lies beneath it.
 */
#include "base/embedded_fs.hpp"

#include <algorithm>

namespace kestrova::base {

std::optional<std::vector<DirEntry>> EmbeddedFS::readDir(std::string_view dir) const {
  std::string prefix(dir);
  // The closing slash keeps "doc" from matching "docs/a".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<DirEntry> out;
  bool found = prefix.empty();
  for (const auto& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    found = true;
    std::string_view rest = f.path.substr(prefix.size());
    auto slash = rest.find('/');
    // Below "a", the path "a/b/c" gives directory "b", while "a/b" has no further slash and gives
    // file "b".
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    bool dup = std::any_of(out.begin(), out.end(), [&](const DirEntry& x) { return x.name == e.name; });
    if (!dup) out.push_back(std::move(e));
  }
  if (!found) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);  // unsigned byte order
  });
  return out;
}

std::optional<std::string_view> EmbeddedFS::readFile(std::string_view path) const {
  for (const auto& f : files_)
    if (f.path == path) return f.data;
  return std::nullopt;
}

}  // namespace kestrova::base
