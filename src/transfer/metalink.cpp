#include "transfer/metalink.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/web_address.h"

namespace korvela::transfer {
namespace {

constexpr const char* kNamespace = "urn:ietf:params:xml:ns:metalink";
// Longer texts than this in an element the reader keeps (an address, a
// hash, a size) are refused rather than stored.
constexpr std::size_t kMaxText = 8 * 1024;

struct ParserDeleter {
  void operator()(xmlParserCtxtPtr context) const {
    if (context->myDoc) xmlFreeDoc(context->myDoc);
    xmlFreeParserCtxt(context);
  }
};
using Parser = std::unique_ptr<xmlParserCtxt, ParserDeleter>;

void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

bool Is(const xmlChar* text, const char* wanted) {
  return text && std::strcmp(reinterpret_cast<const char*>(text), wanted) == 0;
}

std::string Trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<std::uint64_t> Unsigned(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The hash names of the IANA registry that Metalink uses.
std::optional<verify::HashAlgorithm> AlgorithmOf(const std::string& type) {
  const std::string name = LowerCase(Trimmed(type));
  if (name == "sha-256") return verify::HashAlgorithm::Sha256;
  if (name == "sha-512") return verify::HashAlgorithm::Sha512;
  if (name == "sha-1") return verify::HashAlgorithm::Sha1;
  if (name == "md5") return verify::HashAlgorithm::Md5;
  return std::nullopt;
}

struct FileDraft {
  MetalinkFile file;
  bool has_size = false;
  bool has_pieces = false;  // a pieces element of a known type was read
};

// What the parser's callbacks build. Nothing may throw through the parser:
// every callback catches and stops it with a reason.
struct Reading {
  xmlParserCtxtPtr parser = nullptr;
  std::string document_address;
  std::string error;
  int depth = 0;
  bool root_seen = false;
  std::vector<FileDraft> files;
  std::size_t urls = 0;
  std::size_t piece_hashes = 0;

  // Where the reader is: inside a file, inside its pieces (of a known type
  // or not), and which element's text is being kept.
  bool in_file = false;
  int file_depth = 0;
  bool in_pieces = false;
  bool pieces_known = false;
  enum class Keep { None, Size, Hash, PieceHash, Url } keep = Keep::None;
  int keep_depth = 0;
  std::string text;
  std::optional<verify::HashAlgorithm> hash_algorithm;
  MetalinkUrl url;

  void Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    xmlStopParser(parser);
  }
};

std::string Attribute(const xmlChar** attributes, int count, const char* name) {
  // Each attribute comes as five pointers: local name, prefix, namespace,
  // and the value's start and end.
  for (int i = 0; i < count; ++i) {
    const xmlChar** attribute = attributes + 5 * i;
    if (attribute[2] == nullptr && Is(attribute[0], name)) {
      return std::string(reinterpret_cast<const char*>(attribute[3]), reinterpret_cast<const char*>(attribute[4]));
    }
  }
  return {};
}

bool HasAttribute(const xmlChar** attributes, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (attributes[5 * i + 2] == nullptr && Is(attributes[5 * i], name)) return true;
  }
  return false;
}

void StartElement(Reading& reading, const xmlChar* name, const xmlChar* uri, int attribute_count,
                  const xmlChar** attributes) {
  if (++reading.depth > kMaxMetalinkDepth) return reading.Fail("The metalink nests its elements too deeply.");
  const bool ours = Is(uri, kNamespace);
  if (!reading.root_seen) {
    reading.root_seen = true;
    if (!ours || !Is(name, "metalink")) return reading.Fail("The metalink is not a Metalink 4 document.");
    return;
  }
  if (!ours) return;  // an extension this program does not read
  if (reading.keep != Reading::Keep::None) return;
  if (!reading.in_file) {
    if (reading.depth != 2 || !Is(name, "file")) return;
    if (reading.files.size() == kMaxMetalinkFiles) return reading.Fail("The metalink lists too many files.");
    reading.files.emplace_back();
    reading.files.back().file.name = Attribute(attributes, attribute_count, "name");
    reading.in_file = true;
    reading.file_depth = reading.depth;
    return;
  }
  FileDraft& draft = reading.files.back();
  const auto keep = [&](Reading::Keep what) {
    reading.keep = what;
    reading.keep_depth = reading.depth;
    reading.text.clear();
  };
  if (reading.in_pieces) {
    if (Is(name, "hash") && reading.pieces_known) keep(Reading::Keep::PieceHash);
    return;
  }
  if (reading.depth != reading.file_depth + 1) return;
  if (Is(name, "size")) {
    keep(Reading::Keep::Size);
  } else if (Is(name, "hash")) {
    reading.hash_algorithm = AlgorithmOf(Attribute(attributes, attribute_count, "type"));
    keep(Reading::Keep::Hash);
  } else if (Is(name, "url")) {
    if (++reading.urls > kMaxMetalinkUrls) return reading.Fail("The metalink lists too many addresses.");
    reading.url = MetalinkUrl{};
    reading.url.location = LowerCase(Trimmed(Attribute(attributes, attribute_count, "location")));
    if (HasAttribute(attributes, attribute_count, "priority")) {
      const auto priority = Unsigned(Trimmed(Attribute(attributes, attribute_count, "priority")));
      if (priority && *priority >= 1 && *priority <= 999999) reading.url.priority = static_cast<int>(*priority);
    }
    keep(Reading::Keep::Url);
  } else if (Is(name, "pieces")) {
    reading.in_pieces = true;
    const auto algorithm = AlgorithmOf(Attribute(attributes, attribute_count, "type"));
    const auto length = Unsigned(Trimmed(Attribute(attributes, attribute_count, "length")));
    // Pieces of a type this program cannot compute are passed over; a
    // second list of a known type after the first is too.
    reading.pieces_known = algorithm.has_value() && !draft.has_pieces;
    if (!reading.pieces_known) return;
    if (!length || *length == 0) return reading.Fail("The metalink gives pieces without a valid length.");
    draft.has_pieces = true;
    draft.file.pieces = MetalinkPieces{*length, *algorithm, {}};
  }
}

void EndElement(Reading& reading) {
  const int depth = reading.depth--;
  if (reading.keep != Reading::Keep::None && depth == reading.keep_depth) {
    const Reading::Keep kept = reading.keep;
    reading.keep = Reading::Keep::None;
    FileDraft& draft = reading.files.back();
    const std::string text = Trimmed(reading.text);
    switch (kept) {
      case Reading::Keep::Size: {
        const auto size = Unsigned(text);
        if (!size) return reading.Fail("The metalink gives a size that is not a number.");
        draft.file.size = *size;
        draft.has_size = true;
        return;
      }
      case Reading::Keep::Hash: {
        if (!reading.hash_algorithm) return;
        const std::string hex = LowerCase(text);
        if (!verify::IsHexOfLength(hex, verify::HexLength(*reading.hash_algorithm))) {
          return reading.Fail(std::string("The metalink gives a ") + verify::AlgorithmName(*reading.hash_algorithm) +
                              " hash that is not one.");
        }
        draft.file.hashes.push_back(MetalinkHash{*reading.hash_algorithm, hex});
        return;
      }
      case Reading::Keep::PieceHash: {
        if (++reading.piece_hashes > kMaxMetalinkPieces) return reading.Fail("The metalink lists too many pieces.");
        MetalinkPieces& pieces = *draft.file.pieces;
        const std::string hex = LowerCase(text);
        if (!verify::IsHexOfLength(hex, verify::HexLength(pieces.algorithm))) {
          return reading.Fail("The metalink gives a piece hash that is not one.");
        }
        pieces.hashes.push_back(hex);
        return;
      }
      case Reading::Keep::Url: {
        if (text.empty()) return;
        reading.url.address = core::ResolveAddress(reading.document_address, text);
        if (reading.url.address.empty()) return;  // not an address at all
        draft.file.urls.push_back(std::move(reading.url));
        return;
      }
      case Reading::Keep::None:
        return;
    }
  }
  if (reading.in_pieces && depth == reading.file_depth + 1) reading.in_pieces = false;
  if (reading.in_file && depth == reading.file_depth) reading.in_file = false;
}

void OnStart(void* user, const xmlChar* name, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
             int attribute_count, int, const xmlChar** attributes) {
  auto& reading = *static_cast<Reading*>(user);
  try {
    StartElement(reading, name, uri, attribute_count, attributes);
  } catch (...) {
    reading.Fail("The metalink could not be read: out of memory.");
  }
}

void OnEnd(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto& reading = *static_cast<Reading*>(user);
  try {
    EndElement(reading);
  } catch (...) {
    reading.Fail("The metalink could not be read: out of memory.");
  }
}

void OnCharacters(void* user, const xmlChar* characters, int length) {
  auto& reading = *static_cast<Reading*>(user);
  if (reading.keep == Reading::Keep::None) return;
  if (reading.text.size() + static_cast<std::size_t>(length) > kMaxText) {
    return reading.Fail("The metalink holds a text too long for its element.");
  }
  try {
    reading.text.append(reinterpret_cast<const char*>(characters), static_cast<std::size_t>(length));
  } catch (...) {
    reading.Fail("The metalink could not be read: out of memory.");
  }
}

// Metalink 4 has no DTD: one in the document can only serve entity tricks.
void OnInternalSubset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  static_cast<Reading*>(user)->Fail("The metalink declares a DTD, which a metalink has no use for.");
}

