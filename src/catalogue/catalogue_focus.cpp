#include "catalogue/catalogue_focus.h"

namespace korvela::catalogue {

std::optional<std::string> CatalogueFocus::FocusMovedTo(CatalogueNode node, const std::vector<CatalogueRow>& rows) {
  if (node == LastFocusedNode) return std::nullopt;
  LastFocusedNode = node;
  if (!node || *node >= rows.size()) return std::nullopt;
  return rows[*node].Entry.Url;
}

}  // namespace korvela::catalogue
