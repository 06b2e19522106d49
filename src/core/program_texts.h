#pragma once

#include <string>

namespace korvela::core {

// The program-wide texts. They are set once while the main window is being
// created, before the first update check starts, and only read afterwards,
// so the worker threads that read them need no lock.
struct ProgramTexts {
  std::string ProductName;
  std::string ProductPageAddress;
  std::string UpdateFileName;
  std::string CurrentVersion;
};

ProgramTexts MakeProgramTexts(const std::string& product_page_address);

// "Korvela Downloader 1.7 - Halvorsoft" for the texts above.
std::string WindowTitle(const ProgramTexts& texts);

}  // namespace korvela::core
