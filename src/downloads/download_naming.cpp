#include "downloads/download_naming.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>
#include <utility>

#include "downloads/inflight_folder.h"

namespace korvela::downloads {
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

// Unicode format characters that change how a name reads without showing:
// zero-width spaces and joiners and the direction marks U+200B..U+200F, the
// direction embeddings and overrides U+202A..U+202E, the isolates
// U+2066..U+2069 and the byte order mark U+FEFF. "invoice\u202Eosi.jar"
// would read as ending in ".iso". All are three bytes in UTF-8.
bool IsFormatCharacter(const std::string& text, std::size_t i) {
  if (i + 2 >= text.size()) return false;
  const auto a = static_cast<unsigned char>(text[i]);
  const auto b = static_cast<unsigned char>(text[i + 1]);
  const auto c = static_cast<unsigned char>(text[i + 2]);
  if (a == 0xEF) return b == 0xBB && c == 0xBF;
  if (a != 0xE2) return false;
  if (b == 0x80) return (c >= 0x8B && c <= 0x8F) || (c >= 0xAA && c <= 0xAE);
  return b == 0x81 && c >= 0xA6 && c <= 0xA9;
}

// A name split where a clash counter goes: "x.iso" into "x" and ".iso". A
// compressed archive or disk image keeps both of its extensions together
// ("x.tar.gz", "raspios.img.xz"), since tools and file managers recognise
// such files by the pair. A name without a stem of its own ("README",
// ".hidden") is all stem.
std::pair<std::string, std::string> SplitStemAndExtension(const std::string& name) {
  static constexpr std::string_view kContainers[] = {".tar",  ".img", ".iso",  ".raw", ".qcow2",
                                                     ".vmdk", ".vhd", ".vhdx", ".wic", ".cpio"};
  static constexpr std::string_view kCompressions[] = {".gz",   ".xz", ".zst", ".bz2", ".lz4",
                                                       ".lzma", ".lz", ".zip", ".7z",  ".z"};
  const auto last_dot = name.find_last_of('.');
  if (last_dot == std::string::npos || last_dot == 0) return {name, {}};

  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view last = std::string_view(lower).substr(last_dot);
  const std::string_view before = std::string_view(lower).substr(0, last_dot);
  if (std::find(std::begin(kCompressions), std::end(kCompressions), last) != std::end(kCompressions)) {
    for (const auto container : kContainers) {
      if (before.size() > container.size() && before.ends_with(container)) {
        const auto split = before.size() - container.size();
        return {name.substr(0, split), name.substr(split)};
      }
    }
  }
  return {name.substr(0, last_dot), name.substr(last_dot)};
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
    if (IsFormatCharacter(name, i)) {
      i += 2;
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
  const auto [stem, extension] = SplitStemAndExtension(safe_name);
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

std::string PartialDownloadName(const std::string& target_name) { return target_name + ".part"; }

}  // namespace korvela::downloads
