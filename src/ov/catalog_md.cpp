#include "ov/catalog_md.hpp"

namespace kestrova::ov {

std::string buildCatalogMD(const std::vector<blockInfo>& catalog, std::string_view header,
                           std::string_view resourcePrefix) {
  constexpr std::string_view resourceLead = "\nResource: ";
  std::string out;
  // Sized for the embedded set (about 290 bytes a block, plus its resource
  // line) so that the buffer is allocated once; larger entries only make it
  // grow.
  size_t perBlock = 320 + (resourcePrefix.empty() ? 0 : resourceLead.size() + resourcePrefix.size() + 32);
  out.reserve(header.size() + 2 + catalog.size() * perBlock);
  out += header;
  out += "\n\n";
  std::string_view family;  // the first entry compares with the empty text
  for (const auto& b : catalog) {
    if (b.Family != family) {
      family = b.Family;
      out += "## ";
      out += family;
      out += "\n\n";
    }
    out += "### ";
    out += b.Name;
    out += '\n';
    out += b.Description;
    if (!resourcePrefix.empty()) {
      out += resourceLead;
      out += resourcePrefix;
      out += b.Name;
    }
    out += "\n\n";
  }
  return out;
}

}  // namespace kestrova::ov
