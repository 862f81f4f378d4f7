#include "ov/catalog.hpp"

#include <algorithm>

namespace kestrova::ov {
namespace {

constexpr std::string_view titlePrefix = "# DO: ";
constexpr std::string_view familyPrefix = "## Family: ";

// Length of the white-space character that starts at s[i], 0 if none. Only
// the characters Unicode calls white space count; U+FEFF does not.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t n = s.size() - i;
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && n >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (n < 3) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2 && c1 == 0x80)                             // U+2000..200A, U+2028, U+2029, U+202F
    return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  if (c == 0xE2) return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before s[end], 0 if none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (spaceAt(s.substr(0, end), end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(s.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

blockInfo parseBlockFile(std::string_view text) {
  blockInfo b;
  bool begun = false;
  size_t pos = 0;
  // n line feeds make n+1 lines; a final line feed leaves an empty last line,
  // which is blank and so changes nothing.
  for (bool more = true; more;) {
    size_t nl = text.find('\n', pos);
    more = nl != std::string_view::npos;
    std::string_view line = text.substr(pos, more ? nl - pos : std::string_view::npos);
    pos = nl + 1;

    if (line.starts_with(titlePrefix)) {
      b.Name = trimSpace(line.substr(titlePrefix.size()));
      continue;
    }
    if (line.starts_with(familyPrefix)) {
      b.Family = trimSpace(line.substr(familyPrefix.size()));
      continue;
    }
    if (line.starts_with('#')) {  // shortcut line, section headings, near-miss title lines
      if (begun) break;
      continue;
    }
    std::string_view t = trimSpace(line);
    if (t.empty()) {
      if (begun) break;
      continue;
    }
    if (begun) b.Description += ' ';
    b.Description += t;
    begun = true;
  }
  b.Content = text;
  return b;
}

std::vector<blockInfo> loadBlocksCatalogFromFS(const base::EmbeddedFS& fs, std::string_view dir) {
  std::vector<blockInfo> out;
  auto entries = fs.readDir(dir);
  if (!entries) return out;
  out.reserve(entries->size());
  std::string path;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    path.assign(dir);
    path += '/';
    path += e.name;
    auto data = fs.readFile(path);
    if (!data) continue;
    blockInfo b = parseBlockFile(*data);
    if (b.Name.empty() || b.Family.empty()) continue;
    out.push_back(std::move(b));
  }
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char: capitals before small letters, a prefix before its
  // extensions.
  std::sort(out.begin(), out.end(), [](const blockInfo& a, const blockInfo& b) {
    if (int c = a.Family.compare(b.Family); c != 0) return c < 0;
    return a.Name < b.Name;
  });
  return out;
}

const std::vector<blockInfo>& blocksCatalog() {
  static const std::vector<blockInfo> catalog = loadBlocksCatalogFromFS(embedded::blocksFS, "blocks");
  return catalog;
}

const std::vector<blockInfo>& blocksRtCatalog() {
  static const std::vector<blockInfo> catalog = loadBlocksCatalogFromFS(embedded::blocksRtFS, "blocks-rt");
  return catalog;
}

void initCatalogs() {
  blocksCatalog();
  blocksRtCatalog();
}

const blockInfo* findBlock(const std::vector<blockInfo>& catalog, std::string_view name) {
  for (const auto& b : catalog)
    if (b.Name == name) return &b;
  return nullptr;
}

}  // namespace kestrova::ov
