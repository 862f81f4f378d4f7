#pragma once

// Ways forward from a block name the catalog does not know: an assistant that
// guessed "okdo.servicelevelagreement" or asked for the family "OkDO" gets
// the names it most likely meant instead of a dead end.

#include <string>
#include <string_view>
#include <vector>

#include "ov/catalog.hpp"

namespace kestrova::ov {

// Up to `limit` block names of `catalog` closest to `name`, best first: the
// same name in another case (then named alone); else, for a family name (with or without its
// trailing dot), that family's blocks; then names that contain `name`; then
// names within a small edit distance of it, letters compared without case
// (a name without a dot is also compared with the part after the family).
// Ties keep catalog order. Empty when nothing is close.
std::vector<std::string> closestBlockNames(const std::vector<blockInfo>& catalog, std::string_view name,
                                           size_t limit = 3);

// What follows a "not found" text: the full stop that ends it, then one
// sentence with the closest names and the tool that lists the whole catalog.
std::string blockSuggestion(const std::vector<blockInfo>& catalog, std::string_view name,
                            std::string_view listingTool);

}  // namespace kestrova::ov
