// Reading the theme preference from a file with any content.

#include <cstdint>

#include "fuzz_support.h"
#include "theme/theme_preference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvela::theme;
  static korvela::fuzz::InputFile file;
  const int value = ReadDarkModeValue(file.Write(data, size));
  // Whatever the value, the decision made from it is one of the known looks.
  const ThemeDecision decision = DecideTheme(value, SystemAppearance{true, false});
  if (decision.ThemeMode < 0 || decision.ThemeMode > 3) korvela::fuzz::Fail("a mode outside 0..3");
  if (decision.DarkLook() && !decision.dark_style_applied) korvela::fuzz::Fail("the dark look without the dark style");
  return 0;
}
