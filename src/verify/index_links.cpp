#include "verify/index_links.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

namespace korvela::verify {
namespace {

struct ParserDeleter {
  void operator()(htmlParserCtxtPtr context) const {
    if (context->myDoc) xmlFreeDoc(context->myDoc);
    htmlFreeParserCtxt(context);
  }
};
using Parser = std::unique_ptr<htmlParserCtxt, ParserDeleter>;

// What the parser's callbacks collect, and the parser to stop once enough
// is kept.
struct Collected {
  std::vector<std::string> targets;
  htmlParserCtxtPtr parser = nullptr;
};

bool IsNamed(const xmlChar* name, const char* wanted) {
  return name && xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>(wanted)) == 0;
}

// Called by the parser for every start tag, with the attributes as pairs of
// name and value (entities already undone). Nothing may throw through the
// parser: an allocation that fails stops the reading with what was kept.
void OnStartElement(void* user, const xmlChar* name, const xmlChar** attributes) {
  auto& collected = *static_cast<Collected*>(user);
  if (!IsNamed(name, "a") || !attributes) return;
  for (const xmlChar** attribute = attributes; attribute[0]; attribute += 2) {
    if (!IsNamed(attribute[0], "href") || !attribute[1]) continue;
    const auto* value = reinterpret_cast<const char*>(attribute[1]);
    const std::size_t length = std::char_traits<char>::length(value);
    if (length > kMaxIndexLinkLength) return;
    try {
      collected.targets.emplace_back(value, length);
    } catch (...) {
      xmlStopParser(collected.parser);
      return;
    }
    if (collected.targets.size() >= kMaxIndexLinks) xmlStopParser(collected.parser);
    return;
  }
}

// libxml2 sets up its global state once, before the first parser; two
// workers must not do it at the same moment.
void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

std::vector<std::string> IndexLinkTargets(std::string_view html) {
  InitLibxml();
  Collected collected;
  // Only the start tags are of interest: no tree is built, and nothing is
  // kept of the text between them.
  htmlSAXHandler handler{};
  handler.startElement = OnStartElement;
  Parser parser(htmlCreatePushParserCtxt(&handler, &collected, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8));
  if (!parser) return {};
  collected.parser = parser.get();
  // A page that breaks the rules is still read as browsers read it; its
  // errors are not printed, and nothing is fetched over the network.
  htmlCtxtUseOptions(parser.get(), HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);

  // The parser takes its input in chunks that an int can count.
  constexpr std::size_t kChunk = 64 * 1024;
  static_assert(kChunk <= INT_MAX);
  while (!html.empty() && !parser->disableSAX) {
    const std::size_t size = std::min(html.size(), kChunk);
    htmlParseChunk(parser.get(), html.data(), static_cast<int>(size), 0);
    html.remove_prefix(size);
  }
  if (!parser->disableSAX) htmlParseChunk(parser.get(), nullptr, 0, 1);
  return std::move(collected.targets);
}

}  // namespace korvela::verify
