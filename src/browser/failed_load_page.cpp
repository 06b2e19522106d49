#include "browser/failed_load_page.h"

#include <array>
#include <string_view>
#include <utility>

#include "core/web_address.h"

namespace korvela::browser {
namespace {

// The host as a user reads it; the whole address when it names none.
std::string HostOf(const std::string& address) {
  const std::string host = core::HostWithoutPort(core::HostAndPort(address));
  return host.empty() ? address : host;
}

}  // namespace

FailedLoadTexts DescribeFailedLoad(LoadFailure failure, const std::string& address, const std::string& engine_message) {
  FailedLoadTexts texts;
  texts.address = core::AddressWithoutUserInfo(address);
  const std::string host = HostOf(texts.address);
  texts.title = "No connection to " + host;
  switch (failure) {
    case LoadFailure::NoSuchHost:
      texts.cause = "The name " + host + " could not be found: this computer may be offline.";
      texts.advice = "Check that the computer is connected to the network, then try again.";
      break;
    case LoadFailure::Refused:
      texts.cause = "The server " + host + " refused the connection.";
      texts.advice = "The site may be down for a while. Try again in a few minutes.";
      break;
    case LoadFailure::Reset:
      texts.cause = "The connection to " + host + " was broken off before the page arrived.";
      texts.advice = "Check the network connection, then try again.";
      break;
    case LoadFailure::Tls:
      texts.title = "No secure connection to " + host;
      texts.cause = "The server's certificate could not be trusted, so the page was not opened.";
      texts.advice =
          "The network may need a sign-in page first, or someone may be in the way of the connection. "
          "Try again on another network.";
      break;
    case LoadFailure::Timeout:
      texts.cause = "The server " + host + " took too long to answer.";
      texts.advice = "The site or the network may be busy. Try again in a few minutes.";
      break;
    case LoadFailure::Other:
      texts.cause = engine_message.empty() ? "The page could not be loaded." : engine_message;
      if (!texts.cause.empty() && texts.cause.back() != '.') texts.cause += '.';
      texts.advice = "Check the network connection, then try again.";
      break;
  }
  return texts;
}

std::string EscapeHtml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      case '\0':
        break;  // never part of a document
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string FillFailedLoadPage(const std::string& page_template, const FailedLoadTexts& texts, bool dark) {
  const std::array<std::pair<std::string_view, std::string>, 5> fields{{
      {"@TITLE@", EscapeHtml(texts.title)},
      {"@CAUSE@", EscapeHtml(texts.cause)},
      {"@ADVICE@", EscapeHtml(texts.advice)},
      {"@ADDRESS@", EscapeHtml(texts.address)},
      {"@LOOK@", dark ? "dark" : "light"},
  }};
  std::string page;
  page.reserve(page_template.size() + 512);
  std::size_t at = 0;
  // One pass over the template: what a field is filled with is never read
  // again, so an address holding "@TITLE@" stays that text.
  while (at < page_template.size()) {
    const std::size_t mark = page_template.find('@', at);
    if (mark == std::string::npos) break;
    page.append(page_template, at, mark - at);
    bool filled = false;
    for (const auto& [name, value] : fields) {
      if (page_template.compare(mark, name.size(), name) == 0) {
        page += value;
        at = mark + name.size();
        filled = true;
        break;
      }
    }
    if (!filled) {
      page += '@';
      at = mark + 1;
    }
  }
  if (at < page_template.size()) page.append(page_template, at);
  return page;
}

}  // namespace korvela::browser
