#pragma once

#include <string>

namespace korvela::browser {

// Why a page could not be shown, as far as the user can act on it.
enum class LoadFailure { NoSuchHost, Refused, Reset, Tls, Timeout, Other };

// The words of the page shown in place of one that could not be loaded.
struct FailedLoadTexts {
  std::string title;    // "No connection to www.linuxmint.com"
  std::string cause;    // one sentence: what went wrong
  std::string advice;   // what the user can do
  std::string address;  // the address that failed, without user info
};

// What the page says for a load of `address` that failed with `failure`;
// `engine_message` is the engine's own words, used only when the cause has
// no plainer sentence of its own.
FailedLoadTexts DescribeFailedLoad(LoadFailure failure, const std::string& address, const std::string& engine_message);

// `text` made safe to stand anywhere in HTML text or a quoted attribute.
std::string EscapeHtml(const std::string& text);

// The page itself: `page_template` with its fields (@TITLE@, @CAUSE@,
// @ADVICE@, @ADDRESS@, @LOOK@) filled in one pass, every text escaped, so
// nothing an address or a server's words hold is read as markup or as
// another field. `dark` chooses the look.
std::string FillFailedLoadPage(const std::string& page_template, const FailedLoadTexts& texts, bool dark);

}  // namespace korvela::browser
