#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/curl_easy.h"
#include "core/outcome.h"
#include "transfer/link_header.h"
#include "transfer/metalink.h"
#include "transfer/mirror_choice.h"

namespace korvela::transfer {

// Where a download manager finds other copies of a file and how it reads
// them: the Link headers of the first answer, the metalink they name or
// NAME.meta4 beside the file, and the candidates for MirrorChoice.

// "https://host/path/NAME.meta4" for "https://host/path/NAME?query": where
// hosts that publish metalinks put them. Empty for an address without a file
// name, for a scheme other than HTTPS and HTTP, and for a metalink itself.
std::string MetalinkBeside(const std::string& file_address);

struct MetalinkFetchRules {
  std::string address;
  std::string file_name;  // the download's, to find its file in the document
  std::string user_agent;
  std::string ca_file;     // empty for the system's authorities
  bool https_only = true;  // false only for a download that is plain HTTP itself
  std::stop_token stop_token;
};

// Fetches a metalink (at most kMaxMetalinkBytes, redirects followed) and
// reads it; addresses in it are resolved against the address that answered.
// Any failure, from the fetch or the document, comes back with its reason.
MetalinkReading FetchMetalink(core::CurlHandle& curl, const MetalinkFetchRules& rules);

// Whether a metalink describes the download the server answered with
// `length` bytes: a metalink of another size is about another file (an older
// build, another edition), and nothing of it is used.
core::Outcome MetalinkFitsDownload(const MetalinkFile& file, std::uint64_t length);

// The mirrors the Link duplicates and a metalink's addresses name, for
// MirrorChoice; a metalink may be null.
std::vector<MirrorCandidate> MirrorCandidates(const FileLinks& links, const MetalinkFile* metalink);

}  // namespace korvela::transfer
