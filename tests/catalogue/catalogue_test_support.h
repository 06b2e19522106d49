#pragma once

#include <gtest/gtest.h>

#include "catalogue/gtk/catalogue_tree.h"
#include "ui/main_window.h"

namespace korvela::test {

// The position of a catalogue table row in the window's list, which must be
// shown (its category unfolded).
inline guint PositionOfRow(ui::TMiniBrowserFrm& window, std::size_t row) {
  auto position = window.Catalogue.PositionOfRow(row);
  EXPECT_TRUE(position.has_value()) << "row " << row << " is not shown";
  return position.value_or(0);
}

// The view that shows a table row on screen, or null while it is not bound.
inline catalogue::CatalogueRowView* ViewOfRow(ui::TMiniBrowserFrm& window, std::size_t row) {
  const auto rows = window.Catalogue.BoundRows();
  auto found = rows.find(row);
  return found == rows.end() ? nullptr : found->second;
}

}  // namespace korvela::test
