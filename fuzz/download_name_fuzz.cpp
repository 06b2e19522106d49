// Making a suggested download name safe: whatever a server suggests, the
// result is one plain, visible file name inside the download folder.

#include <cstdint>
#include <string>

#include "downloads/download_naming.h"
#include "fuzz_support.h"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    i += length;
  }
  return true;
}

// A C0 control, DEL, or (in valid UTF-8) a C1 control U+0080..U+009F.
bool HasControlCharacter(const std::string& text, bool utf8) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (utf8 && c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvela::fuzz::Fail;
  const std::string suggested(reinterpret_cast<const char*>(data), size);
  const std::string name = korvela::downloads::SafeDownloadName(suggested);
  const bool utf8 = IsValidUtf8(suggested);

  if (name.empty()) Fail("empty name");
  if (name.size() > 200) Fail("name over 200 bytes");
  if (name.find('/') != std::string::npos) Fail("a path separator");
  if (name.front() == '.') Fail("a leading dot");
  if (name == "." || name == "..") Fail("a folder reference");
  if (HasControlCharacter(name, utf8)) Fail("a control character");
  if (utf8 && !IsValidUtf8(name)) Fail("valid UTF-8 in, invalid UTF-8 out");
  return 0;
}
