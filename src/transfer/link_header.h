#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvela::transfer {

// The most of all Link headers of one answer that is read, and the most
// links kept from them; what lies beyond is left out and the result says so.
inline constexpr std::size_t kMaxLinkHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxLinks = 64;

// Another copy of the same file that the server names (RFC 6249,
// rel=duplicate). `priority` is the link's pri, 1 the most preferred;
// `geo` its country code in lower case, empty when it names none.
struct LinkDuplicate {
  std::string address;
  std::optional<int> priority;
  std::string geo;
  std::optional<int> depth;
  bool operator==(const LinkDuplicate&) const = default;
};

// What the Link headers of one answer say about other copies of the file:
// the duplicates, in the order given, and the addresses of Metalink 4
// descriptions of the file (rel=describedby with
// type="application/metalink4+xml"). Addresses are absolute, resolved
// against the answer's own address.
struct FileLinks {
  std::vector<LinkDuplicate> duplicates;
  std::vector<std::string> metalinks;
  // A cap was reached: the headers were longer or named more links than
  // are read, and only what came first is here.
  bool capped = false;
};

// Reads the values of every Link header of an answer (RFC 8288), in the
// order they came; `answer_address` is the address that gave them, after
// redirects. Links that cannot be read are left out one by one, so a
// broken link does not hide the others.
FileLinks ReadLinkHeaders(const std::vector<std::string>& values, const std::string& answer_address);

// The values of the Link headers of one answer and the address that gave
// them, against which their references resolve.
struct AnsweredLinks {
  std::string address;
  std::vector<std::string> values;
};

// The Link headers of every answer on the way to the file, the redirects'
// first (RFC 6249 lets a redirector name the mirrors and the metalink on
// its redirect), each read against its own address, as one; within the
// same caps as one answer's.
FileLinks ReadLinkHeadersOnTheWay(const std::vector<AnsweredLinks>& answers);

}  // namespace korvela::transfer
