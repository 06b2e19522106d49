#include "browser/download_naming.h"

#include <system_error>

#include "browser/inflight_folder.h"

namespace korvela::browser {
namespace {

constexpr std::size_t kMaxNameBytes = 200;

// Cuts text to at most max bytes on a UTF-8 character boundary. Text that
// is not UTF-8 may have no boundary to back off to; it is cut at max bytes
// rather than to nothing.
std::string CutUtf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end > 0 ? end : max);
}

// The C1 control characters U+0080..U+009F, written in UTF-8 as 0xC2 followed
// by 0x80..0x9F. They are as invisible in a file name as the ASCII ones.
bool IsC1Control(const std::string& text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

std::string SafeDownloadName(const std::string& suggested) {
  // Only the last path component counts; either separator may be used.
  std::string name = suggested;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);

  std::string clean;
  clean.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (IsC1Control(name, i)) {
      ++i;
      continue;
    }
    clean.push_back(static_cast<char>(c));
  }
  const auto first = clean.find_first_not_of(". ");
  clean = first == std::string::npos ? std::string() : clean.substr(first);
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
  if (clean.empty()) return "download";

  if (clean.size() > kMaxNameBytes) {
    // Keep a short extension so the file still opens with the right program.
    const auto dot = clean.find_last_of('.');
    const bool keep_extension = dot != std::string::npos && dot > 0 && clean.size() - dot <= 16;
    const std::string extension = keep_extension ? clean.substr(dot) : std::string();
    const std::string stem = keep_extension ? clean.substr(0, dot) : clean;
    clean = CutUtf8(stem, kMaxNameBytes - extension.size()) + extension;
  }
  return clean;
}

std::string NumberedDownloadName(const std::string& safe_name, int n) {
  if (n == 0) return safe_name;
  const std::filesystem::path name(safe_name);
  std::string stem = name.stem().string();
  std::string extension = name.extension().string();
  if (stem.empty()) {
    stem = safe_name;
    extension.clear();
  }
  return stem + " (" + std::to_string(n) + ")" + extension;
}

std::filesystem::path UniqueDownloadPath(const std::filesystem::path& folder, const std::string& safe_name,
                                         const std::set<std::filesystem::path>& reserved) {
  auto taken = [&](const std::filesystem::path& candidate) {
    return Exists(candidate) || Exists(PartialDownloadPath(candidate)) || reserved.count(candidate) > 0;
  };
  std::filesystem::path candidate = folder / safe_name;
  for (int n = 1; taken(candidate); ++n) candidate = folder / NumberedDownloadName(safe_name, n);
  return candidate;
}

std::filesystem::path PartialDownloadPath(const std::filesystem::path& target) {
  return target.parent_path() / kInFlightFolderName / PartialDownloadName(target.filename().string());
}

std::string PartialDownloadName(const std::string& target_name) { return target_name + ".part";
}

}  // namespace korvela::browser
