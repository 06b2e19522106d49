#include "verify/signature_layouts.h"

#include <algorithm>
#include <cctype>

#include "core/web_address.h"

namespace korvela::verify {
namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "1.6", "1.6.iso", "20251025.n.0": a compose starts with a number and a dot.
bool LooksLikeCompose(std::string_view text) {
  const auto dot = text.find('.');
  return dot != std::string_view::npos && dot > 0 && AllDigits(text.substr(0, dot));
}

}  // namespace

std::vector<std::string> SignatureAddresses(const std::string& address, SignatureLayout layout) {
  std::vector<std::string> addresses;
  // Made absolute and cut before "#" and "?", as GUri writes it back.
  std::string clean = core::ResolveAddress(address, "");
  if (const auto fragment = clean.find('#'); fragment != std::string::npos) clean.resize(fragment);
  if (const auto query = clean.find('?'); query != std::string::npos) clean.resize(query);
  if (clean.empty() || clean.back() == '/') return addresses;
  for (const auto& place : kSignaturePlaces) {
    if (place.layout == layout) addresses.push_back(clean + std::string(place.suffix));
  }
  return addresses;
}

std::string ReleaseInFileName(std::string_view file_name, std::string_view vendor) {
  if (vendor.empty() || file_name.size() <= vendor.size() || file_name.substr(0, vendor.size()) != vendor ||
      file_name[vendor.size()] != '-') {
    return {};
  }
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto dash = file_name.find('-', start);
    fields.push_back(file_name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
    if (AllDigits(fields[i]) && fields[i].size() <= 4 && LooksLikeCompose(fields[i + 1])) return std::string(fields[i]);
  }
  return {};
}

}  // namespace korvela::verify
