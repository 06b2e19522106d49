#include "transfer/link_header.h"

#include <charconv>

#include "core/web_address.h"

namespace korvela::transfer {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

// A token's characters (RFC 9110): letters, digits and a few marks.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// One link as written: the target between angle brackets and its
// parameters, names in lower case, values with quotes and escapes undone.
struct RawLink {
  std::string target;
  std::vector<std::pair<std::string, std::string>> parameters;
  // A parameter that came more than once counts with its first value, as
  // RFC 8288 asks for rel.
  const std::string* Parameter(const std::string& name) const {
    for (const auto& [key, value] : parameters) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// Reads the links of one header value. A link that breaks the grammar is
// skipped up to the next comma that is outside quotes and angle brackets.
class LinkReader {
 public:
  explicit LinkReader(const std::string& text) : text_(text) {}

  // The next link, or nothing at the end. `broken` is set for a link that
  // was skipped.
  std::optional<RawLink> Next(bool& broken) {
    broken = false;
    while (true) {
      SkipSpace();
      if (AtEnd()) return std::nullopt;
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      break;
    }
    RawLink link;
    if (ReadLink(link)) return link;
    broken = true;
    SkipToNextLink();
    return RawLink{};
  }

 private:
  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek() const { return text_[at_]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++at_;
  }

  bool ReadLink(RawLink& link) {
    if (Peek() != '<') return false;
    const std::size_t close = text_.find('>', at_ + 1);
    if (close == std::string::npos) return false;
    link.target = text_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    while (true) {
      SkipSpace();
      if (AtEnd()) return true;
      if (Peek() == ',') {
        ++at_;
        return true;
      }
      if (Peek() != ';') return false;
      ++at_;
      SkipSpace();
      // "<a>;" with nothing after the semicolon, and ";;", are taken as
      // they are.
      if (AtEnd() || Peek() == ',' || Peek() == ';') continue;
      std::string name;
      while (!AtEnd() && IsTokenChar(Peek())) name += Lower(text_[at_++]);
      if (name.empty()) return false;
      SkipSpace();
      std::string value;
      if (!AtEnd() && Peek() == '=') {
        ++at_;
        SkipSpace();
        if (!ReadValue(value)) return false;
      }
      link.parameters.emplace_back(std::move(name), std::move(value));
    }
  }

  bool ReadValue(std::string& value) {
    if (AtEnd()) return false;
    if (Peek() != '"') {
      // Servers write media types unquoted ("type=application/metalink4+xml")
      // though "/" is no token character: such a value runs to the next
      // space, separator or quote.
      while (!AtEnd() && !IsSpace(Peek()) && Peek() != ';' && Peek() != ',' && Peek() != '"') value += text_[at_++];
      return !value.empty();
    }
    ++at_;
    while (!AtEnd()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        value += text_[at_++];
      } else {
        value += c;
      }
    }
    return false;  // the closing quote is missing
  }

  void SkipToNextLink() {
    bool quoted = false;
    bool bracketed = false;
    while (!AtEnd()) {
      const char c = text_[at_++];
      if (quoted) {
        if (c == '\\' && !AtEnd()) {
          ++at_;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (bracketed) {
        if (c == '>') bracketed = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '<') {
        bracketed = true;
      } else if (c == ',') {
        return;
      }
    }
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

std::optional<int> Number(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < 0) return std::nullopt;
  return value;
}

// rel is a list of relation types separated by spaces, in any case.
bool HasRelation(const RawLink& link, const std::string& relation) {
  const std::string* rel = link.Parameter("rel");
  if (!rel) return false;
  const std::string types = LowerCase(*rel);
  std::size_t at = 0;
  while (at < types.size()) {
    while (at < types.size() && IsSpace(types[at])) ++at;
    std::size_t end = at;
    while (end < types.size() && !IsSpace(types[end])) ++end;
    if (types.compare(at, end - at, relation) == 0 && end > at) return true;
    at = end;
  }
  return false;
}

bool IsMetalinkType(const RawLink& link) {
  const std::string* type = link.Parameter("type");
  if (!type) return false;
  // A media type may carry parameters of its own ("...; charset=utf-8"),
  // which only fit here inside quotes.
  std::string bare = LowerCase(*type);
  bare = bare.substr(0, bare.find(';'));
  while (!bare.empty() && IsSpace(bare.back())) bare.pop_back();
  return bare == "application/metalink4+xml";
}

}  // namespace

FileLinks ReadLinkHeaders(const std::vector<std::string>& values, const std::string& answer_address) {
  FileLinks links;
  std::size_t bytes = 0;
  std::size_t kept = 0;
  for (const std::string& value : values) {
    bytes += value.size();
    if (bytes > kMaxLinkHeaderBytes) {
      links.capped = true;
      break;
    }
    LinkReader reader(value);
    bool broken = false;
    while (auto link = reader.Next(broken)) {
      if (broken) continue;
      // A link with an anchor is about another resource than this answer.
      if (link->Parameter("anchor")) continue;
      const bool duplicate = HasRelation(*link, "duplicate");
      const bool metalink = HasRelation(*link, "describedby") && IsMetalinkType(*link);
      if (!duplicate && !metalink) continue;
      const std::string address = core::ResolveAddress(answer_address, link->target);
      if (address.empty()) continue;
      if (kept == kMaxLinks) {
        links.capped = true;
        return links;
      }
      ++kept;
      if (metalink) {
        links.metalinks.push_back(address);
        continue;
      }
      LinkDuplicate entry{address, std::nullopt, {}, std::nullopt};
      if (const std::string* pri = link->Parameter("pri")) entry.priority = Number(*pri);
      if (const std::string* depth = link->Parameter("depth")) entry.depth = Number(*depth);
      if (const std::string* geo = link->Parameter("geo")) entry.geo = LowerCase(*geo);
      links.duplicates.push_back(std::move(entry));
    }
  }
  return links;
}

FileLinks ReadLinkHeadersOnTheWay(const std::vector<AnsweredLinks>& answers) {
  FileLinks links;
  std::size_t bytes = 0;
  for (const AnsweredLinks& answer : answers) {
    std::vector<std::string> values;
    for (const std::string& value : answer.values) {
      bytes += value.size();
      if (bytes > kMaxLinkHeaderBytes) {
        links.capped = true;
        break;
      }
      values.push_back(value);
    }
    FileLinks read = ReadLinkHeaders(values, answer.address);
    links.capped = links.capped || read.capped;
    for (auto& duplicate : read.duplicates) {
      if (links.duplicates.size() + links.metalinks.size() == kMaxLinks) {
        links.capped = true;
        return links;
      }
      links.duplicates.push_back(std::move(duplicate));
    }
    for (auto& metalink : read.metalinks) {
      if (links.duplicates.size() + links.metalinks.size() == kMaxLinks) {
        links.capped = true;
        return links;
      }
      links.metalinks.push_back(std::move(metalink));
    }
    if (bytes > kMaxLinkHeaderBytes) return links;
  }
  return links;
}

}  // namespace korvela::transfer
