#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/origins.h"
#include "core/vendor_scope.h"

namespace korvela::catalogue {

// The record behind every node of the catalogue tree.
struct CatalogueEntry {
  std::string Name;
  std::string Url;  // empty for a category
  std::int32_t ImageIndex = 0;
};

// One row of the fixed catalogue, in display order. A category starts a group
// at the top level; the entries after it are its children.
struct CatalogueRow {
  bool IsCategory = false;
  CatalogueEntry Entry;
  // Who the entry's vendor is when its downloads are checked: the site's own
  // host and the vendor's other hosts and pages from the build settings.
  // Empty for a category.
  core::VendorScope Vendor{};
};

inline constexpr int kPictureCount = 34;

std::vector<CatalogueRow> CatalogueTable(const core::Origins& origins);

// The vendor scopes of every entry, in table order.
std::vector<core::VendorScope> VendorScopes(const core::Origins& origins);

// The address of the "Linux Mint" row, which is also the browser's first page.
std::string FirstPageAddress(const core::Origins& origins);

// Whether `address` is one of the entries that lead straight to an image
// rather than to a page (Office's): a load of it that fails is a download
// that could not start.
bool PointsStraightAtImage(const std::string& address, const core::Origins& origins);

}  // namespace korvela::catalogue
