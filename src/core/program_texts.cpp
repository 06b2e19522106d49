#include "core/program_texts.h"

namespace korvela::core {

ProgramTexts MakeProgramTexts(const std::string& product_page_address) {
  return ProgramTexts{"Korvela Downloader", product_page_address, "korvela_downloader.ini", "1.7"};
}

std::string WindowTitle(const ProgramTexts& texts) {
  return texts.ProductName + " " + texts.CurrentVersion + " - Halvorsoft";
}

}  // namespace korvela::core