void OnEntityDeclaration(void* user, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  static_cast<Reading*>(user)->Fail("The metalink declares entities, which a metalink has no use for.");
}

// Undeclared entities are errors, never looked up anywhere.
xmlEntityPtr OnGetEntity(void*, const xmlChar*) { return nullptr; }

void OnError(void*, xmlErrorPtr) {}

std::string LastPart(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

MetalinkReading ReadMetalink(std::string_view document, const std::string& document_address,
                             const std::string& file_name) {
  MetalinkReading result;
  if (document.size() > kMaxMetalinkBytes) {
    result.error = "The metalink is larger than 1 MiB.";
    return result;
  }
  InitLibxml();
  Reading reading;
  reading.document_address = document_address;
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = OnStart;
  handler.endElementNs = OnEnd;
  handler.characters = OnCharacters;
  handler.cdataBlock = OnCharacters;
  handler.internalSubset = OnInternalSubset;
  handler.entityDecl = OnEntityDeclaration;
  handler.getEntity = OnGetEntity;
  handler.serror = OnError;
  Parser parser(xmlCreatePushParserCtxt(&handler, &reading, nullptr, 0, nullptr));
  if (!parser) {
    result.error = "The metalink could not be read: out of memory.";
    return result;
  }
  reading.parser = parser.get();
  xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  static_assert(kMaxMetalinkBytes <= INT_MAX);
  xmlParseChunk(parser.get(), document.data(), static_cast<int>(document.size()), 1);
  if (!reading.error.empty()) {
    result.error = reading.error;
    return result;
  }
  if (!parser->wellFormed || !reading.root_seen) {
    result.error = "The metalink is not well-formed XML.";
    return result;
  }

  const FileDraft* chosen = nullptr;
  for (const FileDraft& draft : reading.files) {
    if (draft.file.name == file_name || LastPart(draft.file.name) == file_name) {
      chosen = &draft;
      break;
    }
  }
  if (!chosen && reading.files.size() == 1) chosen = &reading.files.front();
  if (!chosen) {
    result.error =
        reading.files.empty() ? "The metalink lists no file." : "The metalink does not list " + file_name + ".";
    return result;
  }
  if (!chosen->has_size) {
    result.error = "The metalink gives no size for " + file_name + ".";
    return result;
  }
  if (const auto& pieces = chosen->file.pieces) {
    const std::uint64_t count = chosen->file.size / pieces->length + (chosen->file.size % pieces->length ? 1 : 0);
    if (pieces->hashes.size() != count) {
      result.error = "The metalink's piece hashes do not cover the file's size.";
      return result;
    }
  }
  result.ok = true;
  result.file = chosen->file;
  return result;
}

}  // namespace korvela::transfer
