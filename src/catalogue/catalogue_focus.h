#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue_table.h"

namespace korvela::catalogue {

// A node of the catalogue tree, named by its row in the table.
using CatalogueNode = std::optional<std::size_t>;

// Decides what a focus move in the catalogue opens. The tree reports every
// focus move, also between the two cells of one row; only a move to another
// node counts.
class CatalogueFocus {
 public:
  // The address to hand to the browser for a focus move to node, or nothing.
  // A category yields its empty address, which the browser refuses.
  std::optional<std::string> FocusMovedTo(CatalogueNode node, const std::vector<CatalogueRow>& rows);

  CatalogueNode LastFocusedNode;
};

}  // namespace korvela::catalogue
