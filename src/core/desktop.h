#pragma once

#include <string>

namespace korvela::core {

// What the program asks of the desktop: opening an address with the system's
// default handler and showing a plain message. The window code goes through
// this seam so that tests can record what would have been opened or shown.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // True when the system accepted the request to open the address.
  virtual bool OpenUri(const std::string& uri) = 0;

  // A plain message with an OK button. It returns at once; the message stays
  // until the user dismisses it.
  virtual void ShowMessage(const std::string& text) = 0;
};

}  // namespace korvela::core
