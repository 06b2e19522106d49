#pragma once

#include "ui/main_window.h"

namespace korvela::test {

// The tree path of a catalogue table row in the window's tree.
inline Gtk::TreeModel::Path PathOfRow(ui::TMiniBrowserFrm& window, std::size_t row) {
  Gtk::TreeModel::Path found;
  const auto& columns = window.Catalogue.ModelColumns();
  window.Catalogue.Store()->foreach_path([&](const Gtk::TreeModel::Path& path) {
    const auto iter = window.Catalogue.Store()->get_iter(path);
    if (static_cast<std::size_t>((*iter)[columns.row]) != row) return false;
    found = path;
    return true;
  });
  return found;
}

}  // namespace korvela::test
